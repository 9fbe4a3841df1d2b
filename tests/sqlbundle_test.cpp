/*
 * Checks the path from an input's text to a folder of SQL scripts and CSV data that database
 * engines can load. Input parses the text into a plan, which the tests pass to NameForSql,
 * EngineNotes or WriteSqlBundle; smaller tests call the text helpers directly. The bundle tests
 * write below a temporary folder that the fixture makes and removes, then read the files back or
 * compare the exit code that a refused bundle carries.
 */
#include "sqlbundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "errors.h"
#include "inputlayout.h"
#include "sqllimits.h"
#include "sqlnames.h"
#include "sqlquery.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An input's tables and the plan of its query, kept together.
class Input {
 public:
  // Parsing reads text_, not the parameter, which has been moved from: the query comes back as a
  // view and needs bytes that stay in place. The layout must be read before the plan, which is
  // built from the query and the tables.
  explicit Input(std::string text) : text_(std::move(text)) {
    std::string_view query;
    ReadInputLayout(text_, query, tables_);
    plan_ = PlanQuery(query, tables_);
  }
  const JoinPlan& plan() const { return plan_; }

 private:
  // Members are destroyed in reverse order, so the plan goes before the tables, and the tables
  // before the text they were read from.
  std::string text_;
  std::vector<Table> tables_;
  JoinPlan plan_;
};

// A file that cannot be opened reads as an empty string, so a test for non-empty contents also
// proves that the file exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only a RunError becomes an exit code; any other exception passes through and fails the test. A
// body that returns normally counts as 0.
int ExitCodeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const RunError& error) {
    return error.exitCode();
  }
  return 0;
}

TEST(SqlNames, TablesKeepTheirNamesOnlyWhereEveryEngineTakesThem) {
  struct Case {
    std::string name;
    std::string sqlName;
  };
  // 63 bytes is the longest name that is kept; the case with one more byte is renamed.
  const std::string longest(63, 'L');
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
  };
  std::string query = "result(";
  std::string blocks;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    query.append(i ? "," : "").append(cases[i].name);
    blocks.append(cases[i].name).append("(a text)\nv\n\n");
  }
  const Input input(query + ")\n\n" + blocks);
  const SqlNames names = NameForSql(input.plan());
  ASSERT_EQ(names.tables.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(names.tables[i].name, cases[i].sqlName) << i;
    // renamed must be set exactly where the SQL name differs from the input's, so a kept name may
    // not carry the flag.
    EXPECT_EQ(names.tables[i].renamed, cases[i].name != cases[i].sqlName) << i;
  }
}

// Columns are renamed all together or not at all, so a table never mixes its own attribute names
// with c1, c2 and so on.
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

// The third query position points back to index 0, so A is listed once although it is joined
// twice.
TEST(SqlNames, RepeatedQueryTablesShareOneSqlTable) {
  const Input input("result(A,B,A)\n\nA(x text)\n1\n\nB(x text)\n1\n\n");
  const SqlNames names = NameForSql(input.plan());
  ASSERT_EQ(names.tables.size(), 2u);
  EXPECT_THAT(names.atPosition, ElementsAre(0u, 1u, 0u));
}

