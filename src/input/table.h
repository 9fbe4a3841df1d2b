// One table of the input: name, typed attributes and rows.
#ifndef CHAINJOIN_TABLE_H_
#define CHAINJOIN_TABLE_H_

#include <cstddef>
#include <iterator>
#include <string_view>
#include <vector>

#include "linereader.h"

// A table block of the input held in memory. Names, types and rows are views
// into the input text, which must outlive the table. Nothing is interpreted:
// types are not checked, fields are not trimmed or converted, and rows may
// have any number of fields. Rows are kept as the text of their lines, so a
// table costs no memory per row; they are read in order.
//
// Block format: a header line 'Name(a int, b text)', then one row line per
// row, fields cut at ",", then an empty line (or the end of the input).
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
// The first row of a table with fewer fields than the table has
// attributes: its 1-based line and its field count; line 0 when every row
// has enough.
struct ShortRow {
  std::size_t line = 0;
  std::size_t fields = 0;
};

class Table {
 public:
  // The row lines of a table, in order.
  class Rows {
   public:
    class iterator {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = std::string_view;
      using difference_type = std::ptrdiff_t;
      using pointer = const std::string_view*;
      using reference = std::string_view;

      iterator() = default;
      explicit iterator(std::string_view text) : reader_(text) { ++*this; }
      std::string_view operator*() const { return line_; }
      iterator& operator++() {
        done_ = !reader_.next(line_);
        return *this;
      }
      void operator++(int) { ++*this; }
      bool operator==(const iterator& other) const { return done_ == other.done_; }

     private:
      LineReader reader_{std::string_view()};
      std::string_view line_;
      bool done_ = true;
    };

    explicit Rows(std::string_view text) : text_(text) {}
    iterator begin() const { return iterator(text_); }
    iterator end() const { return iterator(); }

   private:
    std::string_view text_;
  };

  Table() = default;

  // A table from its header line, the line's 1-based number, and the text
  // of its `rowCount` row lines, the first of them too short `shortRow`.
  // Throws RunError when the table has more rows than the join can count.
  Table(std::string_view header, std::size_t headerLine, std::string_view rowsText,
        std::size_t rowCount, ShortRow shortRow = {});

  std::string_view getName() const { return name; }
  std::size_t getRowCount() const { return rowCount; }
  std::size_t getAttributeCount() const { return attributes.size(); }
  // REQUIRES: index < getAttributeCount().
  std::string_view getAttributeName(std::size_t index) const { return attributes[index].name; }
  std::string_view getAttributeType(std::size_t index) const { return attributes[index].type; }
  // 1-based input line of the header; row r stands on line getHeaderLine()+1+r.
  std::size_t getHeaderLine() const { return headerLine; }

  // The row lines, each exactly as its line reads.
  Rows rows() const { return Rows(rowsText); }
  // The text of the row lines with their line ends: every row starts in it.
  std::string_view getRowsText() const { return rowsText; }
  // The first row with fewer fields than the table has attributes.
  ShortRow getShortRow() const { return shortRow; }

 private:
  void parseHeader(std::string_view header);
  void checkRowCount() const;

  struct Attribute {
    std::string_view name;
    std::string_view type;
  };

  std::string_view name;
  std::vector<Attribute> attributes;
  std::string_view rowsText;
  std::size_t rowCount = 0;
  ShortRow shortRow;
  std::size_t headerLine = 0;
};

#endif  // CHAINJOIN_TABLE_H_
