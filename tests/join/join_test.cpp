#include "join.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "joinedrows.h"
#include "reference.h"

namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

const char kEnrolment[] =
    "Enrol(student text, course text, term text)\n"
    "ann,db,fall\nbob,db,spring\ncid,os,fall\ndan,ai,fall\n\n"
    "Offer(course text, term text, room text)\n"
    "db,fall,r1\ndb,spring,r2\nos,fall,r3\ndb,fall,r4\n\n"
    "Shift(slot text, hours int)\nam,4\npm,3\n";

TEST(ChainedJoin, WorkedExampleGivesEightRowsInDepthFirstOrder) {
  Tables tables(kEnrolment);
  JoinPlan plan = tables.plan({"Enrol", "Offer", "Shift"});
  EXPECT_THAT(plan.linkColumns, ElementsAre(1, -1));
  EXPECT_EQ(ResultHeader(plan),
            "result(student text, course text, term text, room text, slot text, hours int)");
  EXPECT_THAT(RunJoin(plan),
              ElementsAre("ann,db,fall,r1,am,4", "ann,db,fall,r1,pm,3", "ann,db,fall,r4,am,4",
                          "ann,db,fall,r4,pm,3", "bob,db,spring,r2,am,4", "bob,db,spring,r2,pm,3",
                          "cid,os,fall,r3,am,4", "cid,os,fall,r3,pm,3"));
}

// Duplicate right key (k1 twice), unmatched left row (k9), unmatched right
// row (k7), then a cross product with C.
TEST(ChainedJoin, DuplicatesUnmatchedRowsAndCrossProduct) {
  Tables tables(
      "A(id int, k text)\n1,k1\n2,k9\n3,k2\n\n"
      "B(k text, v text)\nk1,x\nk7,y\nk2,z\nk1,w\n\n"
      "C(c text)\np\nq\n");
  JoinPlan plan = tables.plan({"A", "B", "C"});
  EXPECT_EQ(ResultHeader(plan), "result(id int, k text, v text, c text)");
  EXPECT_THAT(RunJoin(plan),
              ElementsAre("1,k1,x,p", "1,k1,x,q", "1,k1,w,p", "1,k1,w,q", "3,k2,z,p", "3,k2,z,q"));
}

TEST(ChainedJoin, FieldsCompareByteForByte) {
  Tables tables("A(a text, k text)\n1,7\n2,07\n3,x \n4,X\n\nB(k text, v text)\n7,s\nx,t\n");
  EXPECT_THAT(RunJoin(tables.plan({"A", "B"})), ElementsAre("1,7,s"));
}

TEST(ChainedJoin, FirstTableKeepsSurplusFieldsLaterTablesDropThem) {
  Tables tables("A(a text, k text)\n1,k,extra\n\nB(k text, v text)\nk,v,dropped\n");
  EXPECT_THAT(RunJoin(tables.plan({"A", "B"})), ElementsAre("1,k,extra,v"));
}

TEST(ChainedJoin, SameTableTwicePairsRowsWithEqualRows) {
  Tables tables("R(a text, b text)\n1,x\n2,y\n1,x\n");
  JoinPlan plan = tables.plan({"R", "R"});
  EXPECT_EQ(ResultHeader(plan), "result(a text, b text)");
  EXPECT_THAT(RunJoin(plan), ElementsAre("1,x", "1,x", "2,y", "1,x", "1,x"));
}

TEST(ChainedJoin, SingleTableGivesItsRows) {
  Tables tables("R(a text, b text)\n1,x\n2,y,z\n");
  JoinPlan plan = tables.plan({"R"});
  EXPECT_EQ(ResultHeader(plan), "result(a text, b text)");
  EXPECT_THAT(RunJoin(plan), ElementsAre("1,x", "2,y,z"));
}

TEST(ChainedJoin, EmptyTablesGiveNoRows) {
  Tables tables("A(a text, k text)\n\nB(k text, v text)\nk,v\n\nC(k text, w text)\n");
  EXPECT_THAT(RunJoin(tables.plan({"A", "B"})), ElementsAre());
  EXPECT_THAT(RunJoin(tables.plan({"B", "C"})), ElementsAre());
}

TEST(ChainedJoin, MatchesNestedLoopsOnRandomTables) {
  std::mt19937 random(20261216);
  int compared = 0;
  for (int round = 0; round < 400; ++round) {
    Tables tables(RandomTables(random, 4));
    const char* tableNames[] = {"T0", "T1", "T2", "T3"};
    std::vector<std::string_view> names;
    const int length = 2 + static_cast<int>(random() % 3);
    for (int i = 0; i < length; ++i) names.push_back(tableNames[random() % 4]);
    JoinPlan plan = tables.plan(names);
    if (ErrorOf([&] { CheckJoinLimits(plan); }) != "no error") continue;
    ASSERT_EQ(RunJoin(plan), NestedLoopRows(plan)) << "round " << round;
    ++compared;
  }
  EXPECT_GT(compared, 100);
}

