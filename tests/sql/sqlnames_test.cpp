/*
 * Checks how tables and columns are named for SQL, and how text is cleaned for comments and tested
 * for UTF-8. The naming tests parse an input, pass its plan to NameForSql and compare the names it
 * returns; a name that some engine would refuse or confuse with another gives way to a generated
 * one.
 */
#include "sqlnames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "reference.h"

namespace {

using ::testing::ElementsAre;

TEST(SqlNames, TablesKeepTheirNamesOnlyWhereEveryEngineTakesThem) {
  struct Case {
    std::string name;
    std::string sqlName;
  };
  const std::string longest(63, 'L');
  // The number in a generated name is the table's place counted from 1, not a count of renamings:
  // the sixth case becomes chainjoin_t6 although it is the first one renamed. A case added in the
  // middle shifts the numbers of those after it.
  const std::vector<Case> cases = {
      {"Enrol", "Enrol"},
      {"My table", "My table"},
      {"it's", "it's"},
      {"\xc3\x84rger", "\xc3\x84rger"},
      {longest, longest},
      {longest + "x", "chainjoin_t6"},  // Too long: PostgreSQL cuts at 63 bytes.
      {"", "chainjoin_t7"},
      {"enrol", "chainjoin_t8"},  // Equal to Enrol but for case.
      {"na\xffme", "chainjoin_t9"},
      {"a.b", "chainjoin_t10"},
      {"q\"uote", "chainjoin_t11"},
      {"back\\slash", "chainjoin_t12"},
      {"tick`", "chainjoin_t13"},
      {"tab\there", "chainjoin_t14"},
      {"Chainjoin_x", "chainjoin_t15"},
      {"pg_class", "chainjoin_t16"},      // A PostgreSQL catalog, searched first.
      {"SQLite_stat1", "chainjoin_t17"},  // SQLite refuses the prefix.
      {"pgclass", "pgclass"},
  };
  std::string query = "result(";
  std::string blocks;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    query.append(i ? "," : "").append(cases[i].name);
    blocks.append(cases[i].name).append("(a text)\nv\n\n");
  }
  const Input input(query + ")\n\n" + blocks);
  const SqlNames names = NameForSql(input.plan());
  // The loop below indexes tables by case, so a wrong size must end the test here.
  ASSERT_EQ(names.tables.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(names.tables[i].name, cases[i].sqlName) << i;
    EXPECT_EQ(names.tables[i].renamed, cases[i].name != cases[i].sqlName) << i;
  }
}

// One unusable attribute renames all columns of its table: B's two names differ only in case, C
// holds chainjoin_row, and D's second name is empty, so that even x becomes c1.
TEST(SqlNames, ColumnsKeepAttributeNamesOnlyWhenAllAreDistinctAndUsable) {
  const Input input(
      "result(A,B,C,D)\n\n"
      "A(student text, course text)\n\n"
      "B(course text, Course text)\n\n"
      "C(x text, chainjoin_row int)\n\n"
      "D(x text, , y text)\n\n");
  const SqlNames names = NameForSql(input.plan());
  EXPECT_THAT(names.at(0).columns, ElementsAre("student", "course"));
  EXPECT_THAT(names.at(1).columns, ElementsAre("c1", "c2"));
  EXPECT_THAT(names.at(2).columns, ElementsAre("c1", "c2"));
  EXPECT_THAT(names.at(3).columns, ElementsAre("c1", "c2", "c3"));
}

// atPosition maps each place in the query to an index in tables.
TEST(SqlNames, RepeatedQueryTablesShareOneSqlTable) {
  const Input input("result(A,B,A)\n\nA(x text)\n1\n\nB(x text)\n1\n\n");
  const SqlNames names = NameForSql(input.plan());
  ASSERT_EQ(names.tables.size(), 2u);
  EXPECT_THAT(names.atPosition, ElementsAre(0u, 1u, 0u));
}

TEST(SqlText, CommentsAndUtf8) {
  EXPECT_EQ(CommentText("int;"), "int?");
  EXPECT_EQ(CommentText("a\nb\rc\x7f"), "a?b?c?");
  // The complete two-byte character stays; the stray 0xff and the lead byte without a successor
  // become one question mark each.
  EXPECT_EQ(CommentText("\xc3\xbc\xff\xc3"), "\xc3\xbc??");
  struct Case {
    std::string text;
    bool utf8;
  };
  const std::vector<Case> cases = {
      {"plain ascii, long enough for a block", true},
      {"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", true},  // 2, 3 and 4 bytes.
      {"\xc0\x80", false},                             // Overlong NUL.
      {"\xe0\x80\xaf", false},                         // Overlong '/'.
      {"\xed\xa0\x80", false},                         // A surrogate.
      {"\xf4\x90\x80\x80", false},                     // Past U+10FFFF.
      {"abcdefgh\xe2\x82", false},                     // Cut short at the end.
      {"\x80", false},
      {"\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUtf8(c.text), c.utf8) << c.text;
}

}  // namespace
