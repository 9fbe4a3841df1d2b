/*
 * Checks the notes that warn when a database engine cannot take a given join. Each test builds an
 * input as text, hands it to NotesOf and compares the whole sentences that come back, in their
 * order. The inputs sit close to the engines' limits, so a changed limit, wording or order of
 * notes makes a test fail.
 */
#include "sqllimits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inputfile.h"
#include "sqlinput.h"

namespace {

using ::testing::ElementsAre;

// SqlInput takes a path, so the text goes through an InputFile; file is declared first and
// therefore outlives input.
std::vector<std::string> NotesOf(const std::string& text) {
  const InputFile file(text);
  const SqlInput input(file.path().c_str());
  return EngineNotes(input.plan(), CheckRows(input));
}

TEST(SqlLimits, NotesNameTheLineTableAndEngine) {
  // The attributes a0 to a1998 are 1,999, and the notes count two columns more for the table:
  // 2,001, one past SQLite's 2,000.
  std::string wide = "W(";
  for (int i = 0; i < 1999; ++i) wide.append(i ? ", a" : "a").append(std::to_string(i));
  std::string row(1998, ',');
  std::string query = "result(";
  // Plain once and W 64 times make 65 tables; the repeated W still gets its column notes only
  // once.
  for (int i = 0; i < 65; ++i) query.append(i ? ",W" : "Plain");
  EXPECT_THAT(
      NotesOf(query + ")\n\nPlain(zz text)\nok\n\xff\n\n" + wide + ")\n" + row + "\n\n"),
      ElementsAre("Line 1: the query joins 65 tables; SQLite joins at most 64.",
                  "Line 5: table 'Plain' holds bytes that are not UTF-8: DuckDB cannot load them, "
                  "and PostgreSQL only into a database of encoding SQL_ASCII.",
                  "Line 7: table 'W' needs 2001 columns; SQLite holds at most 2000.",
                  "Line 7: table 'W' needs 2001 columns; PostgreSQL holds at most 1600."));
  // The two bytes form one valid UTF-8 character: bytes outside ASCII alone bring no note.
  EXPECT_THAT(NotesOf("result(A)\n\nA(x text)\n\xc3\xbc\n\n"), ElementsAre());
}

// Long chains reach DuckDB's expression depth from 333 tables in the nested
// form and 998 in the flat one, what ClickHouse joins from 701 and
// PostgreSQL's target list from 1,664.
TEST(SqlLimits, LongChainsNoteEachEngineTheyExceed) {
  const auto chain = [](int tables) {
    std::string query = "result(C";
    for (int i = 1; i < tables; ++i) query.append(",C");
    return query + ")\n\nC(a text)\n1\n";
  };
  EXPECT_THAT(NotesOf(chain(332)),
              ElementsAre("Line 1: the query joins 332 tables; SQLite joins at most 64."));
  EXPECT_THAT(NotesOf(chain(333)),
              ElementsAre("Line 1: the query joins 333 tables; SQLite joins at most 64.",
                          "Line 1: the query joins 333 tables; DuckDB joins at most 997, and 332 "
                          "in the nested form."));
  EXPECT_THAT(NotesOf(chain(701)),
              ElementsAre("Line 1: the query joins 701 tables; SQLite joins at most 64.",
                          "Line 1: the query joins 701 tables; DuckDB joins at most 997, and 332 "
                          "in the nested form.",
                          "Line 1: the query joins 701 tables; ClickHouse joins at most 700."));
  // 1,664 tables exceed both DuckDB bounds, 332 and 997, yet its note is worded as for 333.
  EXPECT_THAT(NotesOf(chain(1664)),
              ElementsAre("Line 1: the query joins 1664 tables; SQLite joins at most 64.",
                          "Line 1: the query joins 1664 tables; DuckDB joins at most 997, and 332 "
                          "in the nested form.",
                          "Line 1: the query joins 1664 tables; ClickHouse joins at most 700.",
                          "Line 1: the query joins 1664 tables; PostgreSQL joins at most 1663."));
}

// A result row is one value in SQLite and PostgreSQL: a chain of tables
// that each add a field of 20,000,001 bytes reaches SQLite's longest value
// from 51 tables and PostgreSQL's from 54.
TEST(SqlLimits, ResultRowsLongerThanAValueAreNoted) {
  const std::string row = "k," + std::string(20000000, 'x');  // 20,000,002 bytes.
  const auto chain = [&row](int tables) {
    std::string query = "result(A";
    // Repeating A keeps the input near 20 MB while each mention lengthens the joined row by
    // another 20 MB.
    for (int i = 1; i < tables; ++i) query.append(",A");
    return query + ")\n\nA(key text)\n" + row + "\n\n";
  };
  // The noted lengths fit 20,000,003 bytes a table, less one: 49 tables give 980,000,146, below
  // SQLite's limit, and 51 give 1,020,000,152.
  EXPECT_THAT(NotesOf(chain(49)), ElementsAre());
  EXPECT_THAT(NotesOf(chain(51)),
              ElementsAre("Line 1: result rows can reach 1020000152 bytes; SQLite holds at most "
                          "1000000000 bytes in a value."));
  EXPECT_THAT(NotesOf(chain(54)),
              ElementsAre("Line 1: result rows can reach 1080000161 bytes; SQLite holds at most "
                          "1000000000 bytes in a value.",
                          "Line 1: result rows can reach 1080000161 bytes; PostgreSQL holds at "
                          "most 1073741823 bytes in a value."));
}

}  // namespace