// A first table of many chunks, joined through an overlap of two, a cross
// product and a table that adds nothing, with skewed keys: every worker
// count gives the nested loops' rows in their order.
TEST(ChainedJoin, AnyWorkerCountGivesTheNestedLoopRowsOverManyChunks) {
  std::mt19937 random(99);
  std::string text = "A(id text, k1 text, k2 text)\n";
  auto number = [](std::uint64_t value) { return std::to_string(value); };
  for (int i = 0; i < 6000; ++i) {
    text.append("a").append(number(i)).append(",k").append(number(random() % 40)).append(",");
    text.append(number(random() % 3 == 0 ? 0 : random() % 30)).append("\n");
  }
  text += "\nB(k1 text, k2 text, v text)\n";
  for (int i = 0; i < 300; ++i) {
    text.append("k").append(number(random() % 40)).append(",").append(number(random() % 30));
    text.append(",v").append(number(i)).append("\n");
  }
  text += "\nC(c text)\nx\ny\n\nD(c text)\nx\nx\n";
  Tables tables(text);
  for (const std::vector<std::string_view>& names :
       {std::vector<std::string_view>{"A", "B", "C", "D"}, {"A", "B"}, {"A"}}) {
    JoinPlan plan = tables.plan(names);
    const Strings expected = NestedLoopRows(plan);
    ASSERT_GT(expected.size(), 1000u);
    for (std::size_t workers : {1, 2, 4}) {
      EXPECT_EQ(RunJoin(plan, workers), expected) << workers << " workers, " << names.size();
    }
  }
}

// Tables too large for the cache are looked up with reads ahead of the
// lookups: a chain through three of them, with skewed keys and misses,
// gives the nested loops' rows whatever the worker count. On 4 workers the
// two larger tables are indexed at once, each by 2 workers, while the
// third waits for a worker; on 8, each by 3 and the third by one more.
TEST(ChainedJoin, LargeTablesGiveTheNestedLoopRows) {
  std::mt19937 random(7);
  auto key = [&random] {
    return std::to_string(random() % 64 == 0 ? random() % 8 : random() % 60000);
  };
  std::string text = "A(id text, k text)\n";
  for (int i = 0; i < 600; ++i) text.append("a").append(std::to_string(i) + "," + key() + "\n");
  for (const auto& [name, rows] : {std::pair{"B(k text, m text)", 70000},
                                   {"C(m text, n text)", 70000},
                                   {"D(n text, v text)", 40000}}) {
    text.append("\n").append(name).append("\n");
    for (int i = 0; i < rows; ++i) text.append(key() + "," + key() + "\n");
  }
  Tables tables(text);
  const JoinPlan plan = tables.plan({"A", "B", "C", "D"});
  const Strings expected = NestedLoopRows(plan);
  ASSERT_GT(expected.size(), 300u);
  for (std::size_t workers : {1, 2, 4, 8}) {
    EXPECT_EQ(RunJoin(plan, workers), expected) << workers << " workers";
  }
}

// A chain that begins with a table of one row, or of a few, and fans out
// at every level gives the nested loops' rows whatever the worker count:
// the order a hierarchy's join must keep however its work is shared. The
// work is cut at the second level, or, when that has too few rows, at the
// third.
TEST(ChainedJoin, AFirstTableOfFewRowsGivesTheNestedLoopRows) {
  auto number = [](int value) { return std::to_string(value); };
  for (const int firstRows : {1, 3}) {
    for (const int middleRows : {300, 12}) {
      std::string text = "R(r text, id text)\n";
      for (int i = 0; i < firstRows; ++i) {
        text.append("r").append(number(i)).append(",").append(number(i)).append("\n");
      }
      text += "\nC(id text, c text)\n";
      for (int i = 0; i < middleRows; ++i) {
        text.append(number(i % firstRows)).append(",c").append(number(i % 97)).append("\n");
      }
      text += "\nL(c text, v text)\n";
      for (int i = 0; i < 2000; ++i) {
        text.append("c").append(number(i % 97)).append(",v").append(number(i)).append("\n");
      }
      Tables tables(text);
      const JoinPlan plan = tables.plan({"R", "C", "L"});
      const Strings expected = NestedLoopRows(plan);
      ASSERT_GT(expected.size(), 200u);
      for (std::size_t workers : {1, 2, 4}) {
        EXPECT_EQ(RunJoin(plan, workers), expected)
            << workers << " workers, " << firstRows << " first rows, " << middleRows;
      }
    }
  }
}

