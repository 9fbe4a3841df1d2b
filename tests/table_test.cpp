#include "table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "linereader.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Strings = std::vector<std::string_view>;

Strings ReadAllLines(std::string_view text) {
  LineReader reader(text);
  Strings lines;
  std::string_view line;
  while (reader.next(line)) lines.push_back(line);
  return lines;
}

TEST(LineReader, CrLfAndLfLinesReadAlike) {
  EXPECT_THAT(ReadAllLines("a,b\r\n\r\nc\r\n"), ElementsAre("a,b", "", "c"));
  EXPECT_THAT(ReadAllLines("a,b\n\nc\n"), ElementsAre("a,b", "", "c"));
}

TEST(LineReader, KeepsCarriageReturnsNotBeforeALineEnd) {
  EXPECT_THAT(ReadAllLines("a\rb\n\r\r\nc\r"), ElementsAre("a\rb", "\r", "c\r"));
}

TEST(LineReader, LastLineNeedsNoLineEnd) {
  EXPECT_THAT(ReadAllLines("a\nb"), ElementsAre("a", "b"));
  EXPECT_THAT(ReadAllLines(""), ElementsAre());
  LineReader reader("x\n");
  std::string_view line;
  EXPECT_TRUE(reader.next(line));
  EXPECT_EQ(reader.lineNumber(), 1u);
  EXPECT_TRUE(reader.atEnd());
  EXPECT_FALSE(reader.next(line));
}

// Loads the first block of `text`.
Table LoadBlock(std::string_view text) {
  LineReader reader(text);
  Table table;
  table.load(reader);
  return table;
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

Strings Fields(const Table& table, std::size_t row) {
  Strings fields;
  for (std::size_t i = 0; i < table.getFieldCount(row); ++i) {
    fields.push_back(table(row, i));
  }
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
    ASSERT_EQ(table.getRowCount(), 1u);
    EXPECT_THAT(Fields(table, 0), ElementsAreArray(c.fields));
    EXPECT_EQ(table.getRow(0), c.line);
  }
}

TEST(TableRows, GetFieldsGivesAContiguousRunOfFields) {
  std::string text = "T(a int)\na,bb,,d\n";
  Table table = LoadBlock(text);
  EXPECT_EQ(table.getFields(0, 0, 0), "a");
  EXPECT_EQ(table.getFields(0, 1, 2), "bb,");
  EXPECT_EQ(table.getFields(0, 1, 3), "bb,,d");
  EXPECT_EQ(table.getFields(0, 3, 3), "d");
}

TEST(TableLoad, BlockEndsAtItsFirstEmptyLine) {
  std::string text = "R(a int, b int)\n1,2\n3,4\n\nS(c int, d int)\n5,6\n";
  LineReader reader(text);
  Table first, second;
  first.load(reader);
  second.load(reader);
  EXPECT_EQ(first.getName(), "R");
  EXPECT_EQ(first.getRowCount(), 2u);
  EXPECT_EQ(first.getHeaderLine(), 1u);
  EXPECT_EQ(second.getName(), "S");
  EXPECT_EQ(second.getRowCount(), 1u);
  EXPECT_EQ(second.getHeaderLine(), 5u);
  EXPECT_TRUE(reader.atEnd());
}

TEST(TableLoad, EndOfInputEndsABlockWithOrWithoutALineEnd) {
  for (std::string_view text : {"R(a int, b int)\n1,2\n3,4\n", "R(a int, b int)\n1,2\n3,4",
                                "R(a int, b int)\r\n1,2\r\n3,4\r\n"}) {
    std::string copy(text);
    Table table = LoadBlock(copy);
    ASSERT_EQ(table.getRowCount(), 2u);
    EXPECT_EQ(table.getRow(0), "1,2");
    EXPECT_EQ(table.getRow(1), "3,4");
  }
  std::string headerOnly = "R(a int, b int)\n";
  EXPECT_EQ(LoadBlock(headerOnly).getRowCount(), 0u);
}

TEST(TablePrint, DumpsNameAttributesAndRows) {
  std::string text = "T(a int, b text)\n1,x\n";
  std::ostringstream out;
  LoadBlock(text).print(out);
  EXPECT_EQ(out.str(), "Name of the table: T\nAttributes: \na int\nb text\nRows: \n1 x \n\n");
  std::ostringstream empty;
  Table().print(empty);
  EXPECT_EQ(empty.str(), "Name of the table: \nAttributes: \nRows: \n\n");
}

}  // namespace
