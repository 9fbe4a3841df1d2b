#include "sqlloaders.h"

#include <algorithm>
#include <string_view>

#include "sqlquery.h"

namespace {

constexpr std::string_view kCluster = "chainjoin";
constexpr std::size_t kDuckDbLineBytes = 2 << 20;  // DuckDB's own limit on a CSV line.

// The shell script that loads a bundle into a ClickHouse cluster, around
// its lines "load TABLE FILE \"$@\"".
constexpr std::string_view kClickHouseLoaderStart = R"sh(#!/bin/sh
# Loads the tables into a ClickHouse cluster named chainjoin: creates them on
# every shard (load-clickhouse.sql), then loads the data files into the
# shards in turn, up to CHAINJOIN_LOAD_JOBS (4) at once. Give one HOST:PORT
# (native protocol) per shard; the client takes its user and password from
# its own configuration.
#   sh load-clickhouse.sh 127.0.0.1:9000 127.0.0.1:9001 127.0.0.1:9002
# Then run query-clickhouse.sql on any shard:
#   clickhouse-client --host 127.0.0.1 --port 9000 --multiquery < query-clickhouse.sql
set -eu
cd "$(dirname "$0")"
client=${CLICKHOUSE_CLIENT:-clickhouse-client}
jobs=${CHAINJOIN_LOAD_JOBS:-4}
[ "$jobs" -ge 1 ] || jobs=1
if [ $# -lt 1 ]; then
  echo "usage: sh load-clickhouse.sh HOST:PORT [HOST:PORT ...]" >&2
  exit 2
fi
run() {
  address=$1
  shift
  "$client" --host "${address%:*}" --port "${address##*:}" "$@"
}
for shard in "$@"; do
  run "$shard" --multiquery < load-clickhouse.sql
done
loaded=0
pids=
status=0
# Waits for the oldest insert still running.
wait_oldest() {
  set -- $pids
  wait "$1" || status=1
  shift
  pids=$*
}
# load TABLE FILE SHARD...: loads FILE into TABLE on the next shard in turn,
# once fewer than $jobs inserts run.
load() {
  table=$1
  file=$2
  shift 2
  skip=$((loaded % $#))
  while [ "$skip" -gt 0 ]; do
    shift
    skip=$((skip - 1))
  done
  shard=$1
  set -- $pids
  if [ $# -ge "$jobs" ]; then
    wait_oldest
  fi
  run "$shard" --format_csv_allow_single_quotes=0 \
    --query "INSERT INTO $table FORMAT CSV" < "$file" &
  pids="$pids $!"
  loaded=$((loaded + 1))
}
)sh";
constexpr std::string_view kClickHouseLoaderEnd = R"sh(for pid in $pids; do
  wait "$pid" || status=1
done
exit "$status"
)sh";

// The MergeTree table that holds one shard's rows of `sql`.
std::string LocalName(const SqlTable& sql) {
  return std::string("chainjoin_local_").append(std::to_string(sql.number));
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
  for (std::size_t t = 0; t < names.tables.size(); ++t) {
    for (const std::string& file : files[t]) {
      text.append(".import --csv " + file + " " + Identifier(names.tables[t].name) + "\n");
    }
  }
  return text;
}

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
    if (files[t].empty()) continue;
    const SqlTable& sql = names.tables[t];
    std::string list;
    for (const std::string& file : files[t])
      list.append(list.empty() ? "" : ", ").append(Literal(file));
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

std::string ClickHouseTables(const SqlNames& names) {
  std::string text =
      "-- The tables of one shard of a ClickHouse cluster named chainjoin, and\n"
      "-- Distributed tables over the cluster; load-clickhouse.sh runs it on every shard.\n";
  for (const SqlTable& sql : names.tables) {
    text.append(CreateTable(sql, SqlSchema::kClickHouse, LocalName(sql)));
    text.append("CREATE TABLE " + Identifier(sql.name) + " AS " + Identifier(LocalName(sql)) +
                " ENGINE = Distributed(" + std::string(kCluster) + ", currentDatabase(), " +
                LocalName(sql) + ", " + std::string(kRowColumn) + ");\n");
  }
  return text;
}

std::string ClickHouseLoader(const SqlNames& names, const std::vector<DataFiles>& files) {
  std::string text(kClickHouseLoaderStart);
  for (std::size_t t = 0; t < names.tables.size(); ++t) {
    for (const std::string& file : files[t]) {
      text.append("load " + LocalName(names.tables[t]) + " " + file + " \"$@\"\n");
    }
  }
  return text.append(kClickHouseLoaderEnd);
}
