#include "sqlloaders.h"

#include <algorithm>
#include <string_view>

#include "clickhouseloader.h"
#include "sqlquery.h"

namespace {

// The loader script below spells this name out again where it counts the shards in
// system.clusters, so the two have to change together.
constexpr std::string_view kCluster = "chainjoin";
constexpr std::size_t kDuckDbLineBytes = 2 << 20;  // DuckDB's own limit on a CSV line.

// The MergeTree table, on every shard, of the first query table's share of
// rows, and of all the rows of a table that rows are looked up in.
constexpr std::string_view kShareTable = "chainjoin_share";
// Gives chainjoin_local_2 for the second distinct table. The name can go unquoted into SQL and
// into the shell script, and cannot meet a table's own name, as NameForSql turns down names that
// begin with "chainjoin_".
std::string WholeTable(const SqlTable& sql) {
  return std::string("chainjoin_local_").append(std::to_string(sql.number));
}

// The views of one shard's part of the join, level by level and whole, and
// the Distributed table that gathers the parts.
constexpr std::string_view kLevelStem = "chainjoin_level_";
constexpr std::string_view kChainView = "chainjoin_chain";
constexpr std::string_view kResultTable = "chainjoin_result";

// Whether each of the plan's distinct tables is looked up by a query table
// past the first.
std::vector<bool> LookedUp(const SqlNames& names) {
  // For a query over A, B, A the positions hold entries 0, 1, 0 and both entries come out true, as
  // position 2 looks A up again. For A, B only B's entry does.
  std::vector<bool> lookedUp(names.tables.size(), false);
  for (std::size_t position = 1; position < names.atPosition.size(); ++position) {
    lookedUp[names.atPosition[position]] = true;
  }
  return lookedUp;
}

// `name` is quoted, as it can be a table's own name; `over` goes in as it stands and has to be a
// plain identifier. The new table copies the columns of `over`, which must therefore exist first.
std::string Distributed(std::string_view name, std::string_view over) {
  return "CREATE TABLE " + Identifier(name) + " AS " + std::string(over) +
         " ENGINE = Distributed(" + std::string(kCluster) + ", currentDatabase(), " +
         std::string(over) + ");\n";
}

}  // namespace

std::string Schema(const SqlNames& names, SqlSchema schema) {
  std::string text;
  for (const SqlTable& sql : names.tables) text.append(CreateTable(sql, schema));
  return text;
}

std::string SqliteLoader(const SqlNames& names, const std::vector<DataFiles>& files) {
  std::string text =
      "-- Loads the tables into SQLite; run from the bundle's folder:\n"
      "--   sqlite3 DATABASE < load-sqlite.sql\n"
      ".bail on\n" +
      Schema(names, SqlSchema::kPortable);
  // The tables have to come before the imports: .import into a missing table would create it and
  // take the first data line for its column names.
  for (std::size_t t = 0; t < names.tables.size(); ++t) {
    for (const std::string& file : files[t]) {
      text.append(".import --csv " + file + " " + Identifier(names.tables[t].name) + "\n");
    }
  }
  return text;
}

// The line limit follows the longest row: up to 419,424 bytes (5 * 419,424 + 32 = 2,097,152) it
// stays at kDuckDbLineBytes, and a row of 1,000,000 bytes raises it to 5,000,032.
std::string DuckDbLoader(const SqlNames& names, const std::vector<DataFiles>& files,
                         std::size_t longestRow) {
  // A data line holds the row number and each field quoted, its quotes
  // doubled: at most 5 bytes a byte of the row, and a few more.
  const std::size_t lineBytes = std::max(kDuckDbLineBytes, 5 * longestRow + 32);
  std::string text =
      "-- Loads the tables into DuckDB; run from the bundle's folder, for instance:\n"
      "--   duckdb DATABASE < load-duckdb.sql\n" +
      Schema(names, SqlSchema::kPortable);
  for (std::size_t t = 0; t < names.tables.size(); ++t) {
    // A table without data files stays created and empty, since read_csv needs at least one file.
    if (files[t].empty()) continue;
    const SqlTable& sql = names.tables[t];
    std::string list;
    for (const std::string& file : files[t])
      list.append(list.empty() ? "" : ", ").append(Literal(file));
    // The fields of a data line, named by position: the row number, one for each attribute, and
    // one for what follows the attributes. Two attributes give c0 to c3. SELECT * matches them to
    // the table's columns by order, so this order has to stay that of CreateTable.
    std::string columns = "'c0': 'BIGINT'";
    for (std::size_t c = 1; c <= sql.columns.size() + 1; ++c) {
      columns.append(", 'c").append(std::to_string(c)).append("': 'VARCHAR'");
    }
    text.append("INSERT INTO ").append(Identifier(sql.name));
    text.append(" SELECT * FROM read_csv([").append(list).append("], columns = {");
    text.append(columns).append(
        "}, header = false, delim = ',', quote = '\"', escape = '\"', new_line = '\\n', "
        "auto_detect = false, strict_mode = true, null_padding = false, "
        "allow_quoted_nulls = false, max_line_size = ");
    text.append(std::to_string(lineBytes)).append(");\n");
  }
  return text;
}

