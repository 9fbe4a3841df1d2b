#include "table.h"

#include <cstdint>
#include <limits>
#include <ostream>

#include "errors.h"
#include "stringutils.h"

namespace {

// Row numbers are kept in 31 bits by the join's indexes.
constexpr std::size_t kMaxRows = std::numeric_limits<std::int32_t>::max() - 1;

// Offset of the start of field `column` in `line`; the end of the line
// when the line has fewer fields.
std::size_t FieldStart(std::string_view line, std::size_t column) {
  std::size_t start = 0;
  for (; column > 0; --column) {
    std::size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) return line.size();
    start = comma + 1;
  }
  return start;
}

// Offset just past the field that starts at `start` and the `count` fields
// that follow it (the end of the line when there are fewer).
std::size_t FieldsEnd(std::string_view line, std::size_t start,
                      std::size_t count) {
  std::size_t end = start;
  for (;;) {
    std::size_t comma = line.find(',', end);
    if (comma == std::string_view::npos) return line.size();
    if (count == 0) return comma;
    --count;
    end = comma + 1;
  }
}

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
  std::string_view list =
      open == std::string_view::npos ? header : header.substr(open + 1);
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
  std::size_t count = 1;
  for (std::size_t at = line.find(','); at != std::string_view::npos;
       at = line.find(',', at + 1)) {
    ++count;
  }
  return count;
}

std::string_view Table::operator()(std::size_t row, std::size_t column) const {
  return getFields(row, column, column);
}

std::string_view Table::getFields(std::size_t row, std::size_t first,
                                  std::size_t last) const {
  std::string_view line = rows[row];
  std::size_t start = FieldStart(line, first);
  std::size_t end = FieldsEnd(line, start, last - first);
  return line.substr(start, end - start);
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
