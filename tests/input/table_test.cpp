/*
 * Checks how the text of a table block becomes a Table: its header's name, attributes and types,
 * its row lines and their fields, and where the block ends. Most tests go through LoadBlock and
 * read the result back with Names, Types, Rows and Fields as lists of views to compare whole. The
 * views own no characters, so each test keeps its text and table in named variables while it
 * compares. One test drives a LineReader itself, because it loads two blocks in turn.
 */
#include "table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fields.h"
#include "linereader.h"
#include "tableblock.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Strings = std::vector<std::string_view>;

// Loads the first block of `text`.
Table LoadBlock(std::string_view text) {
  // The reader ends with this call while the table lives on, so callers hold the characters behind
  // `text` themselves.
  LineReader reader(text);
  return LoadTableBlock(reader);
}

Strings Names(const Table& table) {
  Strings names;
  for (std::size_t i = 0; i < table.getAttributeCount(); ++i) {
    names.push_back(table.getAttributeName(i));
  }
  return names;
}

Strings Types(const Table& table) {
  Strings types;
  for (std::size_t i = 0; i < table.getAttributeCount(); ++i) {
    types.push_back(table.getAttributeType(i));
  }
  return types;
}

// The expected values fix these rules: the name runs up to the first '(', and only a comma
// followed by a space parts two attributes. An attribute's name ends at its first space and its
// type starts after its last, so "T(a int,b int)" has one attribute, "a" of type "int", and a
// trailing space leaves the type empty.
TEST(TableHeader, GivesNameAttributesAndTypes) {
  struct {
    std::string_view header;
    std::string_view name;
    Strings names;
    Strings types;
  } const cases[] = {
      {"Person(id int, name text)", "Person", {"id", "name"}, {"int", "text"}},
      {"T()", "T", {}, {}},
      {"T(a int)", "T", {"a"}, {"int"}},
      {"T(a int,b int)", "T", {"a"}, {"int"}},
      {"(a int, b int)", "", {"a", "b"}, {"int", "int"}},
      {"My table (a int, b int)", "My table ", {"a", "b"}, {"int", "int"}},
      {"T(a int, b int) more text", "T", {"a", "b"}, {"int", "int"}},
      {"T(a int(3), b int)", "T", {"a", "b"}, {"int(3)", "int"}},
      {"T a int, b int)", "T a int, b int)", {"T", "b"}, {"int", "int"}},
      {"T(a  int, b c d)", "T", {"a", "b"}, {"int", "d"}},
      {"T(a int , b int)", "T", {"a", "b"}, {"", "int"}},
      {"T(a int,  b int)", "T", {"a", ""}, {"int", "int"}},
      {"T(a, b)", "T", {"a", "b"}, {"", ""}},
      {"T(a int, , b int)", "T", {"a", "", "b"}, {"int", "", "int"}},
      {"T(a int, b int", "T", {}, {}},
      {"T)x(a int", "T)x", {}, {}},
      {"T", "T", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::string text(c.header);
    Table table = LoadBlock(text);
    EXPECT_EQ(table.getName(), c.name);
    EXPECT_THAT(Names(table), ElementsAreArray(c.names));
    EXPECT_THAT(Types(table), ElementsAreArray(c.types));
  }
}

Strings Rows(const Table& table) { return Strings(table.rows().begin(), table.rows().end()); }

Strings Fields(std::string_view row) {
  Strings fields;
  for (std::size_t i = 0; i < CountFields(row); ++i) fields.push_back(Field(row, i));
  return fields;
}

TEST(TableRows, CutsEachRowLineAtCommas) {
  struct {
    std::string_view line;
    Strings fields;
  } const cases[] = {
      {"1,2,3", {"1", "2", "3"}}, {"1, 2", {"1", " 2"}}, {"1,,3", {"1", "", "3"}},
      {"1,2,", {"1", "2", ""}},   {",", {"", ""}},       {"7", {"7"}},
      {"   ", {"   "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text = "T(a int, b int)\n" + std::string(c.line) + "\n";
    Table table = LoadBlock(text);
    // Stops the case here on a wrong count, since Rows(table)[0] below needs a row.
    ASSERT_EQ(table.getRowCount(), 1u);
    ASSERT_THAT(Rows(table), ElementsAre(c.line));
    EXPECT_THAT(Fields(Rows(table)[0]), ElementsAreArray(c.fields));
    // The header has two attributes: a row of one field is too short.
    EXPECT_EQ(table.getShortRow().line, c.fields.size() < 2 ? 2u : 0u);
    EXPECT_EQ(table.getShortRow().fields, c.fields.size() < 2 ? c.fields.size() : 0u);
  }
}

TEST(LoadTableBlock, BlockEndsAtItsFirstEmptyLine) {
  std::string text = "R(a int, b int)\n1,2\n3,4\n\nS(c int, d int)\n5,6\n";
  LineReader reader(text);
  const Table first = LoadTableBlock(reader);
  const Table second = LoadTableBlock(reader);
  EXPECT_EQ(first.getName(), "R");
  EXPECT_EQ(first.getRowCount(), 2u);
  EXPECT_EQ(first.getHeaderLine(), 1u);
  EXPECT_EQ(second.getName(), "S");
  EXPECT_EQ(second.getRowCount(), 1u);
  EXPECT_EQ(second.getHeaderLine(), 5u);
  EXPECT_TRUE(reader.atEnd());
}

TEST(LoadTableBlock, EndOfInputEndsABlockWithOrWithoutALineEnd) {
  // The last text shows that "\r\n" ends a line as "\n" does: no '\r' stays in the rows.
  for (std::string_view text : {"R(a int, b int)\n1,2\n3,4\n", "R(a int, b int)\n1,2\n3,4",
                                "R(a int, b int)\r\n1,2\r\n3,4\r\n"}) {
    std::string copy(text);
    Table table = LoadBlock(copy);
    ASSERT_EQ(table.getRowCount(), 2u);
    EXPECT_THAT(Rows(table), ElementsAre("1,2", "3,4"));
  }
  std::string headerOnly = "R(a int, b int)\n";
  EXPECT_EQ(LoadBlock(headerOnly).getRowCount(), 0u);
}

}  // namespace
