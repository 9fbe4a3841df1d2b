// The layout of an input file: the query line, an ignored line, tables.
#ifndef CHAINJOIN_INPUTLAYOUT_H_
#define CHAINJOIN_INPUTLAYOUT_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "table.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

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
void ForEachLine(std::string_view text, OnLine&& onLine);

// Implementation details below.
namespace layout_internal {

// The positions of "\n" and "," among 16 bytes, one bit per byte.
struct ByteMasks {
  unsigned newlines;
  unsigned commas;
};

inline ByteMasks Classify16(const char* bytes) {
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  return {static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n')))),
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(','))))};
#else
  ByteMasks masks{0, 0};
  for (unsigned i = 0; i < 16; ++i) {
    masks.newlines |= static_cast<unsigned>(bytes[i] == '\n') << i;
    masks.commas |= static_cast<unsigned>(bytes[i] == ',') << i;
  }
  return masks;
#endif
}

// The number of bits set in a 16-bit mask.
inline unsigned PopCount16(unsigned bits) {
  bits = bits - ((bits >> 1) & 0x5555u);
  bits = (bits & 0x3333u) + ((bits >> 2) & 0x3333u);
  bits = (bits + (bits >> 4)) & 0x0F0Fu;
  return (bits + (bits >> 8)) & 0x1Fu;
}

// The position of the lowest bit set. REQUIRES: bits != 0.
inline unsigned LowestBit(unsigned bits) {
#if defined(__GNUC__) || defined(__clang__)
  return static_cast<unsigned>(__builtin_ctz(bits));
#else
  unsigned bit = 0;
  for (; (bits & 1u) == 0; bits >>= 1) ++bit;
  return bit;
#endif
}

}  // namespace layout_internal

template <class OnLine>
void ForEachLine(std::string_view text, OnLine&& onLine) {
  using namespace layout_internal;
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
    ByteMasks masks = Classify16(at);
    while (masks.newlines != 0) {
      const unsigned bit = LowestBit(masks.newlines);
      const unsigned below = (1u << bit) - 1;
      commas += PopCount16(masks.commas & below);
      masks.commas &= ~below;
      emit(at + bit);
      masks.newlines &= masks.newlines - 1;
    }
    commas += PopCount16(masks.commas);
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