// A small last table, whose rows each key's result rows are written from
// once met, gives the nested loops' rows: for keys of one row, of as many
// as a key's rows are remembered for and of one more, with payloads too
// long to remember, keys too long to remember, keys without rows, and
// candidates of other keys, met again in every chunk and on every worker,
// and with either line end.
TEST(ChainedJoin, ASmallLastTableGivesTheNestedLoopRowsForKeysMetAgain) {
  const std::vector<std::pair<std::string, int>> keys = {
      {"a", 1}, {"bb", 8}, {"ccc", 9}, {"dddd", 2}, {"eeeeeeeee", 3}, {"f", 0}, {"gg", 7}};
  std::string text = "A(a text, k text)\n";
  for (int i = 0; i < 35000; ++i) {
    text.append(std::to_string(i)).append(",").append(keys[i % keys.size()].first).append("\n");
  }
  text += "\nB(k text, v text, w text)\n";
  for (const auto& [key, rows] : keys) {
    for (int row = 0; row < rows; ++row) {
      const std::size_t length = key == "dddd" ? 60 : key == "gg" ? 5 : 3;
      const std::string payload(length, static_cast<char>('p' + row));
      text.append(key).append(",").append(payload).append(",").append(payload).append("\n");
    }
  }
  Tables tables(text);
  const JoinPlan plan = tables.plan({"A", "B"});
  const Strings expected = NestedLoopRows(plan);
  ASSERT_EQ(expected.size(), 5000u * (1 + 8 + 9 + 2 + 3 + 7));
  for (std::size_t workers : {1, 2, 4}) EXPECT_EQ(RunJoin(plan, workers), expected) << workers;
  // The tails remembered end with the line end: those of "gg", 7 of 13
  // bytes with "\n", fit in a slot, and of 14 bytes with "\r\n" do not.
  std::string crlf;
  for (const std::string& row : expected) crlf.append(row).append("\r\n");
  const std::string joined = JoinedText(plan, 2, "\r\n");
  const auto differ = std::mismatch(joined.begin(), joined.end(), crlf.begin(), crlf.end());
  EXPECT_TRUE(differ.first == joined.end() && differ.second == crlf.end())
      << "first differs at byte " << differ.first - joined.begin() << " of " << joined.size();
}

// Chains in which most partial rows die a level or two on, past a cross
// product or a key that every row shares, with a few that survive: once
// the dead outnumber the input, the walk goes on with the chain cut down to
// the rows that lead somewhere, halfway through its batches, and still
// gives the nested loops' rows whatever the worker count.
TEST(ChainedJoin, ChainsWhosePartialRowsMostlyDieGiveTheNestedLoopRows) {
  auto number = [](int value) { return std::to_string(value); };
  std::string text = "A(a text, x text)\n";
  for (int i = 0; i < 400; ++i) text.append("a").append(number(i)).append(",s\n");
  text += "\nB(b text, k text)\n";  // No column of A: a cross product.
  for (int i = 0; i < 400; ++i) {
    text.append("b").append(number(i)).append(",k").append(number(i % 50)).append("\n");
  }
  text += "\nS(x text, k text)\n";  // All of A's rows share the key "s".
  for (int i = 0; i < 400; ++i) text.append("s,k").append(number(i % 50)).append("\n");
  text += "\nC(k text, m text)\n";  // Three of the fifty keys, some twice.
  for (int i = 0; i < 40; ++i) {
    text.append("k").append(number(i % 3)).append(",m").append(number(i % 7)).append("\n");
  }
  // More rows of "m1" than the walk remembers the tails of.
  text += "\nD(m text, v text)\nm1,one\nm5,five\nm1,uno\n";
  for (int i = 0; i < 9; ++i) text.append("m1,").append(number(i)).append("\n");
  Tables tables(text);
  for (const std::vector<std::string_view>& names :
       {std::vector<std::string_view>{"A", "B", "C", "D"}, {"A", "S", "C", "D"}, {"A", "B", "C"}}) {
    const JoinPlan plan = tables.plan(names);
    const Strings expected = NestedLoopRows(plan);
    ASSERT_GT(expected.size(), 1000u);
    for (std::size_t workers : {1, 2, 4}) {
      EXPECT_TRUE(RunJoin(plan, workers) == expected) << workers << " workers, " << names[1];
    }
  }
}

// A write that fails while several workers produce rows ends the join with
// that failure, and no block is written after it.
TEST(ChainedJoin, AFailedWriteEndsAParallelJoin) {
  std::string text = "A(a text)\n";
  for (int i = 0; i < 20000; ++i) text.append("left-").append(std::to_string(i)).append("\n");
  text += "\nB(b text)\n";
  for (int i = 0; i < 200; ++i) text.append("right-").append(std::to_string(i)).append("\n");
  Tables tables(text);
  JoinPlan plan = tables.plan({"A", "B"});
  for (std::size_t workers : {2, 4}) {
    ChainedJoin join(plan, workers);
    int blocks = 0;
    try {
      join.writeRows("\n", [&blocks](std::string_view) {
        if (++blocks == 5) throw RunError(kExitWrite, "disk full");
        EXPECT_LT(blocks, 5);
      });
      ADD_FAILURE() << "the failed write was not reported";
    } catch (const RunError& error) {
      EXPECT_EQ(error.exitCode(), kExitWrite);
    }
    EXPECT_EQ(blocks, 5);
  }
}

}  // namespace
