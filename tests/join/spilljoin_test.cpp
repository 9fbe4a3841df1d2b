#include "spilljoin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "heldlevels.h"
#include "inputfile.h"
#include "join.h"
#include "linereader.h"
#include "platform.h"
#include "reference.h"

namespace {

using Strings = std::vector<std::string>;

// The rows that SpillJoin gives for `text`, held in a file, within `budget`
// on `workers` workers.
Strings SpilledRows(const std::string& text, std::uint64_t budget, std::size_t workers) {
  const InputFile held(text);
  const int file = OpenForReading(held.path().c_str());
  PlannedExtents input;
  EXPECT_TRUE(ScanAndPlan(file, input));
  std::string out;
  SpillJoin join(input, file, budget, workers);
  join.writeRows("\n", [&out](std::string_view rows) { out.append(rows); });
  CloseFile(file);
  Strings rows;
  LineReader reader(out);
  std::string_view line;
  while (reader.next(line)) rows.emplace_back(line);
  return rows;
}

// The rows that the join in memory gives for `text`, on `workers` workers.
Strings JoinedInMemory(const std::string& text, std::size_t workers) {
  const Input input(text);
  std::string held;
  ChainedJoin(input.plan(), workers).writeRows("\n", [&held](std::string_view rows) {
    held.append(rows);
  });
  Strings rows;
  LineReader reader(held);
  for (std::string_view line; reader.next(line);) rows.emplace_back(line);
  return rows;
}

// Random chains of every shape, joined whole in memory and cut into as many
// parts as the smallest budget allows, with none, some or all of the last
// levels held for the walk: the nested loops' rows either way.
TEST(SpillJoin, MatchesNestedLoopsOnRandomTablesWhateverTheBudget) {
  std::mt19937 random(5);
  for (int round = 0; round < 150; ++round) {
    const int count = 1 + static_cast<int>(random() % 5);
    std::string query = "result(";
    for (int t = 0; t < count; ++t) {
      if (t > 0) query.push_back(',');
      query.push_back('T');
      query.append(std::to_string(t));
    }
    const std::string text = query + ")\n\n" + RandomTables(random, count);
    if (ErrorOf([&text] { const Input probe(text); }) != "no error") continue;
    const Input input(text);
    const Strings expected = NestedLoopRows(input.plan());
    for (const std::uint64_t budget :
         {std::uint64_t{1}, std::uint64_t{1} << 10, std::uint64_t{1} << 20}) {
      for (const std::size_t workers : {1, 2, 4}) {
        ASSERT_EQ(SpilledRows(text, budget, workers), expected)
            << "round " << round << ", budget " << budget << ", " << workers << " workers";
      }
    }
  }
}

// Tables of many rows with skewed keys, misses and a cross product, cut
// into several parts per level, the first two over 1 MB, so that their
// rows are cut into parts by several workers at once, each taking a
// stretch: the rows of the join in memory.
TEST(SpillJoin, LargeTablesCutIntoPartsGiveTheRowsOfTheJoinInMemory) {
  std::mt19937 random(9);
  const std::string pad(60, 'p');
  std::string text = "result(A,B,C,D)\n\nA(a text, k text)\n";
  for (int r = 0; r < 20000; ++r) {
    text += pad + std::to_string(r) + "," +
            std::to_string(random() % 100 == 0 ? 7 : random() % 30000) + "\n";
  }
  text += "\nB(k text, m text, n text)\n";
  for (int r = 0; r < 30000; ++r) {
    text += std::to_string(random() % 25000) + ",m" + pad + std::to_string(r % 17) + "," +
            std::to_string(random() % 40000) + "\n";
  }
  text += "\nC(n text, v text)\n";
  for (int r = 0; r < 30000; ++r) {
    text += std::to_string(random() % 30000) + ",v" + std::to_string(r) + "\n";
  }
  text += "\nD(z text)\nz1\nz2\n";
  const Strings expected = JoinedInMemory(text, 2);
  ASSERT_GT(expected.size(), 10000u);
  for (const std::uint64_t budget : {std::uint64_t{2} << 20, std::uint64_t{64} << 20}) {
    for (const std::size_t workers : {1, 2, 4}) {
      EXPECT_EQ(SpilledRows(text, budget, workers), expected)
          << "budget " << budget << ", " << workers << " workers";
    }
  }
}

// A first table of many megabytes, cut into chunks at the marks the scan
// left in it, joined with a table cut into parts: the rows of the join in
// memory.
TEST(SpillJoin, AFirstTableOfManyMegabytesIsCutAtItsMarks) {
  std::mt19937 random(3);
  std::string text = "result(A,B)\n\nA(a text, k text)\n";
  const std::string pad(90, 'a');
  for (int r = 0; r < 250000; ++r) {
    text += pad + std::to_string(r) + "," + std::to_string(random() % 5000) + "\n";
  }
  text += "\nB(k text, v text)\n";
  for (int r = 0; r < 6000; ++r) {
    text += std::to_string(random() % 5000) + ",v" + std::to_string(r) + "\n";
  }
  const Strings expected = JoinedInMemory(text, 2);
  ASSERT_GT(expected.size(), 200000u);
  for (const std::size_t workers : {2, 4}) {
    EXPECT_TRUE(SpilledRows(text, std::uint64_t{1} << 20, workers) == expected)
        << workers << " workers";
  }
}

// A chain of `tables` tables of `rows` rows each, linked one to one, but
// for level `level`, which pairs every row of the level before with every
// row of its own, by a cross product or, when `shared`, by a key that
// every row shares; the last table meets `survivors` of the pairs' keys.
std::string DyingRows(int rows, int tables, int level, bool shared, int survivors) {
  std::string text = "result(";
  for (int t = 0; t < tables; ++t) text.append(t ? ",T" : "T").append(std::to_string(t));
  text.append(")\n\n");
  for (int t = 0; t < tables; ++t) {
    const std::string name = std::to_string(t);
    const std::string first = (t == level && !shared ? "d" : "c") + name;
    text.append("T" + name + "(" + first + " text, c" + std::to_string(t + 1) + " text)\n");
    for (int r = 0; r < rows; ++r) {
      const std::string n = std::to_string(r);
      if (t == tables - 1) {
        text.append(r < survivors ? n : "z" + n).append(",v\n");
      } else if (shared && t == level - 1) {
        text.append(n).append(",x\n");
      } else if (shared && t == level) {
        text.append("x,").append(n).append("\n");
      } else {
        text.append(n).append(",").append(n).append("\n");
      }
    }
    text.append("\n");
  }
  return text;
}

// Chains whose partial rows die a level or more on, past a cross product
// or a key that every row shares, some with a few that live: only the
// rows that lead to a result row are joined, and the rows are the nested
// loops' whatever the budget and the workers.
TEST(SpillJoin, ChainsWhosePartialRowsDieGiveTheNestedLoopRows) {
  struct Shape {
    int tables, level;
    bool shared;
    int survivors;
  };
  for (const Shape& shape : {Shape{3, 1, false, 0}, Shape{3, 1, true, 0}, Shape{6, 3, false, 0},
                             Shape{6, 4, true, 0}, Shape{6, 2, false, 2}, Shape{6, 3, true, 50}}) {
    const std::string text =
        DyingRows(200, shape.tables, shape.level, shape.shared, shape.survivors);
    const Strings expected = NestedLoopRows(Input(text).plan());
    ASSERT_EQ(expected.size(), 200u * static_cast<std::size_t>(shape.survivors));
    for (const std::uint64_t budget :
         {std::uint64_t{1}, std::uint64_t{24} << 10, std::uint64_t{1} << 20}) {
      for (const std::size_t workers : {1, 2, 4}) {
        EXPECT_EQ(SpilledRows(text, budget, workers), expected)
            << shape.tables << " tables at " << shape.level << ", budget " << budget << ", "
            << workers << " workers";
      }
    }
  }
}

// Rows megabytes long, at the first level, in the middle and at the last,
// in payloads, keys and a cross product, are held as stand-ins and written
// out across blocks: the rows of the join in memory, byte for byte,
// whether the tables are held whole or cut into parts, on any number of
// workers.
TEST(SpillJoin, RowsLongerThanCanBeHeldGiveTheRowsOfTheJoinInMemory) {
  const std::string wide(3 << 20, 'w');
  std::string tables = "A(id text, k text)\n";
  for (int i = 0; i < 6; ++i) {
    if (i % 2 == 0) {
      tables.append(wide);
    } else {
      tables.append("a").append(std::to_string(i));
    }
    tables.append(",k").append(std::to_string(i % 3)).append(i == 4 ? "\r\n" : "\n");
  }
  tables += "\nB(k text, m text, x text)\nk0,m0,short\nk1,m1," + wide + "," + wide + "\nk0,m1,x\n";
  tables += "\nC(m text, v text)\nm1," + wide + "\nm0,v\n" + wide + ",v\nm1,tail\n";
  tables += "\nD(d text)\nd," + wide + "\n\nE(e text)\n" + wide + "\n";
  for (const std::string query :
       {"result(A,B,C,D)", "result(A,B,C)", "result(A,B)", "result(A)", "result(C,E)"}) {
    const std::string text = query + "\n\n" + tables;
    const Strings expected = JoinedInMemory(text, 2);
    ASSERT_FALSE(expected.empty()) << query;
    for (const std::uint64_t budget : {std::uint64_t{1}, std::uint64_t{64} << 20}) {
      for (const std::size_t workers : {1, 2, 4}) {
        EXPECT_TRUE(SpilledRows(text, budget, workers) == expected)
            << query << ", budget " << budget << ", " << workers << " workers";
      }
    }
  }
}

// Where a level's pairs outnumber twice the rows of the tables by more
// than a million, the level is joined again with only the rows that lead
// to a result row: the rows are still those of the join in memory.
TEST(SpillJoin, ALevelThatBuildsTooManyPartialRowsIsJoinedAgain) {
  for (const int survivors : {0, 2}) {
    const std::string text = DyingRows(1100, 4, 2, false, survivors);
    const Strings expected = JoinedInMemory(text, 2);
    ASSERT_EQ(expected.size(), 1100u * static_cast<std::size_t>(survivors));
    for (const std::size_t workers : {1, 2, 4}) {
      EXPECT_EQ(SpilledRows(text, std::uint64_t{1} << 20, workers), expected)
          << survivors << " survive, " << workers << " workers";
    }
  }
}

// The last levels are held for the walk as long as their rows, with what
// holding each row costs, fit half the budget together; the first table
// never is.
TEST(SpillJoin, HoldsTheLastLevelsThatFitHalfTheBudgetTogether) {
  std::string text = "result(A,B,C)\n\nA(a text, k text)\na,k\n\nB(k text, m text)\n";
  for (int r = 0; r < 1000; ++r) text.append("k,m").append(std::to_string(r % 10)).append("\n");
  text += "\nC(m text, v text)\n";
  for (int r = 0; r < 10; ++r) text.append("m").append(std::to_string(r)).append(",v\n");
  const InputFile held(text);
  const int file = OpenForReading(held.path().c_str());
  PlannedExtents input;
  ASSERT_TRUE(ScanAndPlan(file, input));
  CloseFile(file);
  const std::uint64_t c = input.extentOf(2).rowsEnd - input.extentOf(2).rowsBegin + 10 * 42;
  const std::uint64_t b = input.extentOf(1).rowsEnd - input.extentOf(1).rowsBegin + 1000 * 42;
  struct Case {
    std::uint64_t budget;
    std::size_t first;
  };
  for (const Case& held : {Case{1, 3}, Case{2 * c - 2, 3}, Case{2 * c, 2}, Case{2 * (b + c) - 2, 2},
                           Case{2 * (b + c), 1}, Case{std::uint64_t{1} << 30, 1}}) {
    EXPECT_EQ(HeldLevels::FirstHeld(input, held.budget), held.first) << held.budget;
  }
}

// A worker is added for each 64 MB of memory, up to the processors there
// are; each one beyond the first takes its threads' own needs out of the
// budget for rows.
TEST(SpillJoin, SharesItsMemoryBetweenWorkersAndRows) {
  constexpr std::uint64_t kMegabyte = 1 << 20;
  struct Case {
    std::uint64_t memory;
    std::size_t processors;
    std::size_t workers;
  };
  for (const Case& c :
       {Case{1, 4, 1}, Case{100 * kMegabyte, 4, 1}, Case{128 * kMegabyte, 4, 2},
        Case{1024 * kMegabyte, 2, 2}, Case{1024 * kMegabyte, 8, 8}, Case{1024 * kMegabyte, 0, 1}}) {
    const SpillShare share = ShareSpillMemory(c.memory, c.processors);
    EXPECT_EQ(share.workers, c.workers) << c.memory << " bytes, " << c.processors;
    EXPECT_EQ(share.budget, c.memory - (c.workers - 1) * 16 * kMegabyte) << c.memory;
  }
}

// A chain of a thousand levels, held whole or cut into parts at every
// level: the rows of the join in memory, each built from a thousand
// levels' payloads.
TEST(SpillJoin, LongChainsGiveTheRowsOfTheJoinInMemory) {
  std::string text = "result(L";
  for (int level = 1; level < 1000; ++level) text.append(level % 2 == 1 ? ",R" : ",L");
  text.append(")\n\nL(k text, j text)\n");
  for (int r = 0; r < 40; ++r) {
    text.append(std::to_string(r)).append(",j").append(std::to_string(r * 3 % 40)).append("\n");
  }
  text += "\nR(j text, k text)\n";
  for (int r = 0; r < 40; ++r) {
    text.append("j").append(std::to_string(r)).append(",").append(std::to_string(r * 7 % 40));
    text.append("\n");
  }
  const Strings expected = JoinedInMemory(text, 1);
  ASSERT_EQ(expected.size(), 40u);
  for (const std::uint64_t budget : {std::uint64_t{1}, std::uint64_t{1} << 20}) {
    for (const std::size_t workers : {1, 2}) {
      EXPECT_EQ(SpilledRows(text, budget, workers), expected)
          << "budget " << budget << ", " << workers << " workers";
    }
  }
}

}  // namespace
