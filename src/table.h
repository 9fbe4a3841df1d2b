// One table of the input: name, typed attributes and rows.
#ifndef CHAINJOIN_TABLE_H_
#define CHAINJOIN_TABLE_H_

#include <cstddef>
#include <iosfwd>
#include <string_view>
#include <utility>
#include <vector>

#include "largealloc.h"
#include "linereader.h"
#include "prefetch.h"

// A table block of the input held in memory. Names, types and rows are views
// into the input text, which must outlive the table. Nothing is interpreted:
// types are not checked, fields are not trimmed or converted, and rows may
// have any number of fields.
//
// Block format: a header line 'Name(a int, b text)', then one row line per
// row, fields cut at ",", then an empty line (or the end of the input).
class Table {
 public:
  Table() = default;

  // Reads one table block from `input`: the header line, then row lines up
  // to and including the first empty line, or to the end of the input.
  // Header rules: the name is the text before the first "(" (the whole line
  // without one); the attribute list lies between that "(" and the last ")"
  // after it (before the last ")" when the line has no "("); there is none
  // when that ")" is missing. The list is cut at ", ", each declaration at
  // " ": first word the name, last word the type.
  //
  //   'T(a int, b text)' gives a:int, b:text.
  //   'T(a int)'         gives a:int.
  //   'T(a, b)'          gives a and b, both with an empty type.
  //   'T(a int'          gives no attribute.
  //   Row '1,,3' gives "1", "", "3"; row '7' gives "7".
  //
  // Throws RunError when the table has more rows than a row index can count.
  void load(LineReader& input);

  // Writes a readable dump of the table to `out`, for diagnostics.
  void print(std::ostream& out) const;

  std::string_view getName() const { return name; }
  std::size_t getRowCount() const { return rows.size(); }
  std::size_t getAttributeCount() const { return attributes.first.size(); }
  // REQUIRES: index < getAttributeCount().
  std::string_view getAttributeName(std::size_t index) const { return attributes.first[index]; }
  std::string_view getAttributeType(std::size_t index) const { return attributes.second[index]; }
  // 1-based input line of the header; row r stands on line getHeaderLine()+1+r.
  std::size_t getHeaderLine() const { return headerLine; }

  // The row's fields joined with ",", exactly as its line reads.
  // REQUIRES: row < getRowCount().
  std::string_view getRow(std::size_t row) const { return rows[row]; }

  // Hints that the row's record, or its text, will soon be read.
  void prefetchRow(std::size_t row) const { Prefetch(&rows[row]); }
  void prefetchRowText(std::size_t row) const { Prefetch(rows[row].data()); }

  // Number of fields of the row (at least 1).
  std::size_t getFieldCount(std::size_t row) const;

  // Field `column` of the row.
  // REQUIRES: column < getFieldCount(row).
  std::string_view operator()(std::size_t row, std::size_t column) const;

  // Fields `first` to `last` of the row, joined with "," as in the line.
  //   Row 'a,b,c,d': getFields(r, 1, 2) == "b,c".
  // REQUIRES: first <= last < getFieldCount(row).
  std::string_view getFields(std::size_t row, std::size_t first, std::size_t last) const {
    const std::string_view line = rows[row];
    const char* at = line.data();
    const char* const end = at + line.size();
    for (std::size_t skip = first; skip > 0 && at != end; ++at) {
      if (*at == ',') --skip;
    }
    const char* const start = at;
    for (std::size_t more = last - first; at != end; ++at) {
      if (*at == ',' && more-- == 0) break;
    }
    return {start, static_cast<std::size_t>(at - start)};
  }

 private:
  void parseHeader(std::string_view header);

  std::string_view name;
  // Attribute names and types, entry i of each describing attribute i.
  std::pair<std::vector<std::string_view>, std::vector<std::string_view>> attributes;
  // One line per row, in input order.
  std::vector<std::string_view, LargeAllocator<std::string_view>> rows;
  std::size_t headerLine = 0;
};

#endif  // CHAINJOIN_TABLE_H_
