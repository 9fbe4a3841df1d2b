/*
 * Covers the way from a query line to a checked join plan: taking the table names out of the
 * query, finding the tables, choosing link columns, checking limits and building the result
 * header. The inputs are short texts, and failures are compared by their whole message, line
 * number included. A plan points into the vector of tables it was made from, so that vector has to
 * outlive it.
 */
#include "queryplan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "reference.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Strings = std::vector<std::string>;

TEST(ResultHeader, SharedColumnsTakeTheLaterTablesNameAndType) {
  Tables tables(
      "L(x int, k int)\n\nR(k text, y int, k text)\n\n"
      "All(a int, b int)\n\nMore(a int, b int, c int)\n");
  JoinPlan plan = tables.plan({"L", "R"});
  EXPECT_THAT(plan.linkColumns, ElementsAre(0));  // The first 'k' of R.
  // One column is shared: L's last, k, is column 0 of R. L therefore gives only x, and k appears
  // as text, R's type, not as L's int.
  EXPECT_EQ(ResultHeader(plan), "result(x int, k text, y int, k text)");
  JoinPlan allShared = tables.plan({"All", "More"});
  // All's last column, b, is column 1 of More, so columns 0 and 1 are both shared and only c is
  // added.
  EXPECT_THAT(allShared.linkColumns, ElementsAre(1));
  EXPECT_EQ(ResultHeader(allShared), "result(a int, b int, c int)");
}

TEST(ParseQueryTableNames, TakesTheListBetweenParentheses) {
  // Text after the list is ignored, and a missing '(' starts the list at the beginning of the
  // line. Spaces and empty names are kept as they stand. In the nested case the list does not end
  // at the first ')', which would cut f(R) short.
  struct {
    std::string_view query;
    std::vector<std::string_view> names;
  } const cases[] = {
      {"result(R,S,T)", {"R", "S", "T"}},      {"join(R,S)", {"R", "S"}},
      {"(R,S) and more", {"R", "S"}},          {"R,S)", {"R", "S"}},
      {"result(R, S)", {"R", " S"}},           {"result(R,,S)", {"R", "", "S"}},
      {"result(f(R),S)", {"f(R)", "S"}},       {"result(R)", {"R"}},
      {"\xEF\xBB\xBFresult(R,S)", {"R", "S"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> names;
    ParseQueryTableNames(c.query, names);
    EXPECT_THAT(names, ElementsAreArray(c.names)) << c.query;
  }
}

TEST(ParseQueryTableNames, RejectsAQueryWithoutClosingParenOrNames) {
  std::vector<std::string_view> names;
  // In the last query the only ')' stands before the '(', so it closes nothing.
  for (std::string_view query : {"result(R,S", "R,S", "", "result)(R,S"}) {
    EXPECT_EQ(ErrorOf([&] { ParseQueryTableNames(query, names); }),
              "Line 1: the query has no ')' to close its table list.")
        << query;
  }
  EXPECT_EQ(ErrorOf([&] { ParseQueryTableNames("result()", names); }),
            "Line 1: the query names no table.");
}

TEST(CheckJoinLimits, NamesTheLineAndTableOfEachBrokenLimit) {
  Tables tables(
      "R(a int, b int)\n1,2\n3\n\n"           // lines 1-3, row on line 3 too short
      "N(a int\n1\n\n"                        // line 5, no attributes
      "One(b int)\n1\n\n"                     // line 8
      "Wide(a int, x int, b int)\n1,2,3\n");  // line 11
  EXPECT_EQ(ErrorOf([&] {
              CheckJoinLimits(tables.plan({"R", "N"}));
            }),
            "Line 5: table 'N' has no attributes, so the query cannot use it.");
  EXPECT_EQ(ErrorOf([&] { CheckJoinLimits(tables.plan({"R"})); }),
            "Line 3: table 'R' has 2 attributes, but this row has 1 fields.");
  EXPECT_EQ(ErrorOf([&] {
              CheckJoinLimits(tables.plan({"One", "Wide"}));
            }),
            "Line 8: table 'One' has 1 attributes, fewer than the 3 columns it would "
            "share with table 'Wide'.");
  // In this order Wide's last column, b, is column 0 of One, so one column is shared and Wide's
  // three are enough.
  EXPECT_EQ(ErrorOf([&] { CheckJoinLimits(tables.plan({"Wide", "One"})); }), "no error");
}

TEST(PlanQuery, FindsTablesByNameTheFirstOfAName) {
  const std::string text =
      "q(B,A,B)\n\nA(k int)\n1\n\nB(k int, v int)\n1,2\n\nB(k int, w int)\n1,3\n";
  std::string_view query;
  std::vector<Table> tables;
  ReadInputLayout(text, query, tables);
  const JoinPlan plan = PlanQuery(query, tables);
  ASSERT_EQ(plan.tables.size(), 3u);
  // Comparing addresses shows that both mentions of B use the same table, the earlier of the two
  // with that name.
  EXPECT_EQ(plan.tables[0], &tables[1]);
  EXPECT_EQ(plan.tables[1], &tables[0]);
  EXPECT_EQ(plan.tables[2], &tables[1]);
  // Names match by case: 'b' is not found although B exists.
  EXPECT_EQ(ErrorOf([&] { PlanQuery("q(A,b)", tables); }),
            "Line 1: the query names table 'b', which the input does not define.");
}

}  // namespace
