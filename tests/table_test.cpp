/*
 * Tests the layers that turn input text into tables: reading lines, scanning fields within a row,
 * loading one table block, and reading a whole input. Small hand-written cases fix the rules for
 * line ends, headers and empty fields. Random cases then compare the fast scanners and the
 * segmented reader with slower readings, done byte by byte here or through LineReader and
 * Table::load. The helpers pass string views around, so each test keeps its text alive while it
 * inspects lines, fields or tables. The random generators have fixed seeds, so a failing round
 * comes back on the next run.
 */
#include "table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fields.h"
#include "inputlayout.h"
#include "linereader.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Strings = std::vector<std::string_view>;

// Collects views into `text`, not copies, so the result is usable only while the caller's text
// lives.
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

// Only one carriage return directly before a line feed belongs to the line end. In the text below,
// "\r\r\n" therefore leaves a line holding "\r", and the final "c\r" keeps its return because no
// line feed follows.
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
  // The reader is local, so whatever follows the first block is ignored. Tests that need a second
  // block keep their own reader and call load twice.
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

// The expected values follow from cutting the list at ", ", with the name running to an
// attribute's first space and the type starting after its last. So "b c d" gives "b" and "d",
// while "a int,b int" has no ", " and stays one attribute, "a" of type "int". A space before the
// separator leaves the type empty, and a doubled space after a comma leaves the name empty.
// Without a closing parenthesis after the opening one there are no attributes.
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
    // The header is loaded without a line end, so these cases also cover a block that stops right
    // after its header.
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

// The header declares two attributes, but rows of one or three fields load as well; the table just
// records the smallest field count. A line of spaces is a row with one field, since only a truly
// empty line ends a block.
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
    ASSERT_THAT(Rows(table), ElementsAre(c.line));
    EXPECT_THAT(Fields(Rows(table)[0]), ElementsAreArray(c.fields));
    EXPECT_EQ(table.getMinFieldCount(), c.fields.size());
  }
}

// Both column bounds are inclusive and the commas between the fields are kept: columns 1 to 2 give
// "bb,", which is "bb", its comma and the empty third field.
TEST(Fields, FieldSpanGivesAContiguousRunOfFields) {
  EXPECT_EQ(FieldSpan("a,bb,,d", 0, 0), "a");
  EXPECT_EQ(FieldSpan("a,bb,,d", 1, 2), "bb,");
  EXPECT_EQ(FieldSpan("a,bb,,d", 1, 3), "bb,,d");
  EXPECT_EQ(FieldSpan("a,bb,,d", 3, 3), "d");
}

