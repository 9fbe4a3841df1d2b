// What an SQL engine cannot take of a join plan's tables.
#ifndef CHAINJOIN_SQLLIMITS_H_
#define CHAINJOIN_SQLLIMITS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "queryplan.h"
#include "sqlinput.h"

// The most tables ClickHouse joined here through a view a level; chains of
// 800 and 1,000 ended the server's process.
inline constexpr std::size_t kClickHouseMaxTables = 700;

// Throws RunError (exit code 3) naming the header line of the first query
// table whose name, attribute names or types hold a NUL byte, which neither
// SQL text nor every engine's CSV reader can hold.
void RejectNulInHeaders(const JoinPlan& plan);

// Watches the rows of one table as an export passes them, in order, for
// bytes an engine cannot take.
class RowCheck {
 public:
  explicit RowCheck(const Table& table) : RowCheck(table, 0) {}
  // A check that starts at the table's row `row` (0-based).
  RowCheck(const Table& table, std::size_t row)
      : table_(&table), line_(table.getHeaderLine() + row) {}

  // Takes the table's next row. Throws RunError (exit code 3) naming its
  // line when it holds a NUL byte.
  void take(std::string_view row);

  // Goes on as if this check had also taken the rows `later` took, which
  // came right after its own.
  void append(const RowCheck& later);

  const Table& table() const { return *table_; }
  // The line of the first row taken that is not UTF-8, 0 when none was.
  std::size_t notUtf8Line() const { return notUtf8Line_; }
  // The bytes of the longest row taken.
  std::size_t longestRow() const { return longest_; }

 private:
  const Table* table_;
  std::size_t line_;  // The line of the row last taken.
  std::size_t notUtf8Line_ = 0;
  std::size_t longest_ = 0;
};

// Passes every row of the plan's distinct tables through a RowCheck, in
// order of first use, and returns the checks; throws as they and
// RejectNulInHeaders do, at the first NUL byte.
std::vector<RowCheck> CheckRows(const SqlInput& input);

// One note per limit of a named engine that the plan's tables break, each
// naming the line and table: rows that are not UTF-8 (DuckDB, PostgreSQL),
// more than 64 tables in the query (SQLite), 332 (DuckDB, whose nested
// form takes no more; its flat one 997), kClickHouseMaxTables (ClickHouse)
// or 1,663 (PostgreSQL), tables of more than 2,000 columns
// (SQLite) or 1,600 (PostgreSQL), result rows that can be longer than a
// value may be (1,000,000,000 bytes in SQLite, 1,073,741,823 in PostgreSQL).
// Empty when every engine can run the join. `checks` have taken every row of
// the distinct tables, in order of first use.
std::vector<std::string> EngineNotes(const JoinPlan& plan, const std::vector<RowCheck>& checks);

#endif  // CHAINJOIN_SQLLIMITS_H_