TEST(SqlText, CommentsAndUtf8) {
  EXPECT_EQ(CommentText("int;"), "int?");
  EXPECT_EQ(CommentText("a\nb\rc\x7f"), "a?b?c?");
  // Bytes are replaced one by one, so each invalid byte leaves its own question mark and the valid
  // character before them is untouched.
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

TEST(SqlText, ConcatenationDepthGrowsWithTheLogarithmOfTheTerms) {
  for (std::size_t count : {1u, 2u, 3u, 1000u}) {
    std::vector<std::string> terms;
    for (std::size_t i = 0; i < count; ++i)
      terms.push_back(std::string("t").append(std::to_string(i)));
    const std::string text = ConcatTerms(terms, 0, terms.size());
    std::size_t depth = 0;
    std::size_t deepest = 0;
    for (char c : text) {
      // An opening parenthesis counts before the maximum is taken and a closing one after it, so
      // deepest includes the innermost level.
      depth += c == '(';
      deepest = std::max(deepest, depth);
      depth -= c == ')';
    }
    std::size_t bound = 0;
    while ((std::size_t{1} << bound) < count) ++bound;
    EXPECT_EQ(deepest, bound) << count;
    // Joining count terms takes count - 1 operators of two bars each: none for a single term,
    // 1,998 bars for 1,000.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '|')), 2 * (count - 1));
  }
}

TEST(SqlLimits, NotesNameTheLineTableAndEngine) {
  std::string wide = "W(";
  for (int i = 0; i < 1999; ++i) wide.append(i ? ", a" : "a").append(std::to_string(i));
  // 1,998 commas separate 1,999 empty fields, one for each attribute of W.
  std::string row(1998, ',');
  std::string query = "result(";
  for (int i = 0; i < 65; ++i) query.append(i ? ",W" : "Plain");
  const Input input(query + ")\n\nPlain(zz text)\nok\n\xff\n\n" + wide + ")\n" + row + "\n\n");
  EXPECT_THAT(
      EngineNotes(input.plan()),
      ElementsAre("Line 1: the query joins 65 tables; SQLite joins at most 64.",
                  "Line 5: table 'Plain' holds bytes that are not UTF-8: DuckDB cannot load them, "
                  "and PostgreSQL only into a database of encoding SQL_ASCII.",
                  "Line 7: table 'W' needs 2001 columns; SQLite holds at most 2000.",
                  "Line 7: table 'W' needs 2001 columns; PostgreSQL holds at most 1600."));
  EXPECT_THAT(EngineNotes(Input("result(A)\n\nA(x text)\n\xc3\xbc\n\n").plan()), ElementsAre());
}

class SqlBundle : public ::testing::Test {
 protected:
  // The process number keeps test processes that run side by side apart. Leftovers under the same
  // number are removed first, because a bundle is refused in a folder that already holds files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("chainjoin-bundle-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SqlBundle, DataFilesQuoteEveryFieldAndPassEveryByte) {
  const Input input(
      "result(T)\n\nT(a text, b text)\n"
      "x,\"q\"\"\n"
      "\xff\r,,rest,more\n"
      "'\\,\n\n");
  WriteSqlBundle(input.plan(), dir_ / "b", 1);
  // Each line holds the row number, the two attributes and whatever follows them. Quotes inside a
  // field are doubled, so the second field of row 1 has three quotes before q and five after. The
  // surplus of row 2 keeps its leading comma, and missing fields become empty strings.
  EXPECT_EQ(ReadFile(dir_ / "b" / "data" / "1.csv"),
            "1,\"x\",\"\"\"q\"\"\"\"\",\"\"\n"
            "2,\"\xff\r\",\"\",\",rest,more\"\n"
            "3,\"'\\\",\"\",\"\"\n");
  for (const char* file :
       {"schema.sql", "query.sql", "query-nested.sql", "query-clickhouse.sql", "load-sqlite.sql",
        "load-duckdb.sql", "load-postgresql.sql", "load-clickhouse.sql", "load-clickhouse.sh"}) {
    EXPECT_FALSE(ReadFile(dir_ / "b" / file).empty()) << file;
  }
}

// Five rows in three parts fall as 2, 2 and 1, and row numbers run on from part to part, so the
// second file starts at 3. B has only two rows and gets two files.
TEST_F(SqlBundle, PartsHoldConsecutiveRowsAndEmptyOnesAreLeftOut) {
  const Input input("result(A,B)\n\nA(x text)\n1\n2\n3\n4\n5\n\nB(x text)\n1\n2\n\n");
  WriteSqlBundle(input.plan(), dir_ / "b", 3);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir_ / "b" / "data")) {
    files.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre("1-1.csv", "1-2.csv", "1-3.csv", "2-1.csv", "2-2.csv"));
  EXPECT_EQ(ReadFile(dir_ / "b" / "data" / "1-2.csv"), "3,\"3\",\"\"\n4,\"4\",\"\"\n");
  const std::string sqlite = ReadFile(dir_ / "b" / "load-sqlite.sql");
  EXPECT_THAT(sqlite, HasSubstr(".import --csv data/1-3.csv \"A\"\n"));
  // The loaders may name only files that were written; a line for the absent third part of B would
  // make the import fail.
  EXPECT_THAT(sqlite, ::testing::Not(HasSubstr("2-3.csv")));
  EXPECT_THAT(ReadFile(dir_ / "b" / "load-clickhouse.sh"),
              HasSubstr("load chainjoin_local_2 data/2-2.csv \"$@\"\n"));
}

