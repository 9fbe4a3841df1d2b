// The fields of a row line: the line cut at every ",". No field holds a ",",
// so a run of fields compares byte for byte like its fields one by one.
#ifndef CHAINJOIN_FIELDS_H_
#define CHAINJOIN_FIELDS_H_

#include <algorithm>
#include <cstddef>
#include <string_view>

// Number of fields of a row line, at least 1.
inline std::size_t CountFields(std::string_view line) {
  return 1 + static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));
}

// Fields `first` to `last` of a row line, joined with "," as in the line.
//   FieldSpan("a,bb,,d", 1, 2) == "bb,";  FieldSpan("a,bb,,d", 3, 3) == "d".
// REQUIRES: first <= last < CountFields(line).
inline std::string_view FieldSpan(std::string_view line, std::size_t first, std::size_t last) {
  const char* at = line.data();
  const char* const end = at + line.size();
  for (std::size_t skip = first; skip > 0 && at != end; ++at) {
    if (*at == ',') --skip;
  }
  const char* const start = at;
  for (std::size_t more = last - first; at != end; ++at) {
    if (*at == ',' && more-- == 0) break;
  }
  return {start, static_cast<std::size_t>(at - start)};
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
  const char* at = row;
  for (std::size_t field = 0;; ++field) {
    while (at != end && *at != ',' && *at != '\n') ++at;
    const char* fieldEnd = at;
    if (at != end && *at == '\n' && fieldEnd != row && fieldEnd[-1] == '\r') --fieldEnd;
    if (static_cast<std::ptrdiff_t>(field) == key) scan.keyEnd = fieldEnd;
    if (field == last || at == end || *at == '\n') {
      scan.lastEnd = fieldEnd;
      return scan;
    }
    ++at;
    if (field + 1 == mark) scan.markStart = at;
  }
}

#endif  // CHAINJOIN_FIELDS_H_
