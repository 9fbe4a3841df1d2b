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

// What the bundle's files are made from, once its data files are written.
struct BundleFacts {
  const JoinPlan& plan;
  const SqlNames& names;
  const std::vector<DataFiles>& files;
  bool utf8;               // Whether every row is UTF-8.
  std::size_t longestRow;  // In bytes.
  std::string header;      // The result's header, as a comment line.
};

// One file of the bundle beside its data: its name, whether the bundle has
// it, and its text.
struct BundleEntry {
  const char* name;
  bool (*wanted)(const BundleFacts&);
  std::string (*text)(const BundleFacts&);
};

bool Always(const BundleFacts&) { return true; }
bool ClickHouseJoins(const BundleFacts& facts) {
  return facts.plan.tables.size() <= kClickHouseMaxTables;
}

// Every file of the bundle but its data, in the order they are written: a
// new engine adds its rows here.
constexpr BundleEntry kBundleEntries[] = {
    {"schema.sql", Always,
     [](const BundleFacts& f) { return Schema(f.names, SqlSchema::kPortable); }},
    {"query.sql", Always,
     [](const BundleFacts& f) { return f.header + FlatSelect(f.plan, f.names); }},
    {"query-duckdb.sql", Always,
     [](const BundleFacts& f) { return f.header + DuckDbQuery(f.plan, f.names); }},
    {"query-nested.sql",
     [](const BundleFacts& f) { return f.plan.tables.size() <= kMaxNestedTables; },
     [](const BundleFacts& f) { return f.header + NestedSelect(f.plan, f.names); }},
    {"query-clickhouse.sql", ClickHouseJoins,
     [](const BundleFacts& f) { return f.header + ClickHouseQuery(f.plan); }},
    {"load-sqlite.sql", Always,
     [](const BundleFacts& f) { return SqliteLoader(f.names, f.files); }},
    {"load-duckdb.sql", Always,
     [](const BundleFacts& f) { return DuckDbLoader(f.names, f.files, f.longestRow); }},
    {"load-postgresql.sql", Always,
     [](const BundleFacts& f) { return PostgreSqlLoader(f.names, f.files, f.utf8); }},
    {"load-clickhouse.sql", Always,
     [](const BundleFacts& f) { return ClickHouseTables(f.plan, f.names, ClickHouseJoins(f)); }},
    {"load-clickhouse.sh", Always,
     [](const BundleFacts& f) { return ClickHouseLoader(f.names, f.files); }},
};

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
  std::size_t longestRow = 0;
  for (const RowCheck& check : checks) longestRow = std::max(longestRow, check.longestRow());
  const BundleFacts facts{
      plan,
      names,
      files,
      std::all_of(checks.begin(), checks.end(),
                  [](const RowCheck& check) { return check.notUtf8Line() == 0; }),
      longestRow,
      "-- " + CommentText(ResultHeader(plan)) + "\n"};
  for (const BundleEntry& entry : kBundleEntries) {
    if (entry.wanted(facts)) WriteWholeFile(to / entry.name, entry.text(facts));
  }
  staged.complete();
  return EngineNotes(plan, checks);
}
