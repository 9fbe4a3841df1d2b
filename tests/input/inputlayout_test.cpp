/*
 * Builds random texts from a few line pieces and reads each twice: once by a single LineReader
 * that hands block after block to LoadTableBlock, once by ReadInputLayout with one to five
 * segments. The first reading is the reference, and both must agree on every table's header,
 * counts, short row and rows.
 */
#include "inputlayout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "linereader.h"
#include "tableblock.h"

namespace {

// Random inputs with CRLF and LF lines, runs of empty lines, rows of every
// field count and no final line end: reading them in any number of segments
// gives the tables that loading block by block gives.
TEST(ReadInputLayout, SegmentsGiveTheTablesOfBlockByBlockLoading) {
  std::mt19937 random(7);
  // Pieces are drawn without regard to order, so a block may open with "1,2" instead of a header.
  const char* pieces[] = {"T(a int, b int)", "U(x text)", "1,2", "3", ",", "a,b,c", "", "", "\r"};
  for (int round = 0; round < 300; ++round) {
    std::string text = "q(T,U)\nignored\n";
    const int lines = static_cast<int>(random() % 40);
    for (int i = 0; i < lines; ++i) {
      text += pieces[random() % 9];
      if (i + 1 < lines || random() % 2) text += random() % 3 ? "\n" : "\r\n";
    }
    std::vector<Table> expected;
    LineReader reader(text);
    std::string_view line;
    // Passes the query line and the ignored one, which ReadInputLayout gets as part of its text.
    reader.next(line);
    reader.next(line);
    for (;;) {
      // The copy looks one line ahead; reader follows only past empty lines, so it stops before
      // the block's first line.
      LineReader probe = reader;
      while (probe.next(line) && line.empty()) reader = probe;
      if (reader.atEnd()) break;
      expected.push_back(LoadTableBlock(reader));
    }
    for (std::size_t segments = 1; segments <= 5; ++segments) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", segments " << segments);
      std::string_view query;
      std::vector<Table> tables;
      ReadInputLayout(text, query, tables, segments);
      EXPECT_EQ(query, "q(T,U)");
      // Must stop on a mismatch, since the loop indexes both vectors.
      ASSERT_EQ(tables.size(), expected.size());
      for (std::size_t t = 0; t < tables.size(); ++t) {
        EXPECT_EQ(tables[t].getName(), expected[t].getName());
        EXPECT_EQ(tables[t].getHeaderLine(), expected[t].getHeaderLine());
        EXPECT_EQ(tables[t].getRowCount(), expected[t].getRowCount());
        EXPECT_EQ(tables[t].getShortRow().line, expected[t].getShortRow().line);
        EXPECT_EQ(tables[t].getShortRow().fields, expected[t].getShortRow().fields);
        EXPECT_EQ(tables[t].getRowsText(), expected[t].getRowsText());
        EXPECT_EQ(RowsOf(tables[t]), RowsOf(expected[t]));
      }
    }
  }
}

}  // namespace
