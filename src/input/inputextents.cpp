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
  table.marks.push_back({rowsBegin, 0});
  return table;
}

// Marks the row beginning at `offset` when it lies far enough past the last
// mark; keeps every other mark, twice as far apart, once there are too many.
void MarkRow(TableExtent& table, std::uint64_t offset, std::uint64_t& spacing) {
  if (offset - table.marks.back().offset < spacing) return;
  table.marks.push_back({offset, table.rows});
  if (table.marks.size() < kMaxRowMarks) return;
  for (std::size_t i = 0; 2 * i < table.marks.size(); ++i) table.marks[i] = table.marks[2 * i];
  table.marks.resize((table.marks.size() + 1) / 2);
  spacing *= 2;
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
  std::uint64_t spacing = kRowMarkSpacing;
  while (lines.next(line)) {
    ++number;
    if (line.empty()) {
      open = false;
    } else if (!open) {
      extents.tables.push_back(StartTable(line, number, lines.offset()));
      attributes = Table(line, number, {}, 0, 0).getAttributeCount();
      spacing = kRowMarkSpacing;
      open = true;
    } else {
      TableExtent& table = extents.tables.back();
      MarkRow(table, table.rowsEnd, spacing);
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
