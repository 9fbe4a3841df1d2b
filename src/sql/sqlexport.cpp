/*
 * Streams a planned query as one SQL script: table definitions, their rows as INSERT batches, then
 * the SELECT. The names are chosen once and shared by these statements, so they agree. Rows go
 * from the input to the stream a batch at a time, so a large table is not held in memory.
 */
#include "sqlexport.h"

#include <charconv>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "fields.h"
#include "progress.h"
#include "sqlnames.h"
#include "sqlquery.h"

namespace {

constexpr std::size_t kRowsPerInsert = 500;

// Throws RunError (exit code 4) once a write to `out` has failed.
void CheckWritten(const std::ostream& out) {
  if (!out) throw RunError(kExitWrite, messages::kStdoutFailed);
}

// Appends `field` as a single-quoted literal; `quotes` tells whether it
// may hold a quote, which is doubled.
void AppendLiteral(std::string_view field, bool quotes, std::string& out) {
  if (quotes) {
    out.append(Literal(field));
  } else {
    out.push_back('\'');
    out.append(field).push_back('\'');
  }
}

// Writes the INSERT statements of `sql`'s rows, a batch of rows at a time.
void WriteRows(const SqlInput& input, const SqlTable& sql, std::ostream& out) {
  const Table& table = *sql.table;
  const std::size_t last = table.getAttributeCount() - 1;
  const std::string insert = "INSERT INTO " + Identifier(sql.name) + " VALUES\n";
  std::string batch;
  std::size_t row = 0;
  input.forEachRow(table, [&](std::string_view line) {
    // Tested before the row is counted, so statements open at counts 0, 500, 1000, and an empty
    // table gets no INSERT.
    if (row % kRowsPerInsert == 0) batch.append(insert);
    char digits[24];
    const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), ++row);
    batch.append("  (").append(digits, end);
    // One scan of the whole line spares its fields the quote doubling when it holds no quote.
    const bool quotes = std::memchr(line.data(), '\'', line.size()) != nullptr;
    const auto append = [quotes, &batch](std::string_view field) {
      batch.append(", ");
      AppendLiteral(field, quotes, batch);
    };
    // SplitFields hands the attribute fields to `append` and returns the rest of the line, which
    // becomes the last column.
    append(SplitFields(line, last, append));
    const bool batchEnds = row == table.getRowCount() || row % kRowsPerInsert == 0;
    batch.append(batchEnds ? ");\n" : "),\n");
    if (batchEnds) {
      out.write(batch.data(), static_cast<std::streamsize>(batch.size()));
      CheckWritten(out);
      batch.clear();
      // With 1,200 rows, the batches end at 500, 1000 and 1200; remainder 0 means a full 500, and
      // the last adds 200.
      progress::AddRowsWritten(row % kRowsPerInsert == 0 ? kRowsPerInsert : row % kRowsPerInsert);
    }
  });
}

}  // namespace

void WriteSqlScript(const SqlInput& input, std::ostream& out) {
  const JoinPlan& plan = input.plan();
  const SqlNames names = NameForSql(plan);
  out << "-- " << CommentText(ResultHeader(plan)) << '\n';
  for (const SqlTable& sql : names.tables) {
    out << CreateTable(sql, SqlSchema::kPortable);
    CheckWritten(out);
    WriteRows(input, sql, out);
  }
  out << FlatSelect(plan, names);
  CheckWritten(out);
}
