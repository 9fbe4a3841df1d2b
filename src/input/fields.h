// The fields of a row line: the line cut at every ",". No field holds a ",",
// so a run of fields compares byte for byte like its fields one by one.
#ifndef CHAINJOIN_FIELDS_H_
#define CHAINJOIN_FIELDS_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <string_view>

#include "platform.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace fields_internal {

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

}  // namespace fields_internal

// The one scan of rows for their separators: calls onSeparator(at) for
// every "," in [begin, end), and every "\n" too when `kNewlines`, in order,
// until it returns true, and returns whether it did. Bytes from `end` up to
// `readableEnd` may be read (and are ignored), which lets the scan read 16
// bytes at a time. REQUIRES: readableEnd >= end.
template <bool kNewlines, class OnSeparator>
CHAINJOIN_ALWAYS_INLINE bool ScanSeparators(const char* begin, const char* end,
                                            const char* readableEnd, OnSeparator&& onSeparator) {
  const char* at = begin;
  for (; at < end && readableEnd - at >= 16; at += 16) {
    const fields_internal::ByteMasks masks = fields_internal::Classify16(at);
    unsigned separators = kNewlines ? masks.newlines | masks.commas : masks.commas;
    if (end - at < 16) separators &= (1u << (end - at)) - 1;
    for (; separators != 0; separators &= separators - 1) {
      if (onSeparator(at + std::countr_zero(separators))) return true;
    }
  }
  for (; at < end; ++at) {
    if ((*at == ',' || (kNewlines && *at == '\n')) && onSeparator(at)) return true;
  }
  return false;
}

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

// Number of fields of a row line, at least 1.
inline std::size_t CountFields(std::string_view line) {
  std::size_t commas = 0;
  const char* const end = line.data() + line.size();
  ScanSeparators<false>(line.data(), end, end, [&commas](const char*) {
    ++commas;
    return false;
  });
  return commas + 1;
}

// Where field `column` of a row line ends: at the "," after it, or at the
// line's end. Bytes after the line, up to `readableEnd`, may be read (and
// are ignored), which lets more of the line be read in blocks.
//   FieldEnd("a,bb,,d", 1) points at the "," before the empty field.
// REQUIRES: column < CountFields(line); readableEnd is at or after the
// line's end.
inline const char* FieldEnd(std::string_view line, std::size_t column,
                            const char* readableEnd = nullptr) {
  const char* const end = line.data() + line.size();
  const char* found = end;
  std::size_t skip = column;  // Commas still to pass.
  ScanSeparators<false>(line.data(), end, readableEnd == nullptr ? end : readableEnd,
                        [&](const char* at) {
                          if (skip-- != 0) return false;
                          found = at;
                          return true;
                        });
  return found;
}

// Fields `first` to `last` of a row line, joined with "," as in the line.
//   FieldSpan("a,bb,,d", 1, 2) == "bb,";  FieldSpan("a,bb,,d", 3, 3) == "d".
// REQUIRES: first <= last < CountFields(line).
inline std::string_view FieldSpan(std::string_view line, std::size_t first, std::size_t last) {
  const char* const start = first == 0 ? line.data() : FieldEnd(line, first - 1) + 1;
  const std::string_view rest(start, static_cast<std::size_t>(line.data() + line.size() - start));
  return {start, static_cast<std::size_t>(FieldEnd(rest, last - first) - start)};
}

// Calls onField(field) for fields 0 to `last` of a row line, in order, and
// returns what follows field `last`: empty, or the rest of the line from
// its ",".
//   SplitFields("a,,b,c", 1, f) calls f("a"), f("") and returns ",b,c".
// REQUIRES: last < CountFields(line).
template <class OnField>
std::string_view SplitFields(std::string_view line, std::size_t last, OnField onField) {
  const char* const end = line.data() + line.size();
  const char* start = line.data();
  const char* rest = end;
  std::size_t column = 0;
  const bool cut = ScanSeparators<false>(line.data(), end, end, [&](const char* at) {
    onField(std::string_view(start, static_cast<std::size_t>(at - start)));
    if (column++ == last) {
      rest = at;
      return true;
    }
    start = at + 1;
    return false;
  });
  if (!cut) onField(std::string_view(start, static_cast<std::size_t>(end - start)));
  return {rest, static_cast<std::size_t>(end - rest)};
}

// Field `column` of a row line. REQUIRES: column < CountFields(line).
inline std::string_view Field(std::string_view line, std::size_t column) {
  return FieldSpan(line, column, column);
}

// Where the fields of a row end, found in one scan of the row from its
// first byte. The row's line ends at the first "\n" (a "\r" before it is
// not part of the line) or at `end`, whichever comes first.
struct RowScan {
  const char* markStart;  // Start of field `mark`, or null when the row has fewer fields.
  const char* keyEnd;     // End of field `key`, or the row's start when `key` is -1.
  const char* lastEnd;    // End of field `last`, or of the line when it has fewer fields.
};

// Scans the row at `row` up to the end of field `last`.
// REQUIRES: key <= last (key may be -1); mark <= last + 1.
inline RowScan ScanRow(const char* row, const char* end, std::ptrdiff_t key, std::size_t mark,
                       std::size_t last) {
  RowScan scan{mark == 0 ? row : nullptr, row, nullptr};
  std::size_t field = 0;
  // Takes the separator that ends `field` ("," or "\n", or `end`); true
  // once the scan is complete.
  auto endField = [&](const char* separator) {
    const bool lineEnds = separator == end || *separator == '\n';
    const char* fieldEnd = separator;
    if (separator != end && *separator == '\n' && fieldEnd != row && fieldEnd[-1] == '\r') {
      --fieldEnd;
    }
    if (static_cast<std::ptrdiff_t>(field) == key) scan.keyEnd = fieldEnd;
    if (field == last || lineEnds) {
      scan.lastEnd = fieldEnd;
      return true;
    }
    if (++field == mark) scan.markStart = separator + 1;
    return false;
  };
  if (!ScanSeparators<true>(row, end, end, endField)) endField(end);
  return scan;
}

#endif  // CHAINJOIN_FIELDS_H_
