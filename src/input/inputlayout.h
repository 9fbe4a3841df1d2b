// The layout of an input file: the query line, an ignored line, tables.
#ifndef CHAINJOIN_INPUTLAYOUT_H_
#define CHAINJOIN_INPUTLAYOUT_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "table.h"

// Sets `queryLine` to line 1 of `text`, skips line 2, and appends to
// `tables` every table block that follows, in file order. Empty lines where
// a block would start are skipped; the end of the text ends the last block,
// with or without a line end. Names and fields are views into `text`, which
// must outlive them. Large texts are cut into `segments` pieces read at the
// same time (0: one per worker); the tables do not depend on the cut.
//   "q\n\nA(a int)\n1\n\n\nB(b int)\n2" gives query "q" and tables A and B.
// Throws RunError as Table's constructor does.
void ReadInputLayout(std::string_view text, std::string_view& queryLine, std::vector<Table>& tables,
                     std::size_t segments = 0);

#endif  // CHAINJOIN_INPUTLAYOUT_H_
