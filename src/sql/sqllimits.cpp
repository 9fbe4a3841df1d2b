#include "sqllimits.h"

#include <set>
#include <string_view>

#include "errors.h"
#include "sqlnames.h"

namespace {

constexpr std::size_t kSqliteMaxTables = 64;
constexpr std::size_t kSqliteMaxColumns = 2000;
constexpr std::size_t kPostgresMaxColumns = 1600;

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool HeaderHoldsNul(const Table& table) {
  bool found = HoldsNul(table.getName());
  for (std::size_t i = 0; i < table.getAttributeCount(); ++i) {
    found = found || HoldsNul(table.getAttributeName(i)) || HoldsNul(table.getAttributeType(i));
  }
  return found;
}

// The input line of the first row of `table` that `fails`, or 0.
template <class Fails>
std::size_t FirstRowLine(const Table& table, Fails fails) {
  std::size_t row = 0;
  for (std::string_view line : table.rows()) {
    if (fails(line)) return table.getHeaderLine() + 1 + row;
    ++row;
  }
  return 0;
}

std::vector<const Table*> DistinctTables(const JoinPlan& plan) {
  std::vector<const Table*> distinct;
  std::set<const Table*> seen;
  for (const Table* table : plan.tables) {
    if (seen.insert(table).second) distinct.push_back(table);
  }
  return distinct;
}

}  // namespace

void RejectNul(const JoinPlan& plan) {
  for (const Table* table : DistinctTables(plan)) {
    std::size_t line = HeaderHoldsNul(*table) ? table->getHeaderLine() : 0;
    if (line == 0 && HoldsNul(table->getRowsText())) line = FirstRowLine(*table, HoldsNul);
    if (line != 0) throw RunError(kExitBadInput, messages::NulInSql(line, table->getName()));
  }
}

std::vector<std::string> EngineNotes(const JoinPlan& plan) {
  std::vector<std::string> notes;
  if (plan.tables.size() > kSqliteMaxTables) {
    notes.push_back(messages::TooManyTablesForSqlite(plan.tables.size()));
  }
  for (const Table* table : DistinctTables(plan)) {
    const std::size_t columns = table->getAttributeCount() + 2;  // Row number and rest.
    const std::size_t line = table->getHeaderLine();
    if (columns > kSqliteMaxColumns) {
      notes.push_back(
          messages::TooManyColumns(line, table->getName(), columns, "SQLite", kSqliteMaxColumns));
    }
    if (columns > kPostgresMaxColumns) {
      notes.push_back(messages::TooManyColumns(line, table->getName(), columns, "PostgreSQL",
                                               kPostgresMaxColumns));
    }
    if (!IsUtf8(table->getRowsText())) {
      const auto broken = [](std::string_view row) { return !IsUtf8(row); };
      notes.push_back(messages::NotUtf8(FirstRowLine(*table, broken), table->getName()));
    }
  }
  return notes;
}
