/*
 * Turns a header line into a name and attributes, all views into the caller's text, and refuses a
 * table with too many rows. The row count is taken from the caller, not checked against the text.
 */
#include "table.h"

#include <cstdint>
#include <limits>

#include "errors.h"
#include "stringutils.h"

namespace {

// The join counts rows in 31 bits.
constexpr std::size_t kMaxRows = std::numeric_limits<std::int32_t>::max() - 1;

}  // namespace

Table::Table(std::string_view header, std::size_t headerLine, std::string_view rowsText,
             std::size_t rowCount, ShortRow shortRow)
    : rowsText(rowsText), rowCount(rowCount), shortRow(shortRow), headerLine(headerLine) {
  // Must come first: the row count's error message uses the name.
  parseHeader(header);
  checkRowCount();
}

void Table::checkRowCount() const {
  if (rowCount > kMaxRows) {
    throw RunError(kExitBadInput, messages::TooManyRows(headerLine, name));
  }
}

void Table::parseHeader(std::string_view header) {
  std::size_t open = header.find('(');
  name = header.substr(0, open);
  std::string_view list = open == std::string_view::npos ? header : header.substr(open + 1);
  // The last ")" is taken, so 'T(a decimal(3))' keeps the type "decimal(3)".
  std::size_t close = list.rfind(')');
  if (close == std::string_view::npos) return;
  list = list.substr(0, close);

  std::vector<std::string_view> declarations;
  StringUtils::SplitAtSeparators(list, ", ", declarations);
  std::vector<std::string_view> words;
  for (std::string_view declaration : declarations) {
    words.clear();
    StringUtils::SplitAtSeparators(declaration, " ", words);
    // Words between the first and last are dropped; an empty declaration still counts as an
    // attribute.
    attributes.push_back(Attribute{words.empty() ? std::string_view() : words.front(),
                                   words.size() < 2 ? std::string_view() : words.back()});
  }
}
