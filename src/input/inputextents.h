// The layout of an input file too large to hold: where each table's rows
// lie in the file.
#ifndef CHAINJOIN_INPUTEXTENTS_H_
#define CHAINJOIN_INPUTEXTENTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filelines.h"
#include "table.h"

// A place in a table's rows: row `row` (0-based) begins at `offset`.
struct RowMark {
  std::uint64_t offset = 0;
  std::size_t row = 0;
};

// A table block of the input, found without holding the input: its header
// line, the byte range of its row lines in the file, the first row with
// fewer fields than the header has attributes, and marks that cut its rows
// into stretches of about the same size.
struct TableExtent {
  std::string header;  // Where the scan was asked to copy it.
  std::uint64_t headerBegin = 0;
  std::size_t headerSize = 0;  // Without its line end.
  std::size_t headerLine = 0;  // 1-based.
  std::uint64_t rowsBegin = 0;
  std::uint64_t rowsEnd = 0;  // Past the last row's line end.
  std::size_t rows = 0;
  ShortRow shortRow;
  // Ascending: the first at rowsBegin, then one every kRowMarkSpacing bytes
  // or more, at most kMaxRowMarks in all, whatever the table's size.
  std::vector<RowMark> marks;
};

inline constexpr std::uint64_t kRowMarkSpacing = std::uint64_t{1} << 20;
inline constexpr std::size_t kMaxRowMarks = 4096;

// The query line and the table blocks of an input, as ReadInputLayout
// gives them for the same bytes held in memory.
struct InputExtents {
  std::string queryLine;
  std::vector<TableExtent> tables;
};

// Reads the regular file `file` from its start, a window of `window`
// bytes (or of its longest line) at a time, into `extents`, each window
// scanned in `segments` pieces at once; 0 chooses each from the cores and
// the memory left. False when a read fails. REQUIRES: `extents` is empty.
bool ScanInputExtents(int file, InputExtents& extents, std::size_t window = 0,
                      std::size_t segments = 0);

// Calls row(index, line) for every row line from `begin` to `end` of
// `file`, in order, `index` counting from `firstRow`, a line too long to
// hold as its stand-in where `kept` says which fields it keeps; false when
// a read failed. REQUIRES: `begin` is where a line starts.
template <class Row>
bool ForEachRowIn(int file, std::uint64_t begin, std::uint64_t end, std::size_t firstRow, Row row,
                  const KeptFields* kept = nullptr) {
  FileLines lines(file, begin, end, kept);
  std::size_t index = firstRow;
  for (std::string_view line; lines.next(line); ++index) row(index, line);
  return !lines.failed();
}

// ForEachRowIn for every row line of `table`.
template <class Row>
bool ForEachRowOf(int file, const TableExtent& table, Row row, const KeptFields* kept = nullptr) {
  return ForEachRowIn(file, table.rowsBegin, table.rowsEnd, 0, row, kept);
}

// Where row `row` of `table` begins in `file`, found from the mark before
// it: the table's end for a row past its last. REQUIRES: `table` was
// scanned from `file`. False when a read failed.
bool RowOffset(int file, const TableExtent& table, std::size_t row, std::uint64_t& offset,
               const KeptFields* kept = nullptr);

#endif  // CHAINJOIN_INPUTEXTENTS_H_
