// The layout of an input file: the query line, an ignored line, tables.
#ifndef CHAINJOIN_INPUTLAYOUT_H_
#define CHAINJOIN_INPUTLAYOUT_H_

#include <bit>
#include <cstddef>
#include <string_view>
#include <vector>

#include "fields.h"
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

// Calls onLine(line, next, commas) for every line of `text` in order: the
// line without its line end, where the line after it starts, and the number
// of "," in the line. A line ends as LineReader says.
template <class OnLine>
void ForEachLine(std::string_view text, OnLine&& onLine) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* lineStart = begin;
  std::size_t commas = 0;
  auto emit = [&](const char* newline) {
    const char* lineEnd = newline;
    if (lineEnd != lineStart && lineEnd[-1] == '\r') --lineEnd;
    onLine(std::string_view(lineStart, static_cast<std::size_t>(lineEnd - lineStart)), newline + 1,
           commas);
    lineStart = newline + 1;
    commas = 0;
  };
  const char* at = begin;
  for (; end - at >= 16; at += 16) {
    fields_internal::ByteMasks masks = fields_internal::Classify16(at);
    while (masks.newlines != 0) {
      const auto bit = static_cast<unsigned>(std::countr_zero(masks.newlines));
      const unsigned below = (1u << bit) - 1;
      commas += fields_internal::PopCount16(masks.commas & below);
      masks.commas &= ~below;
      emit(at + bit);
      masks.newlines &= masks.newlines - 1;
    }
    commas += fields_internal::PopCount16(masks.commas);
  }
  for (; at != end; ++at) {
    if (*at == ',') ++commas;
    if (*at == '\n') emit(at);
  }
  if (lineStart != end) {
    onLine(std::string_view(lineStart, static_cast<std::size_t>(end - lineStart)), end, commas);
  }
}

#endif  // CHAINJOIN_INPUTLAYOUT_H_
