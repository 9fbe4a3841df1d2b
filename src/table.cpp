/*
 * Cuts a table block into a name, attribute declarations and one span of row text, all kept as
 * views into the caller's input. A table is filled either by the constructor, from row figures
 * already measured, or by load, which measures them line by line. Both parse the header before
 * checking the row count, since the error message quotes the table's name.
 */
#include "table.h"

#include <algorithm>
#include <cstdint>
#include <ostream>

#include "errors.h"
#include "fields.h"
#include "stringutils.h"

namespace {

// The join counts rows in 31 bits.
constexpr std::size_t kMaxRows = std::numeric_limits<std::int32_t>::max() - 1;

}  // namespace

Table::Table(std::string_view header, std::size_t headerLine, std::string_view rowsText,
             std::size_t rowCount, std::size_t minFields)
    : rowsText(rowsText), rowCount(rowCount), minFields(minFields), headerLine(headerLine) {
  parseHeader(header);
  checkRowCount();
}

void Table::load(LineReader& input) {
  std::string_view line;
  input.next(line);
  headerLine = input.lineNumber();
  parseHeader(line);
  const std::string_view rest = input.remaining();
  std::size_t length = 0;
  while (input.next(line) && !line.empty()) {
    ++rowCount;
    minFields = std::min(minFields, CountFields(line));
    // Updated only after a non-empty row, so the closing empty line is consumed from the input but
    // stays out of rowsText.
    length = rest.size() - input.remaining().size();
  }
  rowsText = rest.substr(0, length);
  checkRowCount();
}

void Table::checkRowCount() const {
  // 2,147,483,646 rows pass; one more throws.
  if (rowCount > kMaxRows) {
    throw RunError(kExitBadInput, messages::TooManyRows(headerLine, name));
  }
}

void Table::parseHeader(std::string_view header) {
  std::size_t open = header.find('(');
  name = header.substr(0, open);
  std::string_view list = open == std::string_view::npos ? header : header.substr(open + 1);
  // Searching from the end keeps parentheses inside types: 'T(a char(5), b int)' yields the list
  // 'a char(5), b int'.
  std::size_t close = list.rfind(')');
  if (close == std::string_view::npos) return;
  list = list.substr(0, close);

  std::vector<std::string_view> declarations;
  StringUtils::SplitPieces(list, ", ", declarations);
  std::vector<std::string_view> words;
  for (std::string_view declaration : declarations) {
    words.clear();
    StringUtils::SplitPieces(declaration, " ", words);
    // Both vectors grow by one per declaration, even an empty one, so index i stays paired. 'a
    // long int' gives name a and type int; the middle word is dropped.
    attributes.first.push_back(words.empty() ? std::string_view() : words.front());
    attributes.second.push_back(words.size() < 2 ? std::string_view() : words.back());
  }
}

void Table::print(std::ostream& out) const {
  out << "Name of the table: " << name << '\n' << "Attributes: " << '\n';
  for (std::size_t i = 0; i < getAttributeCount(); ++i) {
    out << getAttributeName(i) << ' ' << getAttributeType(i) << '\n';
  }
  out << "Rows: " << '\n';
  for (std::string_view row : rows()) {
    for (std::size_t column = 0; column < CountFields(row); ++column) {
      out << Field(row, column) << ' ';
    }
    out << '\n';
  }
  out << '\n';
  out.flush();
}