// ScanRow reads a row in the middle of a table's text: its line ends at the
// first line feed, a carriage return before it excluded, or at the text's end.
TEST(Fields, ScanRowStopsAtTheLineEnd) {
  struct {
    std::string_view text;
    // Column whose end is wanted as keyEnd; with -1 there is no key and keyEnd stays at the row's
    // start, hence the empty key_part.
    std::ptrdiff_t key;
    std::size_t mark;
    std::size_t last;
    std::string_view key_part, from_mark;
  } const cases[] = {
      {"a,b,c,d\nx", 1, 2, 3, "a,b", "c,d"},   {"a,b,c,d,e\n", 1, 2, 3, "a,b", "c,d"},
      {"a,b,c\r\nx", 2, 1, 2, "a,b,c", "b,c"}, {"a,b,c\r", 2, 0, 2, "a,b,c\r", "a,b,c\r"},
      {"a,\r\n", 1, 1, 1, "a,", ""},           {"a,b\rc\n", -1, 1, 1, "", "b\rc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const char* row = c.text.data();
    const RowScan scan = ScanRow(row, row + c.text.size(), c.key, c.mark, c.last);
    EXPECT_EQ(std::string_view(row, static_cast<std::size_t>(scan.keyEnd - row)), c.key_part);
    EXPECT_EQ(
        std::string_view(scan.markStart, static_cast<std::size_t>(scan.lastEnd - scan.markStart)),
        c.from_mark);
  }
}

// The scanners read 16 bytes at a time where they can: rows of every length
// around those blocks, with separators anywhere, must give what a plain
// byte-by-byte reading gives.
TEST(Fields, EveryScanAgreesWithAByteByByteReading) {
  std::mt19937 random(11);
  const char alphabet[] = {'a', ',', ',', '\n', '\r', 'b'};
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 69, so texts fall short of, meet and pass several 16-byte blocks. The
    // 'x' filler is overwritten by the next line.
    std::string text(random() % 70, 'x');
    for (char& byte : text) byte = alphabet[random() % sizeof alphabet];
    // The row's line and its fields, read one byte at a time.
    const std::string_view line(text.data(), std::min(text.find('\n'), text.size()));
    std::string_view content = line;
    // The return is dropped only when a line feed ended the line; at the text's end it is part of
    // the last field.
    if (line.size() < text.size() && !content.empty() && content.back() == '\r') {
      content.remove_suffix(1);
    }
    // Field i ends at fieldEnds[i] and starts one past fieldEnds[i - 1], or at 0 for the first.
    // For "a,bb" the ends are 1 and 4; an empty line has the single end 0, one empty field.
    std::vector<std::size_t> fieldEnds;  // Offsets in `text`.
    for (std::size_t at = 0; at < content.size(); ++at) {
      if (content[at] == ',') fieldEnds.push_back(at);
    }
    fieldEnds.push_back(content.size());
    SCOPED_TRACE(text);

    // `last` may lie up to two columns past the final field, to cover short rows. `key` is drawn
    // from -1 to `last` and `mark` from 0 to `last` + 1, so a mark beyond the scanned range occurs
    // too.
    const std::size_t last = random() % (fieldEnds.size() + 2);
    const std::ptrdiff_t key = static_cast<std::ptrdiff_t>(random() % (last + 2)) - 1;
    const std::size_t mark = random() % (last + 2);
    const RowScan scan = ScanRow(text.data(), text.data() + text.size(), key, mark, last);
    const auto offset = [&](const char* at) { return static_cast<std::size_t>(at - text.data()); };
    // In a row with too few fields the scan stops at the end of the line, which is the final entry
    // of fieldEnds.
    EXPECT_EQ(offset(scan.lastEnd), fieldEnds[std::min(last, fieldEnds.size() - 1)]);
    if (key >= 0 && static_cast<std::size_t>(key) < fieldEnds.size()) {
      EXPECT_EQ(offset(scan.keyEnd), fieldEnds[static_cast<std::size_t>(key)]);
    }
    if (mark == 0) {
      EXPECT_EQ(scan.markStart, text.data());
    } else if (mark <= last && mark < fieldEnds.size()) {
      EXPECT_EQ(offset(scan.markStart), fieldEnds[mark - 1] + 1);
    } else {
      // A null markStart tells that the marked field was not reached, either because the row is
      // too short or because `mark` is greater than `last`.
      EXPECT_EQ(scan.markStart, nullptr);
    }

    // FieldEnd and FieldSpan take a line without its line end.
    const std::size_t column = random() % fieldEnds.size();
    EXPECT_EQ(static_cast<std::size_t>(FieldEnd(content, column) - content.data()),
              fieldEnds[column]);
    // The same when the bytes after the line, to the text's end, may be read
    // and hold commas: the line here is a random start of the text.
    const std::string_view prefix(text.data(), random() % (text.size() + 1));
    const std::size_t commas =
        static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), ','));
    const std::size_t prefixColumn = random() % (commas + 1);
    std::size_t prefixEnd = prefix.size();
    // `seen` counts only commas, as the right side of && runs only on one. For the last column no
    // comma matches, and prefixEnd keeps the prefix's size.
    for (std::size_t at = 0, seen = 0; at < prefix.size(); ++at) {
      if (prefix[at] == ',' && seen++ == prefixColumn) {
        prefixEnd = at;
        break;
      }
    }
    EXPECT_EQ(static_cast<std::size_t>(FieldEnd(prefix, prefixColumn, text.data() + text.size()) -
                                       prefix.data()),
              prefixEnd);
    // `first` never exceeds `column`, so the span's length below cannot wrap around.
    const std::size_t first = random() % (column + 1);
    const std::size_t start = first == 0 ? 0 : fieldEnds[first - 1] + 1;
    EXPECT_EQ(FieldSpan(content, first, column), content.substr(start, fieldEnds[column] - start));

    EXPECT_EQ(CountFields(content), fieldEnds.size());
    std::vector<std::string_view> split;
    // SplitFields hands over fields 0 to `column` and returns the remainder starting at the comma
    // after them, or an empty view when `column` is the last field.
    const std::string_view rest =
        SplitFields(content, column, [&split](std::string_view field) { split.push_back(field); });
    ASSERT_EQ(split.size(), column + 1);
    for (std::size_t i = 0; i <= column; ++i) {
      const std::size_t begin = i == 0 ? 0 : fieldEnds[i - 1] + 1;
      EXPECT_EQ(split[i], content.substr(begin, fieldEnds[i] - begin));
    }
    EXPECT_EQ(rest, content.substr(fieldEnds[column]));
  }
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
    EXPECT_THAT(Rows(table), ElementsAre("1,2", "3,4"));
  }
  std::string headerOnly = "R(a int, b int)\n";
  EXPECT_EQ(LoadBlock(headerOnly).getRowCount(), 0u);
}

