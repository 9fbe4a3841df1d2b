// The fields of a row line: the line cut at every ",". No field holds a ",",
// so a run of fields compares byte for byte like its fields one by one.
#ifndef CHAINJOIN_FIELDS_H_
#define CHAINJOIN_FIELDS_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <string_view>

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

// Number of fields of a row line, at least 1.
inline std::size_t CountFields(std::string_view line) {
  return 1 + static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));
}

// Where field `column` of a row line ends: at the "," after it, or at the
// line's end. Bytes after the line, up to `readableEnd`, may be read (and
// are ignored), which lets more of the line be read in blocks.
//   FieldEnd("a,bb,,d", 1) points at the "," before the empty field.
// REQUIRES: column < CountFields(line); readableEnd is at or after the
// line's end.
inline const char* FieldEnd(std::string_view line, std::size_t column,
                            const char* readableEnd = nullptr) {
  const char* at = line.data();
  const char* const end = at + line.size();
  if (readableEnd == nullptr) readableEnd = end;
  std::size_t skip = column;  // Commas still to pass.
  for (; at < end && readableEnd - at >= 16; at += 16) {
    unsigned commas = fields_internal::Classify16(at).commas;
    if (end - at < 16) commas &= (1u << (end - at)) - 1;
    for (; commas != 0; commas &= commas - 1) {
      if (skip-- == 0) return at + std::countr_zero(commas);
    }
  }
  for (; at < end; ++at) {
    if (*at == ',' && skip-- == 0) return at;
  }
  return end;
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
  std::size_t start = 0;
  for (std::size_t column = 0;; ++column) {
    const std::size_t comma = std::min(line.find(',', start), line.size());
    onField(line.substr(start, comma - start));
    if (column == last) return line.substr(comma);
    start = comma + 1;
  }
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
  const char* at = row;
  for (; end - at >= 16; at += 16) {
    const fields_internal::ByteMasks masks = fields_internal::Classify16(at);
    for (unsigned separators = masks.newlines | masks.commas; separators != 0;
         separators &= separators - 1) {
      if (endField(at + std::countr_zero(separators))) return scan;
    }
  }
  for (; at != end; ++at) {
    if ((*at == ',' || *at == '\n') && endField(at)) return scan;
  }
  endField(end);
  return scan;
}

#endif  // CHAINJOIN_FIELDS_H_
