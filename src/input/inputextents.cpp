#include "inputextents.h"

#include <limits>
#include <string_view>

#include "fields.h"
#include "filelines.h"
#include "table.h"

namespace {

// Starts a table at its header line `header`, number `line`.
TableExtent StartTable(std::string_view header, std::size_t line, std::uint64_t rowsBegin) {
  TableExtent table;
  table.header.assign(header);
  table.headerLine = line;
  table.rowsBegin = rowsBegin;
  table.rowsEnd = rowsBegin;
  return table;
}

}  // namespace

bool ScanInputExtents(int file, InputExtents& extents) {
  FileLines lines(file, 0, std::numeric_limits<std::uint64_t>::max());
  std::string_view line;
  if (lines.next(line)) extents.queryLine.assign(line);
  lines.next(line);
  std::size_t number = 2;
  bool open = false;
  std::size_t attributes = 0;
  while (lines.next(line)) {
    ++number;
    if (line.empty()) {
      open = false;
    } else if (!open) {
      extents.tables.push_back(StartTable(line, number, lines.offset()));
      attributes = Table(line, number, {}, 0, 0).getAttributeCount();
      open = true;
    } else {
      TableExtent& table = extents.tables.back();
      ++table.rows;
      table.rowsEnd = lines.offset();
      if (table.shortRowLine == 0 && attributes > 0) {
        const std::size_t fields = CountFields(line);
        if (fields < attributes) {
          table.shortRowLine = number;
          table.shortRowFields = fields;
        }
      }
    }
  }
  return !lines.failed();
}
