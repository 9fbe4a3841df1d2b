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
#include "sqlloaders.h"
#include "sqlnames.h"
#include "sqlquery.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFlushAt = 1 << 20;
// The nested queries carry every row number so far through each level, so
// their text grows with the square of the query's length.
constexpr std::size_t kMaxNestedTables = 1000;

[[noreturn]] void WriteFailed() { throw RunError(kExitWrite, messages::kBundleWriteFailed); }

// A file of the bundle, written through a buffer; close() reports whether
// every byte reached it.
class BundleFile {
 public:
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
  for (const char* quote; (quote = static_cast<const char*>(
                               std::memchr(field.data(), '"', field.size()))) != nullptr;) {
    const auto length = static_cast<std::size_t>(quote - field.data()) + 1;
    out.append(field.data(), length).push_back('"');
    field.remove_prefix(length);
  }
  out.append(field).push_back('"');
}

DataFiles WriteData(const SqlTable& sql, const fs::path& folder, std::size_t parts) {
  const Table& table = *sql.table;
  const std::size_t rows = table.getRowCount();
  const std::size_t last = table.getAttributeCount() - 1;
  DataFiles files;
  auto row = table.rows().begin();
  std::size_t number = 0;
  for (std::size_t part = 0; part < parts; ++part) {
    const std::size_t end = rows / parts * (part + 1) + std::min(part + 1, rows % parts);
    if (end == number) continue;
    std::string name = std::string("data/").append(std::to_string(sql.number));
    if (parts > 1) name.append("-").append(std::to_string(part + 1));
    files.push_back(name + ".csv");
    BundleFile file(folder / files.back());
    std::string& out = file.buffer();
    for (; number < end; ++number, ++row) {
      out.append(std::to_string(number + 1));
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

std::string ClickHouseQuery(const JoinPlan& plan, const SqlNames& names) {
  // The rows come out as they are, one a line, before the closing ";\n".
  std::string query = NestedSelect(plan, names, SqlDialect::kClickHouse);
  return query.insert(query.size() - 2, "\nFORMAT TabSeparatedRaw");
}

// Creates `folder` and its data folder; throws unless `folder` was new or
// empty.
void PrepareFolder(const fs::path& folder) {
  std::error_code error;
  if (fs::exists(folder, error) && !fs::is_empty(folder, error)) {
    throw RunError(kExitUsageOrCopy, messages::kBundleFolderInUse);
  }
  fs::create_directories(folder / "data", error);
  if (error) WriteFailed();
}

}  // namespace

void WriteSqlBundle(const JoinPlan& plan, const fs::path& folder, std::size_t parts) {
  RejectNul(plan);
  const SqlNames names = NameForSql(plan);
  PrepareFolder(folder);
  std::vector<DataFiles> files;
  for (const SqlTable& sql : names.tables) files.push_back(WriteData(sql, folder, parts));
  const std::string header = "-- " + CommentText(ResultHeader(plan)) + "\n";
  WriteWhole(folder / "schema.sql", Schema(names, SqlSchema::kPortable));
  WriteWhole(folder / "query.sql", header + FlatSelect(plan, names));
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
