#include "sqlexport.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "fields.h"
#include "sqlnames.h"
#include "sqlquery.h"

namespace {

constexpr std::size_t kRowsPerInsert = 500;

// Throws RunError (exit code 4) once a write to `out` has failed.
void CheckWritten(const std::ostream& out) {
  if (!out) throw RunError(kExitWrite, messages::kStdoutFailed);
}

void WriteRows(const SqlInput& input, const SqlTable& sql, std::ostream& out) {
  const Table& table = *sql.table;
  const std::size_t last = table.getAttributeCount() - 1;
  std::size_t row = 0;
  input.forEachRow(table, [&](std::string_view line) {
    if (row % kRowsPerInsert == 0) {
      out << "INSERT INTO " << Identifier(sql.name) << " VALUES\n";
    }
    out << "  (" << row + 1;
    const std::string_view rest =
        SplitFields(line, last, [&out](std::string_view field) { out << ", " << Literal(field); });
    out << ", " << Literal(rest) << ')';
    ++row;
    const bool batchEnds = row == table.getRowCount() || row % kRowsPerInsert == 0;
    out << (batchEnds ? ";\n" : ",\n");
    if (batchEnds) CheckWritten(out);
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
