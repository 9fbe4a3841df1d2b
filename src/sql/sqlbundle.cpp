#include "sqlbundle.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "bundlefiles.h"
#include "errors.h"
#include "sqllimits.h"
#include "sqlloaders.h"
#include "sqlnames.h"
#include "sqlquery.h"
#include "stagedfolder.h"

namespace {

namespace fs = std::filesystem;

// The nested queries carry every row number so far through each level, so
// their text grows with the square of the query's length.
constexpr std::size_t kMaxNestedTables = 1000;

// query.sql's SELECT inside DuckDB's COPY, which writes the rows to
// rows.txt as they are, one a line: no quotes, no escapes, and a tab as the
// delimiter of the one column.
std::string DuckDbQuery(const JoinPlan& plan, const SqlNames& names) {
  std::string select = FlatSelect(plan, names);
  select.resize(select.size() - 2);  // The closing ";\n".
  return "-- Writes the result rows to rows.txt in the folder DuckDB runs in.\nCOPY (\n" + select +
         "\n) TO 'rows.txt' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '', DELIMITER '\\t');\n";
}

}  // namespace

std::vector<std::string> WriteSqlBundle(const SqlInput& input, const fs::path& folder,
                                        std::size_t parts) {
  const JoinPlan& plan = input.plan();
  RejectNulInHeaders(plan);
  const SqlNames names = NameForSql(plan);
  StagedFolder staged(folder);
  const fs::path& to = staged.path();
  std::error_code error;
  if (!fs::create_directory(to / "data", error)) {
    throw RunError(kExitWrite, messages::kBundleWriteFailed);
  }
  std::vector<RowCheck> checks;
  for (const SqlTable& sql : names.tables) checks.emplace_back(*sql.table);
  const std::vector<DataFiles> files = WriteDataFiles(input, names, to, parts, checks);
  const bool utf8 = std::all_of(checks.begin(), checks.end(),
                                [](const RowCheck& check) { return check.notUtf8Line() == 0; });
  std::size_t longestRow = 0;
  for (const RowCheck& check : checks) longestRow = std::max(longestRow, check.longestRow());
  const std::string header = "-- " + CommentText(ResultHeader(plan)) + "\n";
  WriteWholeFile(to / "schema.sql", Schema(names, SqlSchema::kPortable));
  WriteWholeFile(to / "query.sql", header + FlatSelect(plan, names));
  WriteWholeFile(to / "query-duckdb.sql", header + DuckDbQuery(plan, names));
  const bool clickHouseJoins = plan.tables.size() <= kClickHouseMaxTables;
  if (plan.tables.size() <= kMaxNestedTables) {
    WriteWholeFile(to / "query-nested.sql", header + NestedSelect(plan, names));
  }
  if (clickHouseJoins) {
    WriteWholeFile(to / "query-clickhouse.sql", header + ClickHouseQuery(plan));
  }
  WriteWholeFile(to / "load-sqlite.sql", SqliteLoader(names, files));
  WriteWholeFile(to / "load-duckdb.sql", DuckDbLoader(names, files, longestRow));
  WriteWholeFile(to / "load-postgresql.sql", PostgreSqlLoader(names, files, utf8));
  WriteWholeFile(to / "load-clickhouse.sql", ClickHouseTables(plan, names, clickHouseJoins));
  WriteWholeFile(to / "load-clickhouse.sh", ClickHouseLoader(names, files));
  staged.complete();
  return EngineNotes(plan, checks);
}
