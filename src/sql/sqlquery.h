// The SQL statements of an export: the tables, and the SELECTs that give the
// join's result rows.
#ifndef CHAINJOIN_SQLQUERY_H_
#define CHAINJOIN_SQLQUERY_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlnames.h"

// The engines whose CREATE TABLE differs.
enum class SqlSchema {
  kPortable,    // TEXT columns; SQLite, DuckDB, PostgreSQL and most others.
  kPostgreSql,  // TEXT COLLATE "C", so that = compares bytes whatever the database's default.
  kClickHouse,  // String columns in a MergeTree table named `localName`.
};

// CREATE TABLE for `sql`: the row number, one column per attribute (with the
// attribute's name and declared type in a comment) and kRestColumn, none of
// them NULL. A renamed table's own name is kept in a comment.
std::string CreateTable(const SqlTable& sql, SqlSchema schema, std::string_view localName = {});

// `terms` joined with || as a balanced tree, so that the expression's depth
// grows with the logarithm of their count: "a", "(a || b)",
// "(a || (b || c))", ...  REQUIRES: !terms.empty().
std::string ConcatTerms(const std::vector<std::string>& terms, std::size_t first, std::size_t last);

// One SELECT over all the plan's tables, joined on the same positional
// columns as the join (CROSS JOIN where no attribute links two), whose one
// column "result" holds each result row as the join writes it, ordered by
// the tables' row numbers in query order. Standard dialect.
std::string FlatSelect(const JoinPlan& plan, const SqlNames& names);

// The same rows from nested SELECTs that each join one more table, for
// engines that take one JOIN per SELECT. Each level carries the row numbers
// so far, the result row so far and the key for the next table.
std::string NestedSelect(const JoinPlan& plan, const SqlNames& names);

// The row numbers that the nested form carries, "r1, r2, ..., rN" for N
// `tables`.
std::string RowNumbers(std::size_t tables);

// The table, as an identifier, that a SELECT reads query table `position`
// from.
using TableSource = std::function<std::string(std::size_t position)>;

// The nested form in ClickHouse's dialect as CREATE VIEW statements, one a
// level (levelStem1, levelStem2, ...), each reading the level before by
// name, so that no statement grows with the square of the query's length;
// every table is read from `source`. Last comes the view `chainName` of the
// result rows, unordered, each beside its row numbers: the columns r1 ... rN
// (N the query's tables) and "result".
std::string ChainViews(const JoinPlan& plan, const SqlNames& names, const TableSource& source,
                       std::string_view levelStem, std::string_view chainName);

#endif  // CHAINJOIN_SQLQUERY_H_
