// The text's table blocks are found as in a file too large to hold, in
// one window: a large text is cut into segments scanned at the same time.
#include "inputlayout.h"

#include <cstdint>

#include "blockscan.h"
#include "linereader.h"
#include "parallel.h"

void ReadInputLayout(std::string_view text, std::string_view& queryLine, std::vector<Table>& tables,
                     std::size_t segments) {
  LineReader input(text);
  std::string_view ignored;
  input.next(queryLine);
  input.next(ignored);
  const std::string_view blocks = input.remaining();
  if (segments == 0) segments = SegmentsFor(blocks.size(), WorkerCount());
  InputExtents extents;
  BlockScan(extents, input.lineNumber() + 1, false)
      .add(blocks, static_cast<std::uint64_t>(blocks.data() - text.data()), segments);
  tables.reserve(tables.size() + extents.tables.size());
  for (const TableExtent& table : extents.tables) {
    tables.emplace_back(text.substr(table.headerBegin, table.headerSize), table.headerLine,
                        text.substr(table.rowsBegin, table.rowsEnd - table.rowsBegin), table.rows,
                        table.shortRow);
  }
}