// 1,000 tables is the last size with the nested and ClickHouse queries, while query.sql is written
// on both sides of that bound. One table of one row, repeated, keeps the input small.
TEST_F(SqlBundle, NestedQueriesAreLeftOutPastAThousandTables) {
  for (int tables : {1000, 1001}) {
    std::string query = "result(A";
    for (int i = 1; i < tables; ++i) query.append(",A");
    const fs::path folder = dir_ / std::to_string(tables);
    // The temporary Input lives until the end of this full expression, so its plan stays valid
    // throughout the call.
    WriteSqlBundle(Input(query + ")\n\nA(x text)\n1\n\n").plan(), folder, 1);
    EXPECT_TRUE(fs::exists(folder / "query.sql"));
    EXPECT_EQ(fs::exists(folder / "query-nested.sql"), tables == 1000);
    EXPECT_EQ(fs::exists(folder / "query-clickhouse.sql"), tables == 1000);
  }
}

TEST_F(SqlBundle, RefusesAFolderInUseAndWritesNothingForANul) {
  const Input input("result(A)\n\nA(x text)\n1\n\n");
  fs::create_directories(dir_ / "used");
  std::ofstream(dir_ / "used" / "keep.txt") << "mine";
  EXPECT_EQ(ExitCodeOf([&] { WriteSqlBundle(input.plan(), dir_ / "used", 1); }), 1);
  // The one entry left is keep.txt: the refusal comes before anything is written.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "used"), fs::directory_iterator()), 1);
  fs::create_directories(dir_ / "empty");
  EXPECT_EQ(ExitCodeOf([&] { WriteSqlBundle(input.plan(), dir_ / "empty", 1); }), 0);

  // The length is given because a string built from the bare literal would end at the NUL; the
  // text is 26 bytes, and the number must follow any change to it.
  const Input nul(std::string("result(A)\n\nA(x text)\n1\n\0\n\n", 26));
  EXPECT_EQ(ExitCodeOf([&] { WriteSqlBundle(nul.plan(), dir_ / "nul", 1); }), 3);
  // The NUL is found before the folder is made, so a failed export leaves no trace on disk.
  EXPECT_FALSE(fs::exists(dir_ / "nul"));
  // /dev/null is not a directory, so no folder can be created below it, whatever rights the test
  // runs with.
  EXPECT_EQ(ExitCodeOf([&] { WriteSqlBundle(input.plan(), "/dev/null/b", 1); }), 4);
}

// The byte 0xfc alone is not valid UTF-8. Such rows need SQL_ASCII at both ends, where PostgreSQL
// converts nothing, so the loader tests the server's encoding as well as setting the client's.
TEST_F(SqlBundle, PostgreSqlLoaderRefusesAnotherEncodingForRowsThatAreNotUtf8) {
  WriteSqlBundle(Input("result(A)\n\nA(x text)\n\xc3\xbc\n\n").plan(), dir_ / "utf8", 1);
  WriteSqlBundle(Input("result(A)\n\nA(x text)\n\xfc\n\n").plan(), dir_ / "latin", 1);
  EXPECT_THAT(ReadFile(dir_ / "utf8" / "load-postgresql.sql"),
              HasSubstr("SET client_encoding = 'UTF8';"));
  const std::string latin = ReadFile(dir_ / "latin" / "load-postgresql.sql");
  EXPECT_THAT(latin, HasSubstr("IF current_setting('server_encoding') <> 'SQL_ASCII' THEN"));
  EXPECT_THAT(latin, HasSubstr("SET client_encoding = 'SQL_ASCII';"));
}

}  // namespace
