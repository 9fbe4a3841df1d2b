/*
 * Writes a join plan as a folder of SQL scripts and CSV data for several database engines.
 * WriteSqlBundle drives it: the plan is checked and its tables named, the folder prepared, and
 * each table split into CSV files by WriteData. The lists of file names that come back feed the
 * loader functions, which build their scripts as strings, so the data has to be written first.
 * Output goes through BundleFile, which turns a failed write into a RunError. File names in the
 * scripts are relative to the bundle's folder.
 */
#include "sqlbundle.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "errors.h"
#include "fields.h"
#include "sqllimits.h"
#include "sqlnames.h"
#include "sqlquery.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFlushAt = 1 << 20;
// ClickHouse's server configuration has to define a cluster of this name. The script texts below
// also spell it out, so a change here needs the same change there.
constexpr std::string_view kCluster = "chainjoin";
// The nested queries carry every row number so far through each level, so
// their text grows with the square of the query's length.
constexpr std::size_t kMaxNestedTables = 1000;

[[noreturn]] void WriteFailed() { throw RunError(kExitWrite, messages::kBundleWriteFailed); }

// A file of the bundle, written through a buffer; close() reports whether
// every byte reached it.
class BundleFile {
 public:
  // Binary mode keeps each line end a single \n byte on Windows too, as the DuckDB loader declares
  // with new_line.
  explicit BundleFile(const fs::path& path) : file_(std::fopen(path.string().c_str(), "wb")) {
    if (file_ == nullptr) WriteFailed();
  }
  BundleFile(const BundleFile&) = delete;
  BundleFile& operator=(const BundleFile&) = delete;
  ~BundleFile() {
    if (file_ != nullptr) std::fclose(file_);
  }

  std::string& buffer() { return buffer_; }

  void flushIfFull() {
    if (buffer_.size() >= kFlushAt) flush();
  }

  void close() {
    flush();
    // Clearing file_ first keeps the destructor from closing the handle again when the failure is
    // thrown. The result counts because stdio may hold bytes back until fclose.
    std::FILE* const file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) WriteFailed();
  }

 private:
  void flush() {
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) WriteFailed();
    buffer_.clear();
  }

  std::FILE* file_;
  std::string buffer_;
};

void WriteWhole(const fs::path& path, std::string_view text) {
  BundleFile file(path);
  file.buffer().append(text);
  file.close();
}

// Appends `field` in double quotes, any '"' in it doubled.
void AppendCsvField(std::string_view field, std::string& out) {
  out.push_back('"');
  // Each round copies up to and including the next quote, adds a second one and drops the copied
  // part. For a"b the output is "a"" after the first round, and the tail b" completes it to
  // "a""b".
  for (const char* quote; (quote = static_cast<const char*>(
                               std::memchr(field.data(), '"', field.size()))) != nullptr;) {
    const auto length = static_cast<std::size_t>(quote - field.data()) + 1;
    out.append(field.data(), length).push_back('"');
    field.remove_prefix(length);
  }
  out.append(field).push_back('"');
}

// The data files of one table, as paths relative to the bundle's folder.
using DataFiles = std::vector<std::string>;

// Returns the names of the files made, in row order. They use the table's number, so no script has
// to quote them. The table needs at least one attribute, as the unsigned count minus one would
// wrap.
DataFiles WriteData(const SqlTable& sql, const fs::path& folder, std::size_t parts) {
  const Table& table = *sql.table;
  const std::size_t rows = table.getRowCount();
  const std::size_t last = table.getAttributeCount() - 1;
  DataFiles files;
  // The iterator and the number run on from part to part, so row numbers are unique over a table's
  // files and sorting by them restores the original order.
  auto row = table.rows().begin();
  std::size_t number = 0;
  for (std::size_t part = 0; part < parts; ++part) {
    // The first rows % parts files take one row more. With 10 rows and 3 parts the ends are 4, 7
    // and 10. With 2 rows and 5 parts they are 1, 2, 2, 2, 2, and the last three parts get no
    // file.
    const std::size_t end = rows / parts * (part + 1) + std::min(part + 1, rows % parts);
    if (end == number) continue;
    std::string name = std::string("data/").append(std::to_string(sql.number));
    if (parts > 1) name.append("-").append(std::to_string(part + 1));
    files.push_back(name + ".csv");
    BundleFile file(folder / files.back());
    std::string& out = file.buffer();
    for (; number < end; ++number, ++row) {
      out.append(std::to_string(number + 1));
      // Even an empty field is quoted, because PostgreSQL's CSV format reads a bare empty field as
      // NULL, which the columns refuse. What SplitFields returns becomes the last column.
      const std::string_view rest = SplitFields(*row, last, [&out](std::string_view field) {
        out.push_back(',');
        AppendCsvField(field, out);
      });
      out.push_back(',');
      AppendCsvField(rest, out);
      out.push_back('\n');
      file.flushIfFull();
    }
    file.close();
  }
  return files;
}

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
      // The tables exist by now, so .import takes a file's first line as data; if it had to create
      // the table, it would use that line as column names.
      text.append(".import --csv " + file + " " + Identifier(names.tables[t].name) + "\n");
    }
  }
  return text;
}

