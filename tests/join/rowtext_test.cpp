// Result rows as the workers' blocks carry them to the output: rows that
// fill many blocks, rows longer than a block, and rows that fill a room as
// it grows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "joinedrows.h"
#include "reference.h"

namespace {

using Strings = std::vector<std::string>;

TEST(OutputBlock, ResultLargerThanOneBlockArrivesWhole) {
  std::string text = "A(a text)\n";
  for (int i = 0; i < 300; ++i) text += "left-row-" + std::to_string(i) + "\n";
  text += "\nB(b text)\n";
  for (int i = 0; i < 300; ++i) text += "right-row-" + std::to_string(i) + "\n";
  Tables tables(text);
  Strings rows = RunJoin(tables.plan({"A", "B"}));
  ASSERT_EQ(rows.size(), 90000u);
  EXPECT_EQ(rows[0], "left-row-0,right-row-0");
  EXPECT_EQ(rows[12345], "left-row-41,right-row-45");
  EXPECT_EQ(rows.back(), "left-row-299,right-row-299");
}

// Rows of megabytes, at the first level, in the middle and at the last,
// are written across blocks rather than held whole, and come out as the
// nested loops give them, byte for byte, whatever the worker count.
TEST(OutputBlock, RowsLongerThanABlockGiveTheNestedLoopRows) {
  const std::string wide(3 << 20, 'w');
  std::string text = "A(id text, k text)\n";
  for (int i = 0; i < 6; ++i) {
    if (i % 2 == 0) {
      text.append(wide);
    } else {
      text.append("a").append(std::to_string(i));
    }
    text.append(",k").append(std::to_string(i % 3)).append("\n");
  }
  text += "\nB(k text, m text, x text)\nk0,m0,short\nk1,m1," + wide + "\nk0,m1,x\n";
  text += "\nC(m text, v text)\nm1," + wide + "\nm0,v\nm1,tail\n";
  Tables tables(text);
  for (const std::vector<std::string_view>& names :
       {std::vector<std::string_view>{"A", "B", "C"}, {"A", "B"}, {"A"}}) {
    const JoinPlan plan = tables.plan(names);
    const Strings expected = NestedLoopRows(plan);
    ASSERT_FALSE(expected.empty());
    for (std::size_t workers : {1, 2, 4}) {
      EXPECT_TRUE(RunJoin(plan, workers) == expected) << workers << " workers, " << names.size();
    }
  }
}

// Rows of a few hundred bytes to a few kilobytes, megabytes of them from
// one first-table row, fill a worker's room as it grows and then block
// after block: every row comes out whole and in order, whatever the worker
// count.
TEST(OutputBlock, RowsFillingRoomsAsTheyGrowGiveTheNestedLoopRows) {
  std::string text = "A(id text, k text)\na,k\nb,j\n\nB(k text, v text)\n";
  for (std::size_t i = 0; i < 3000; ++i) {
    const std::size_t width = 200 + (i * 7919) % 2900;
    text += (i % 5 == 4 ? "j," : "k,") + std::string(width, static_cast<char>('a' + i % 26)) +
            std::to_string(i) + "\n";
  }
  Tables tables(text);
  const JoinPlan plan = tables.plan({"A", "B"});
  const Strings expected = NestedLoopRows(plan);
  ASSERT_EQ(expected.size(), 3000u);
  for (std::size_t workers : {1, 2, 4}) {
    EXPECT_TRUE(RunJoin(plan, workers) == expected) << workers << " workers";
  }
}

}  // namespace
