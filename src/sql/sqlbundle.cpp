#include "sqlbundle.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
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
#include "stagedfolder.h"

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
    CheckInterrupts();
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
void AppendQuotedField(std::string_view field, std::string& out) {
  out.push_back('"');
  for (const char* quote; (quote = static_cast<const char*>(
                               std::memchr(field.data(), '"', field.size()))) != nullptr;) {
    const auto length = static_cast<std::size_t>(quote - field.data()) + 1;
    out.append(field.data(), length).push_back('"');
    field.remove_prefix(length);
  }
  out.append(field).push_back('"');
}

// Appends `row`'s fields 0 to `last` and the rest past them, each in
// double quotes and after a ",", for a row without quotes, whose fields go
// as they are: one pass that turns the commas between them into ",".
void AppendUnquotedFields(std::string_view row, std::size_t last, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + row.size() + 3 * last + 7);
  char* to = out.data() + start;
  *to++ = ',';
  *to++ = '"';
  std::size_t at = 0;
  for (std::size_t commas = 0; at < row.size(); ++at) {
    const char byte = row[at];
    if (byte == ',') {
      if (commas++ == last) break;
      *to++ = '"';
      *to++ = ',';
      *to++ = '"';
    } else {
      *to++ = byte;
    }
  }
  *to++ = '"';
  *to++ = ',';
  *to++ = '"';
  to = std::copy(row.begin() + static_cast<std::ptrdiff_t>(at), row.end(), to);
  *to++ = '"';
  out.resize(static_cast<std::size_t>(to - out.data()));
}

// Appends the data line of row `number`, `row`, in a table of `last` + 1
// attributes.
void AppendDataLine(std::size_t number, std::string_view row, std::size_t last, std::string& out) {
  char digits[24];
  const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), number);
  out.append(digits, end);
  if (std::memchr(row.data(), '"', row.size()) == nullptr) {
    AppendUnquotedFields(row, last, out);
  } else {
    const auto append = [&out](std::string_view field) {
      out.push_back(',');
      AppendQuotedField(field, out);
    };
    append(SplitFields(row, last, append));
  }
  out.push_back('\n');
}

// Writes the rows of `sql`'s table, passed through `check`, into
// data/N.csv or `parts` files data/N-P.csv of consecutive rows, leaving out
// empty ones; returns the files written.
DataFiles WriteData(const SqlInput& input, const SqlTable& sql, RowCheck& check,
                    const fs::path& folder, std::size_t parts) {
  const Table& table = *sql.table;
  const std::size_t rows = table.getRowCount();
  const std::size_t last = table.getAttributeCount() - 1;
  DataFiles files;
  std::optional<BundleFile> file;
  std::size_t number = 0;
  std::size_t part = 0;
  std::size_t partEnd = 0;  // The number of the first row past the part.
  input.forEachRow(table, [&](std::string_view row) {
    check.take(row);
    while (number == partEnd) {
      partEnd = rows / parts * (part + 1) + std::min(part + 1, rows % parts);
      ++part;
      if (partEnd == number) continue;
      std::string name = std::string("data/").append(std::to_string(sql.number));
      if (parts > 1) name.append("-").append(std::to_string(part));
      files.push_back(name + ".csv");
      if (file) file->close();
      file.emplace(folder / files.back());
    }
    AppendDataLine(++number, row, last, file->buffer());
    file->flushIfFull();
  });
  if (file) file->close();
  return files;
}

std::string ClickHouseQuery(const JoinPlan& plan, const SqlNames& names) {
  // The rows come out as they are, one a line, before the closing ";\n".
  std::string query = NestedSelect(plan, names, SqlDialect::kClickHouse);
  return query.insert(query.size() - 2, "\nFORMAT TabSeparatedRaw");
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
  if (!fs::create_directory(to / "data", error)) WriteFailed();
  std::vector<DataFiles> files;
  std::vector<RowCheck> checks;
  bool utf8 = true;
  for (const SqlTable& sql : names.tables) {
    RowCheck& check = checks.emplace_back(*sql.table);
    files.push_back(WriteData(input, sql, check, to, parts));
    utf8 = utf8 && check.notUtf8Line() == 0;
  }
  const std::string header = "-- " + CommentText(ResultHeader(plan)) + "\n";
  WriteWhole(to / "schema.sql", Schema(names, SqlSchema::kPortable));
  WriteWhole(to / "query.sql", header + FlatSelect(plan, names));
  if (plan.tables.size() <= kMaxNestedTables) {
    WriteWhole(to / "query-nested.sql", header + NestedSelect(plan, names, SqlDialect::kStandard));
    WriteWhole(to / "query-clickhouse.sql", header + ClickHouseQuery(plan, names));
  }
  WriteWhole(to / "load-sqlite.sql", SqliteLoader(names, files));
  WriteWhole(to / "load-duckdb.sql", DuckDbLoader(names, files));
  WriteWhole(to / "load-postgresql.sql", PostgreSqlLoader(names, files, utf8));
  WriteWhole(to / "load-clickhouse.sql", ClickHouseTables(names));
  WriteWhole(to / "load-clickhouse.sh", ClickHouseLoader(names, files));
  staged.complete();
  return EngineNotes(plan, checks);
}