// Each field is followed by a space, the last one included, and an empty line closes the dump. A
// default-constructed table prints the same headings with nothing under them.
TEST(TablePrint, DumpsNameAttributesAndRows) {
  std::string text = "T(a int, b text)\n1,x\n";
  std::ostringstream out;
  LoadBlock(text).print(out);
  EXPECT_EQ(out.str(), "Name of the table: T\nAttributes: \na int\nb text\nRows: \n1 x \n\n");
  std::ostringstream empty;
  Table().print(empty);
  EXPECT_EQ(empty.str(), "Name of the table: \nAttributes: \nRows: \n\n");
}

// Random inputs with CRLF and LF lines, runs of empty lines, rows of every
// field count and no final line end: reading them in any number of segments
// gives the tables that loading block by block gives.
TEST(ReadInputLayout, SegmentsGiveTheTablesOfBlockByBlockLoading) {
  std::mt19937 random(7);
  const char* pieces[] = {"T(a int, b int)", "U(x text)", "1,2", "3", ",", "a,b,c", "", "", "\r"};
  for (int round = 0; round < 300; ++round) {
    std::string text = "q(T,U)\nignored\n";
    const int lines = static_cast<int>(random() % 40);
    for (int i = 0; i < lines; ++i) {
      // The divisor must match the number of pieces. The "\r" piece becomes an empty line before
      // "\n" but a one-byte row before "\r\n".
      text += pieces[random() % 9];
      if (i + 1 < lines || random() % 2) text += random() % 3 ? "\n" : "\r\n";
    }
    std::vector<Table> expected;
    LineReader reader(text);
    std::string_view line;
    // The query line and the line after it come before the tables and are skipped.
    reader.next(line);
    reader.next(line);
    for (;;) {
      // The copy looks ahead: `reader` moves only past empty lines, so a header found by the probe
      // is still unread when load needs it.
      LineReader probe = reader;
      while (probe.next(line) && line.empty()) reader = probe;
      if (reader.atEnd()) break;
      expected.emplace_back();
      expected.back().load(reader);
    }
    for (std::size_t segments = 1; segments <= 5; ++segments) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", segments " << segments);
      std::string_view query;
      std::vector<Table> tables;
      ReadInputLayout(text, query, tables, segments);
      EXPECT_EQ(query, "q(T,U)");
      ASSERT_EQ(tables.size(), expected.size());
      for (std::size_t t = 0; t < tables.size(); ++t) {
        EXPECT_EQ(tables[t].getName(), expected[t].getName());
        EXPECT_EQ(tables[t].getHeaderLine(), expected[t].getHeaderLine());
        EXPECT_EQ(tables[t].getRowCount(), expected[t].getRowCount());
        EXPECT_EQ(tables[t].getMinFieldCount(), expected[t].getMinFieldCount());
        EXPECT_EQ(tables[t].getRowsText(), expected[t].getRowsText());
        EXPECT_EQ(Rows(tables[t]), Rows(expected[t]));
      }
    }
  }
}

// The vector scan of 16 bytes at a time and the byte loop for the rest
// must agree wherever a line end or comma falls.
TEST(ForEachLine, CountsCommasOfEveryLineWhereverItFalls) {
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 90);
    // The index stays within the five characters, so the literal's terminating null is never
    // picked.
    for (int i = 0; i < length; ++i) text += "ab,\n\r"[random() % 5];
    Strings lines;
    std::vector<std::size_t> commas;
    ForEachLine(text, [&](std::string_view line, const char*, std::size_t count) {
      lines.push_back(line);
      commas.push_back(count);
    });
    Strings expected;
    LineReader reader(text);
    std::string_view line;
    while (reader.next(line)) expected.push_back(line);
    ASSERT_EQ(lines, expected) << round;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // A line has one field more than it has commas; an empty line counts as one field and so
      // must report zero commas.
      EXPECT_EQ(commas[i], CountFields(lines[i]) - 1) << round;
    }
  }
}

}  // namespace
