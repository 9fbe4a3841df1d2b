#include "liverows.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "inputfile.h"
#include "platform.h"
#include "reference.h"

namespace {

// Whether row `row` of level `level` leads on to a result row, by nested
// loops over the rows' fields: whether some row of the next level meets
// it and leads on itself.
bool LeadsOn(const JoinPlan& plan, const std::vector<SplitRows>& tables, std::size_t level,
             std::size_t row, std::vector<std::vector<int>>& known) {
  if (level + 1 == plan.tables.size()) return true;
  int& answer = known[level][row];
  if (answer >= 0) return answer == 1;
  const std::vector<std::string_view>& left = tables[level].fields[row];
  const std::ptrdiff_t link = plan.linkColumns[level];
  const std::size_t base = left.size() - static_cast<std::size_t>(link + 1);
  answer = 0;
  for (std::size_t next = 0; next < tables[level + 1].fields.size() && answer == 0; ++next) {
    const std::vector<std::string_view>& right = tables[level + 1].fields[next];
    bool match = true;
    for (std::ptrdiff_t i = 0; match && i <= link; ++i) {
      match = right[static_cast<std::size_t>(i)] == left[base + static_cast<std::size_t>(i)];
    }
    if (match && LeadsOn(plan, tables, level + 1, next, known)) answer = 1;
  }
  return answer == 1;
}

// Checks every row of every level after the first of `text` against the
// nested loops, with LiveRows holding at most `budget` bytes of keys.
void ExpectLiveAsNestedLoops(const std::string& text, std::uint64_t budget) {
  const Input input(text);
  const JoinPlan& plan = input.plan();
  std::vector<SplitRows> tables;
  for (const Table* table : plan.tables) tables.emplace_back(*table);
  std::vector<std::vector<int>> known;
  for (const SplitRows& table : tables) known.emplace_back(table.fields.size(), -1);

  const InputFile held(text);
  const int file = OpenForReading(held.path().c_str());
  PlannedExtents extents;
  ASSERT_TRUE(ScanAndPlan(file, extents));
  const LiveRows live(extents, file, KeyHasher(), budget);
  for (std::size_t level = 1; level < plan.tables.size(); ++level) {
    for (std::size_t row = 0; row < tables[level].fields.size(); ++row) {
      ASSERT_EQ(live.live(level, row), LeadsOn(plan, tables, level, row, known))
          << "level " << level << ", row " << row << ", budget " << budget;
    }
  }
  CloseFile(file);
}

// Random chains of every shape: overlaps of every width, repeated tables,
// cross products and tables without rows.
TEST(LiveRows, MarksTheRowsThatLeadToAResultRow) {
  std::mt19937 random(3);
  for (int round = 0; round < 300; ++round) {
    const int count = 2 + static_cast<int>(random() % 5);
    std::string query = "result(";
    for (int t = 0; t < count; ++t) {
      query.append(t > 0 ? ",T" : "T").append(std::to_string(random() % count));
    }
    const std::string text = query + ")\n\n" + RandomTables(random, count);
    if (ErrorOf([&text] { const Input probe(text); }) != "no error") continue;
    SCOPED_TRACE(text);
    ExpectLiveAsNestedLoops(text, 1 << 20);
    if (HasFailure()) return;
  }
}

// Keys too many for the budget are taken a range of hashes at a time: the
// rows of B that are live are those whose m is one of C's, however many
// passes it takes.
TEST(LiveRows, ManyKeysInSeveralPassesGiveTheSameRows) {
  std::mt19937 random(8);
  const auto key = [&random](const char* stem) {
    return std::string(stem).append(std::to_string(random() % 40000));
  };
  std::string text = "result(A,B,C)\n\nA(a text, k text)\n";
  for (int r = 0; r < 30000; ++r)
    text.append(std::to_string(r)).append(",").append(key("k") + "\n");
  std::vector<std::string> middle;
  text.append("\nB(k text, m text)\n");
  for (int r = 0; r < 30000; ++r) {
    middle.push_back(key("m"));
    text.append(key("k")).append(",").append(middle.back()).append("\n");
  }
  std::set<std::string> last;
  text.append("\nC(m text)\n");
  for (int r = 0; r < 20000; ++r) text.append(*last.insert(key("m")).first).append("\n");

  const InputFile held(text);
  const int file = OpenForReading(held.path().c_str());
  PlannedExtents input;
  ASSERT_TRUE(ScanAndPlan(file, input));
  for (const std::uint64_t budget : {std::uint64_t{1}, std::uint64_t{1} << 30}) {
    const LiveRows live(input, file, KeyHasher(), budget);
    for (std::size_t row = 0; row < middle.size(); ++row) {
      ASSERT_EQ(live.live(1, row), last.count(middle[row]) == 1) << row << ", budget " << budget;
    }
  }
  CloseFile(file);
}

}  // namespace
