#include "datalines.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#include "fields.h"

namespace {

// Appends `field` in double quotes, any '"' in it doubled.
void AppendQuotedField(std::string_view field, std::string& out) {
  out.push_back('"');
  for (const char* quote; (quote = static_cast<const char*>(
                               std::memchr(field.data(), '"', field.size()))) != nullptr;) {
    const auto length = static_cast<std::size_t>(quote - field.data()) + 1;
    out.append(field.data(), length).push_back('"');
    field.remove_prefix(length);
  }
  out.append(field).push_back('"');
}

// Appends `row`'s fields 0 to `last` and the rest past them, each in
// double quotes and after a ",", for a row without quotes, whose fields go
// as they are: one pass that turns the commas between them into ",".
void AppendUnquotedFields(std::string_view row, std::size_t last, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + row.size() + 2 * last + 6);
  char* to = out.data() + start;
  *to++ = ',';
  *to++ = '"';
  std::size_t at = 0;
  for (std::size_t commas = 0; at < row.size(); ++at) {
    const char byte = row[at];
    if (byte == ',') {
      if (commas++ == last) break;
      *to++ = '"';
      *to++ = ',';
      *to++ = '"';
    } else {
      *to++ = byte;
    }
  }
  *to++ = '"';
  *to++ = ',';
  *to++ = '"';
  to = std::copy(row.begin() + static_cast<std::ptrdiff_t>(at), row.end(), to);
  *to++ = '"';
  out.resize(static_cast<std::size_t>(to - out.data()));
}

}  // namespace

void AppendDataLine(std::size_t number, std::string_view row, std::size_t last, std::string& out) {
  char digits[24];
  const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), number);
  out.append(digits, end);
  if (std::memchr(row.data(), '"', row.size()) == nullptr) {
    AppendUnquotedFields(row, last, out);
  } else {
    const auto append = [&out](std::string_view field) {
      out.push_back(',');
      AppendQuotedField(field, out);
    };
    append(SplitFields(row, last, append));
  }
  out.push_back('\n');
}
