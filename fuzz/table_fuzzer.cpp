// Fuzzes the input layout and table block loader: loads every block of the
// input as the tool does and reads every accessor, checking rows against
// their fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fields.h"
#include "inputlayout.h"
#include "table.h"

namespace {

// Aborts rather than using assert, so the checks also hold in builds with NDEBUG, and the fuzzer
// records the input as a crash.
void Require(bool condition) {
  if (!condition) std::abort();
}

// Recomputes from the row text what the loader stored, the row count and the first short row, and
// compares the two.
void CheckTable(const Table& table) {
  for (std::size_t i = 0; i < table.getAttributeCount(); ++i) {
    Require(table.getAttributeName(i).find(' ') == std::string_view::npos);
    Require(table.getAttributeType(i).find(' ') == std::string_view::npos);
  }
  std::size_t rows = 0;
  ShortRow shortRow;
  for (std::string_view row : table.rows()) {
    const std::size_t fields = CountFields(row);
    // At least one field is needed for Field(row, 0) and keeps fields - 1 below from wrapping.
    Require(fields >= 1 && !row.empty());
    std::string joined(Field(row, 0));
    for (std::size_t column = 1; column < fields; ++column) {
      joined.append(",").append(Field(row, column));
    }
    // Catches lost or merged fields: "a,,b" must count as three, the middle one empty.
    Require(joined == row);
    Require(FieldSpan(row, 0, fields - 1) == row);
    ++rows;
    if (shortRow.line == 0 && fields < table.getAttributeCount()) {
      shortRow = {table.getHeaderLine() + rows, fields};
    }
  }
  Require(rows == table.getRowCount() && shortRow.line == table.getShortRow().line &&
          shortRow.fields == table.getShortRow().fields);
}

}  // namespace

// Nothing is caught here, so an exception from the loader on any input ends the fuzzer as a
// failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string_view queryLine;
  std::vector<Table> tables;
  ReadInputLayout(text, queryLine, tables);
  Require(text.substr(0, queryLine.size()) == queryLine);
  for (const Table& table : tables) CheckTable(table);
  // Read in segments, the same text gives the same tables.
  std::vector<Table> segmented;
  // This overwrites queryLine, which was checked above.
  ReadInputLayout(text, queryLine, segmented, 3);
  Require(segmented.size() == tables.size());
  for (std::size_t t = 0; t < tables.size(); ++t) {
    Require(segmented[t].getName() == tables[t].getName() &&
            segmented[t].getRowsText() == tables[t].getRowsText() &&
            segmented[t].getRowCount() == tables[t].getRowCount() &&
            segmented[t].getHeaderLine() == tables[t].getHeaderLine() &&
            segmented[t].getShortRow().line == tables[t].getShortRow().line &&
            segmented[t].getShortRow().fields == tables[t].getShortRow().fields);
  }
  return 0;
}