// The encoding check runs before any table is made, and ON_ERROR_STOP lets its exception end the
// script, so a database of the wrong encoding gets no tables.
std::string PostgreSqlLoader(const SqlNames& names, const std::vector<DataFiles>& files,
                             bool rowsAreUtf8) {
  std::string text =
      "-- Loads the tables into PostgreSQL; run from the bundle's folder:\n"
      "--   psql -d DATABASE -f load-postgresql.sql\n"
      "\\set ON_ERROR_STOP on\n";
  // A database of another encoding would take such rows without a word (the
  // client's SQL_ASCII is not checked) and fail only when they are read.
  // A database of another encoding than UTF8 or SQL_ASCII would take UTF-8
  // rows re-encoded, and give other bytes back.
  text.append(rowsAreUtf8
                  ? "DO $$ BEGIN\n"
                    "  IF current_setting('server_encoding') NOT IN ('UTF8', 'SQL_ASCII') THEN\n"
                    "    RAISE EXCEPTION 'The database''s encoding is %: load the rows into a "
                    "database of encoding UTF8 or SQL_ASCII.', "
                    "current_setting('server_encoding');\n"
                    "  END IF;\n"
                    "END $$;\n"
                    "SET client_encoding = 'UTF8';\n"
                  : "-- Some rows are not UTF-8: they load only into a database of encoding\n"
                    "-- SQL_ASCII.\n"
                    "DO $$ BEGIN\n"
                    "  IF current_setting('server_encoding') <> 'SQL_ASCII' THEN\n"
                    "    RAISE EXCEPTION 'Some rows are not UTF-8: load them into a database "
                    "of encoding SQL_ASCII.';\n"
                    "  END IF;\n"
                    "END $$;\n"
                    "SET client_encoding = 'SQL_ASCII';\n");
  text.append(Schema(names, SqlSchema::kPostgreSql));
  for (std::size_t t = 0; t < names.tables.size(); ++t) {
    for (const std::string& file : files[t]) {
      text.append("\\copy " + Identifier(names.tables[t].name) + " FROM " + Literal(file) +
                  " WITH (FORMAT csv)\n");
    }
  }
  // The planner needs statistics to join large tables well.
  return text + "ANALYZE;\n";
}

// Each shard joins its share of the first table with whole copies of the tables looked up. As the
// loader puts each first-table file on one shard, the shards' parts add up to the join with no row
// repeated.
std::string ClickHouseTables(const JoinPlan& plan, const SqlNames& names, bool withChain) {
  std::string text =
      "-- The tables of one shard of a ClickHouse cluster named chainjoin;\n"
      "-- load-clickhouse.sh runs it on every shard. The first query table's rows\n"
      "-- are shared out, every table looked up in is held whole.\n";
  const SqlTable& first = names.at(0);
  const std::vector<bool> lookedUp = LookedUp(names);
  text.append(CreateTable(first, SqlSchema::kClickHouse, kShareTable));
  // The first table's own name goes to one of two things: the Distributed table here or, when a
  // later position looks the table up, the view in the loop below. Creating both would clash.
  if (!lookedUp[0]) text.append(Distributed(first.name, kShareTable));
  for (std::size_t t = 0; t < names.tables.size(); ++t) {
    if (!lookedUp[t]) continue;
    const SqlTable& sql = names.tables[t];
    text.append(CreateTable(sql, SqlSchema::kClickHouse, WholeTable(sql)));
    text.append("CREATE VIEW " + Identifier(sql.name) + " AS SELECT * FROM " + WholeTable(sql) +
                ";\n");
  }
  if (!withChain) return text;
  // Chooses by position, not by entry: in A, B, A position 0 reads the share of A, and position 2
  // its whole copy, chainjoin_local_1.
  const auto source = [&names](std::size_t position) {
    return position == 0 ? std::string(kShareTable) : WholeTable(names.at(position));
  };
  text.append("-- This shard's part of the join, a view a level, and the parts of every shard.\n");
  text.append(ChainViews(plan, names, source, kLevelStem, kChainView));
  return text.append(Distributed(kResultTable, kChainView));
}

// TabSeparatedRaw prints the rows without escaping, where TabSeparated would change tabs and
// backslashes inside them.
std::string ClickHouseQuery(const JoinPlan& plan) {
  // Every shard orders its own part; the shard asked merges the parts.
  return "SELECT result FROM " + std::string(kResultTable) + "\nORDER BY " +
         RowNumbers(plan.tables.size()) + "\nFORMAT TabSeparatedRaw;\n";
}

std::string ClickHouseLoader(const SqlNames& names, const std::vector<DataFiles>& files) {
  // The script's lines up to its line on the data files' lines, which
  // these take the place of, and its lines after.
  constexpr std::string_view kFiles = "# chainjoin-sql puts a share or whole line here";
  const std::string_view script = kClickHouseLoaderScript;
  const std::size_t filesAt = script.find(kFiles);
  const std::size_t afterFiles = script.find('\n', filesAt) + 1;
  std::string text(script.substr(0, filesAt));
  const std::vector<bool> lookedUp = LookedUp(names);
  for (std::size_t t = 0; t < names.tables.size(); ++t) {
    for (const std::string& file : files[t]) {
      if (t == 0) text.append("share " + file + " \"$@\"\n");
      if (lookedUp[t])
        text.append("whole " + WholeTable(names.tables[t]) + " " + file + " \"$@\"\n");
    }
  }
  return text.append(script.substr(afterFiles));
}
