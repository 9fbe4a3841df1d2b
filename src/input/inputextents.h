// The layout of an input file too large to hold: where each table's rows
// lie in the file.
#ifndef CHAINJOIN_INPUTEXTENTS_H_
#define CHAINJOIN_INPUTEXTENTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A table block of the input, found without holding the input: its header
// line, the byte range of its row lines in the file, and the first row with
// fewer fields than the header has attributes.
struct TableExtent {
  std::string header;
  std::size_t headerLine = 0;  // 1-based.
  std::uint64_t rowsBegin = 0;
  std::uint64_t rowsEnd = 0;  // Past the last row's line end.
  std::size_t rows = 0;
  std::size_t shortRowLine = 0;  // 0 when every row has enough fields.
  std::size_t shortRowFields = 0;
};

// The query line and the table blocks of an input, as ReadInputLayout
// gives them for the same bytes held in memory.
struct InputExtents {
  std::string queryLine;
  std::vector<TableExtent> tables;
};

// Reads the regular file `file` from its start, a block at a time, into
// `extents`; false when a read fails. REQUIRES: `extents` is empty.
bool ScanInputExtents(int file, InputExtents& extents);

#endif  // CHAINJOIN_INPUTEXTENTS_H_
