#include "table.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>

#include "errors.h"
#include "stringutils.h"

namespace {

// Row numbers are kept in 31 bits by the join's indexes.
constexpr std::size_t kMaxRows = std::numeric_limits<std::int32_t>::max() - 1;

}  // namespace

void Table::load(LineReader& input) {
  std::string_view line;
  input.next(line);
  headerLine = input.lineNumber();
  parseHeader(line);

  // Count the rows first so that the row list is sized once.
  LineReader probe = input;
  std::size_t rowCount = 0;
  while (probe.next(line) && !line.empty()) ++rowCount;
  if (rowCount > kMaxRows) {
    throw RunError(kExitBadInput, messages::TooManyRows(headerLine, name));
  }
  rows.reserve(rows.size() + rowCount);
  while (input.next(line) && !line.empty()) rows.push_back(line);
}

void Table::parseHeader(std::string_view header) {
  std::size_t open = header.find('(');
  name = header.substr(0, open);
  std::string_view list = open == std::string_view::npos ? header : header.substr(open + 1);
  std::size_t close = list.rfind(')');
  if (close == std::string_view::npos) return;
  list = list.substr(0, close);

  std::vector<std::string_view> declarations;
  StringUtils::SplitPieces(list, ", ", declarations);
  std::vector<std::string_view> words;
  for (std::string_view declaration : declarations) {
    words.clear();
    StringUtils::SplitPieces(declaration, " ", words);
    attributes.first.push_back(words.empty() ? std::string_view() : words.front());
    attributes.second.push_back(words.size() < 2 ? std::string_view() : words.back());
  }
}

std::size_t Table::getFieldCount(std::size_t row) const {
  std::string_view line = rows[row];
  return 1 + static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));
}

std::string_view Table::operator()(std::size_t row, std::size_t column) const {
  return getFields(row, column, column);
}

void Table::print(std::ostream& out) const {
  out << "Name of the table: " << name << '\n' << "Attributes: " << '\n';
  for (std::size_t i = 0; i < getAttributeCount(); ++i) {
    out << getAttributeName(i) << ' ' << getAttributeType(i) << '\n';
  }
  out << "Rows: " << '\n';
  for (std::size_t row = 0; row < rows.size(); ++row) {
    for (std::size_t column = 0; column < getFieldCount(row); ++column) {
      out << (*this)(row, column) << ' ';
    }
    out << '\n';
  }
  out << '\n';
  out.flush();
}
