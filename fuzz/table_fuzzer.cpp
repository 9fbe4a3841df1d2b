// Fuzzes the input layout and table block loader: loads every block of the
// input as the tool does and reads every accessor, checking rows against
// their fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "inputlayout.h"
#include "table.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckTable(const Table& table) {
  for (std::size_t i = 0; i < table.getAttributeCount(); ++i) {
    Require(table.getAttributeName(i).find(' ') == std::string_view::npos);
    Require(table.getAttributeType(i).find(' ') == std::string_view::npos);
  }
  for (std::size_t row = 0; row < table.getRowCount(); ++row) {
    const std::size_t fields = table.getFieldCount(row);
    Require(fields >= 1 && !table.getRow(row).empty());
    std::string joined(table(row, 0));
    for (std::size_t column = 1; column < fields; ++column) {
      joined.append(",").append(table(row, column));
    }
    Require(joined == table.getRow(row));
    Require(table.getFields(row, 0, fields - 1) == table.getRow(row));
  }
  std::ostringstream dump;
  table.print(dump);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string_view queryLine;
  std::vector<Table> tables;
  ReadInputLayout(text, queryLine, tables);
  Require(text.substr(0, queryLine.size()) == queryLine);
  for (const Table& table : tables) CheckTable(table);
  return 0;
}
