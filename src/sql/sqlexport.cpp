#include "sqlexport.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "fields.h"
#include "sqllimits.h"
#include "sqlnames.h"
#include "sqlquery.h"

namespace {

constexpr std::size_t kRowsPerInsert = 500;

// Throws RunError (exit code 4) once a write to `out` has failed.
void CheckWritten(const std::ostream& out) {
  if (!out) throw RunError(kExitWrite, messages::kStdoutFailed);
}

void WriteRows(const SqlTable& sql, std::ostream& out) {
  const Table& table = *sql.table;
  const std::size_t last = table.getAttributeCount() - 1;
  std::size_t row = 0;
  for (std::string_view line : table.rows()) {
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
  }
}

}  // namespace

void WriteSqlScript(const JoinPlan& plan, std::ostream& out) {
  // Whatever can make the script fail is found before its first byte.
  RejectNul(plan);
  const SqlNames names = NameForSql(plan);
  out << "-- " << CommentText(ResultHeader(plan)) << '\n';
  for (const SqlTable& sql : names.tables) {
    out << CreateTable(sql, SqlSchema::kPortable);
    CheckWritten(out);
    WriteRows(sql, out);
  }
  out << FlatSelect(plan, names);
  CheckWritten(out);
}
