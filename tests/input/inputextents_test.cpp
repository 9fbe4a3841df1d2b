#include "inputextents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fields.h"
#include "inputfile.h"
#include "inputlayout.h"
#include "linereader.h"
#include "platform.h"

namespace {

// Table blocks of random shape: runs of empty lines (some "\r"), headers
// of 1 to 3 attributes, rows of 1 to 4 fields, some "\r\n" line ends, some
// long lines, and sometimes no line end at the end.
std::string RandomInput(std::mt19937& random) {
  std::string text = "result(T)\nignored\n";
  const auto pick = [&random](unsigned count) { return random() % count; };
  const std::size_t blocks = 1 + pick(6);
  for (std::size_t block = 0; block < blocks; ++block) {
    for (std::size_t blank = pick(3); blank > 0; --blank) text.append(pick(2) ? "\n" : "\r\n");
    text.append("T").append(std::to_string(block)).append("(a text");
    for (std::size_t more = pick(3); more > 0; --more) text.append(", b text");
    text.append(")\n");
    for (std::size_t row = pick(40); row > 0; --row) {
      text.append(pick(50) == 0 ? std::string(300 + pick(500), 'x') : std::to_string(pick(1000)));
      for (std::size_t field = pick(4); field > 0; --field) text.append(",").append("y");
      text.append(pick(5) == 0 ? "\r\n" : "\n");
    }
  }
  if (pick(3) == 0 && text.back() == '\n') text.pop_back();
  return text;
}

// The line of the first row of `table` with fewer fields than it has
// attributes, 0 when none has.
std::size_t ShortRowLine(const Table& table) {
  LineReader rows(table.getRowsText());
  std::string_view row;
  for (std::size_t line = table.getHeaderLine() + 1; rows.next(row); ++line) {
    if (CountFields(row) < table.getAttributeCount()) return line;
  }
  return 0;
}

// Checks `extents`, scanned from `text`, against the tables read from it in
// memory, and that every mark stands at the start of the row it names.
void ExpectSameTables(const std::string& text, const InputExtents& extents) {
  std::string_view query;
  std::vector<Table> tables;
  ReadInputLayout(text, query, tables, 1);
  EXPECT_EQ(extents.queryLine, query);
  ASSERT_EQ(extents.tables.size(), tables.size());
  for (std::size_t t = 0; t < tables.size(); ++t) {
    SCOPED_TRACE("table " + std::to_string(t));
    const TableExtent& extent = extents.tables[t];
    const Table& table = tables[t];
    EXPECT_EQ(extent.headerLine, table.getHeaderLine());
    EXPECT_EQ(extent.rows, table.getRowCount());
    const std::string_view rows = table.getRowsText();
    EXPECT_EQ(extent.rowsBegin, static_cast<std::size_t>(rows.data() - text.data()));
    EXPECT_EQ(extent.rowsEnd, extent.rowsBegin + rows.size());
    EXPECT_EQ(extent.shortRow.line, ShortRowLine(table));
    EXPECT_EQ(extent.shortRow.line, table.getShortRow().line);
    EXPECT_EQ(extent.shortRow.fields, table.getShortRow().fields);
    ASSERT_FALSE(extent.marks.empty());
    EXPECT_EQ(extent.marks.front().offset, extent.rowsBegin);
    EXPECT_LE(extent.marks.size(), kMaxRowMarks);
    std::size_t rowsBefore = 0;  // Line ends from rowsBegin to the mark checked last.
    for (std::size_t m = 1; m < extent.marks.size(); ++m) {
      const RowMark& mark = extent.marks[m];
      const RowMark& before = extent.marks[m - 1];
      ASSERT_GT(mark.offset, before.offset);
      ASSERT_LT(mark.offset, extent.rowsEnd);
      EXPECT_EQ(text[mark.offset - 1], '\n');
      rowsBefore +=
          static_cast<std::size_t>(std::count(text.begin() + static_cast<long>(before.offset),
                                              text.begin() + static_cast<long>(mark.offset), '\n'));
      EXPECT_EQ(rowsBefore, mark.row);
    }
  }
}

void ExpectScannedAsInMemory(const std::string& text, std::size_t window, std::size_t segments) {
  SCOPED_TRACE("window " + std::to_string(window) + ", segments " + std::to_string(segments));
  const InputFile written(text);
  const int file = OpenForReading(written.path().c_str());
  InputExtents extents;
  EXPECT_TRUE(ScanInputExtents(file, extents, window, segments));
  CloseFile(file);
  ExpectSameTables(text, extents);
}

// Windows and segments cut the file anywhere between lines, through long
// lines and blocks, and the tables stay those of the text in memory.
TEST(ScanInputExtents, FindsTheTablesOfTheTextWhereverItIsCut) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    const std::string text = RandomInput(random);
    SCOPED_TRACE(text);
    for (const auto& [window, segments] :
         std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {16, 3}, {64, 2}, {1 << 20, 4}}) {
      ExpectScannedAsInMemory(text, window, segments);
      if (HasFailure()) return;
    }
  }
}

// Rows megabytes long get marks about a megabyte apart, no more than the
// most allowed, each at the row it names.
TEST(ScanInputExtents, MarksLargeTablesAtRowStarts) {
  std::string text = "result(T)\n\nT(a text, b text)\n";
  const std::string row(1000, 'r');
  for (int i = 0; i < 70000; ++i) text.append(row).append(i % 3 == 0 ? ",x\r\n" : ",x\n");
  text.append("\nU(a text)\n1\n");
  // Marks come from rows within a segment, and from rows that start one.
  for (const std::size_t segments : {1, 3}) {
    ExpectScannedAsInMemory(text, 8 << 20, segments);
    ExpectScannedAsInMemory(text, 1 << 20, segments);
  }
  const InputFile written(text);
  const int file = OpenForReading(written.path().c_str());
  InputExtents extents;
  ASSERT_TRUE(ScanInputExtents(file, extents, 1 << 16, 2));
  CloseFile(file);
  EXPECT_GT(extents.tables[0].marks.size(), 30u);  // About 70 MB / 2 MB after thinning.
}

}  // namespace
