// The tests' reference reading of a table block, line by line.
#ifndef CHAINJOIN_TESTS_TABLEBLOCK_H_
#define CHAINJOIN_TESTS_TABLEBLOCK_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "fields.h"
#include "linereader.h"
#include "table.h"

// Reads one table block from `input`: the header line, then row lines up
// to and including the first empty line, or to the end of the input.
inline Table LoadTableBlock(LineReader& input) {
  std::string_view header;
  input.next(header);
  const std::size_t headerLine = input.lineNumber();
  const std::size_t attributes = Table(header, headerLine, {}, 0).getAttributeCount();
  const std::string_view rest = input.remaining();
  std::size_t length = 0;
  std::size_t rows = 0;
  ShortRow shortRow;
  std::string_view line;
  while (input.next(line) && !line.empty()) {
    ++rows;
    const std::size_t fields = CountFields(line);
    if (shortRow.line == 0 && fields < attributes) shortRow = {headerLine + rows, fields};
    length = rest.size() - input.remaining().size();
  }
  return Table(header, headerLine, rest.substr(0, length), rows, shortRow);
}

inline std::vector<std::string_view> RowsOf(const Table& table) {
  return {table.rows().begin(), table.rows().end()};
}

#endif  // CHAINJOIN_TESTS_TABLEBLOCK_H_
