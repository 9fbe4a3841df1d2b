// How the query's tables and columns are named when handed to SQL engines.
#ifndef CHAINJOIN_SQLNAMES_H_
#define CHAINJOIN_SQLNAMES_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "queryplan.h"

// The row-number column of every SQL table, and the column that holds a
// row's fields past its attributes with their leading ",".
inline constexpr std::string_view kRowColumn = "chainjoin_row";
inline constexpr std::string_view kRestColumn = "chainjoin_rest";

// One distinct query table as SQL sees it. Names are unquoted.
struct SqlTable {
  const Table* table = nullptr;
  std::size_t number = 0;            // 1, 2, ... in order of first use in the query.
  std::string name;                  // The table's own name, or chainjoin_t<number>.
  bool renamed = false;              // When the own name could not be used.
  std::vector<std::string> columns;  // One per attribute.
};

// The plan's tables named for SQL: `tables` in order of first use,
// `atPosition[i]` the entry of query table i.
struct SqlNames {
  std::vector<SqlTable> tables;
  std::vector<std::size_t> atPosition;
  const SqlTable& at(std::size_t position) const { return tables[atPosition[position]]; }
};

// Names every engine takes alike: a table keeps its own name when it is 1 to
// 63 bytes of UTF-8 without control characters, double quotes, backslashes,
// backquotes or dots, does not begin with "chainjoin_", "sqlite_" or "pg_"
// (without regard to ASCII case) and differs without regard to ASCII case
// from every name taken before; otherwise it is named
// chainjoin_t<number>. A table keeps its attribute names as column names
// when each passes the same test and they differ from one another and from
// kRowColumn and kRestColumn; otherwise its columns are c1, c2, ...
SqlNames NameForSql(const JoinPlan& plan);

// `text` as a double-quoted identifier or a single-quoted literal, the
// quote doubled inside.
std::string Identifier(std::string_view text);
std::string Literal(std::string_view text);

// `text` made safe for a "--" comment that runs to the line's end: control
// characters, ';' (which some clients take as a statement's end before the
// line end) and bytes that are not UTF-8 become '?'.
std::string CommentText(std::string_view text);

// True when `text` is well-formed UTF-8.
bool IsUtf8(std::string_view text);

#endif  // CHAINJOIN_SQLNAMES_H_