std::string DuckDbLoader(const SqlNames& names, const std::vector<DataFiles>& files) {
  std::string text =
      "-- Loads the tables into DuckDB; run from the bundle's folder, for instance:\n"
      "--   duckdb DATABASE < load-duckdb.sql\n" +
      Schema(names, SqlSchema::kPortable);
  for (std::size_t t = 0; t < names.tables.size(); ++t) {
    // read_csv needs at least one file, and a table without rows has none.
    if (files[t].empty()) continue;
    const SqlTable& sql = names.tables[t];
    std::string list;
    for (const std::string& file : files[t])
      list.append(list.empty() ? "" : ", ").append(Literal(file));
    // The row number, the attributes and the rest: a table of two attributes gets c0 to c3. The
    // names serve only this call, as INSERT matches SELECT * to the table by position.
    std::string columns = "'c0': 'BIGINT'";
    for (std::size_t c = 1; c <= sql.columns.size() + 1; ++c) {
      columns.append(", 'c").append(std::to_string(c)).append("': 'VARCHAR'");
    }
    text.append("INSERT INTO ").append(Identifier(sql.name));
    text.append(" SELECT * FROM read_csv([").append(list).append("], columns = {");
    // With detection off, the rows' content cannot change how they are read. Refusing quoted nulls
    // keeps a quoted empty field an empty string.
    text.append(columns).append(
        "}, header = false, delim = ',', quote = '\"', escape = '\"', new_line = '\\n', "
        "auto_detect = false, strict_mode = true, null_padding = false, "
        "allow_quoted_nulls = false);\n");
  }
  return text;
}

