// The layout of an input file: the query line, an ignored line, tables.
#ifndef CHAINJOIN_INPUTLAYOUT_H_
#define CHAINJOIN_INPUTLAYOUT_H_

#include <string_view>
#include <vector>

#include "table.h"

// Sets `queryLine` to line 1 of `text`, skips line 2, and appends to
// `tables` every table block that follows, in file order. Empty lines where
// a block would start are skipped; the end of the text ends the last block,
// with or without a line end. Names and fields are views into `text`, which
// must outlive them.
//   "q\n\nA(a int)\n1\n\n\nB(b int)\n2" gives query "q" and tables A and B.
void ReadInputLayout(std::string_view text, std::string_view& queryLine,
                     std::vector<Table>& tables);

#endif  // CHAINJOIN_INPUTLAYOUT_H_