std::string PostgreSqlLoader(const SqlNames& names, const std::vector<DataFiles>& files) {
  bool utf8 = true;
  for (const SqlTable& sql : names.tables) utf8 = utf8 && IsUtf8(sql.table->getRowsText());
  std::string text =
      "-- Loads the tables into PostgreSQL; run from the bundle's folder:\n"
      "--   psql -d DATABASE -f load-postgresql.sql\n"
      "\\set ON_ERROR_STOP on\n";
  // A database of another encoding would take such rows without a word (the
  // client's SQL_ASCII is not checked) and fail only when they are read.
  text.append(utf8 ? "SET client_encoding = 'UTF8';\n"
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

// The MergeTree table that holds one shard's rows of `sql`.
std::string LocalName(const SqlTable& sql) {
  return std::string("chainjoin_local_").append(std::to_string(sql.number));
}

std::string ClickHouseTables(const SqlNames& names) {
  std::string text =
      "-- The tables of one shard of a ClickHouse cluster named chainjoin, and\n"
      "-- Distributed tables over the cluster; load-clickhouse.sh runs it on every shard.\n";
  for (const SqlTable& sql : names.tables) {
    text.append(CreateTable(sql, SqlSchema::kClickHouse, LocalName(sql)));
    // The last argument is the sharding key for inserts through this table. The loader script
    // writes to the local tables instead and spreads the files over the shards itself.
    text.append("CREATE TABLE " + Identifier(sql.name) + " AS " + Identifier(LocalName(sql)) +
                " ENGINE = Distributed(" + std::string(kCluster) + ", currentDatabase(), " +
                LocalName(sql) + ", " + std::string(kRowColumn) + ");\n");
  }
  return text;
}

std::string ClickHouseLoader(const SqlNames& names, const std::vector<DataFiles>& files) {
  // The load function picks a shard by the number of files started so far: with three shards, the
  // fourth file finds loaded at 3, skips 3 % 3 = 0 addresses and goes to the first again. Inserts
  // run in the background, their process ids gathered in pids.
  std::string text = R"sh(#!/bin/sh
# Loads the tables into a ClickHouse cluster named chainjoin: creates them on
# every shard (load-clickhouse.sql), then loads the data files into the
# shards in turn, several at once. Give one HOST:PORT (native protocol) per
# shard; the client takes its user and password from its own configuration.
#   sh load-clickhouse.sh 127.0.0.1:9000 127.0.0.1:9001 127.0.0.1:9002
# Then run query-clickhouse.sql on any shard:
#   clickhouse-client --host 127.0.0.1 --port 9000 --multiquery < query-clickhouse.sql
set -eu
cd "$(dirname "$0")"
client=${CLICKHOUSE_CLIENT:-clickhouse-client}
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
# load TABLE FILE SHARD...: loads FILE into TABLE on the next shard in turn.
load() {
  table=$1
  file=$2
  shift 2
  skip=$((loaded % $#))
  while [ "$skip" -gt 0 ]; do
    shift
    skip=$((skip - 1))
  done
  run "$1" --format_csv_allow_single_quotes=0 \
    --query "INSERT INTO $table FORMAT CSV" < "$file" &
  pids="$pids $!"
  loaded=$((loaded + 1))
}
)sh";
  for (std::size_t t = 0; t < names.tables.size(); ++t) {
    for (const std::string& file : files[t]) {
      text.append("load " + LocalName(names.tables[t]) + " " + file + " \"$@\"\n");
    }
  }
  // Waiting for each process id gives that insert's own exit status. The || keeps set -e from
  // ending the script at the first failure, so the others are still awaited before it exits with
  // 1.
  text.append(R"sh(status=0
for pid in $pids; do
  wait "$pid" || status=1
done
exit "$status"
)sh");
  return text;
}

std::string ClickHouseQuery(const JoinPlan& plan, const SqlNames& names) {
  // The rows come out as they are, one a line, before the closing ";\n".
  std::string query = NestedSelect(plan, names, SqlDialect::kClickHouse);
  return query.insert(query.size() - 2, "\nFORMAT TabSeparatedRaw");
}

// Creates `folder` and its data folder; throws unless `folder` was new or
// empty.
void PrepareFolder(const fs::path& folder) {
  std::error_code error;
  // is_empty returns false on an error, so an existing folder that cannot be read counts as in
  // use.
  if (fs::exists(folder, error) && !fs::is_empty(folder, error)) {
    throw RunError(kExitUsageOrCopy, messages::kBundleFolderInUse);
  }
  fs::create_directories(folder / "data", error);
  if (error) WriteFailed();
}

}  // namespace

void WriteSqlBundle(const JoinPlan& plan, const fs::path& folder, std::size_t parts) {
  // Runs before PrepareFolder, so a plan refused here leaves the disk untouched.
  RejectNul(plan);
  const SqlNames names = NameForSql(plan);
  PrepareFolder(folder);
  std::vector<DataFiles> files;
  for (const SqlTable& sql : names.tables) files.push_back(WriteData(sql, folder, parts));
  const std::string header = "-- " + CommentText(ResultHeader(plan)) + "\n";
  WriteWhole(folder / "schema.sql", Schema(names, SqlSchema::kPortable));
  WriteWhole(folder / "query.sql", header + FlatSelect(plan, names));
  // A plan of exactly 1000 tables still gets the nested queries; a longer one has only the flat
  // query.sql.
  if (plan.tables.size() <= kMaxNestedTables) {
    WriteWhole(folder / "query-nested.sql",
               header + NestedSelect(plan, names, SqlDialect::kStandard));
    WriteWhole(folder / "query-clickhouse.sql", header + ClickHouseQuery(plan, names));
  }
  WriteWhole(folder / "load-sqlite.sql", SqliteLoader(names, files));
  WriteWhole(folder / "load-duckdb.sql", DuckDbLoader(names, files));
  WriteWhole(folder / "load-postgresql.sql", PostgreSqlLoader(names, files));
  WriteWhole(folder / "load-clickhouse.sql", ClickHouseTables(names));
  WriteWhole(folder / "load-clickhouse.sh", ClickHouseLoader(names, files));
}
