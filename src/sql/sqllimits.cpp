#include "sqllimits.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

#include "errors.h"
#include "sqlnames.h"

namespace {

constexpr std::size_t kSqliteMaxTables = 64;
// DuckDB's parser nests an expression a joined table, and three a level of
// the nested form, up to its depth of 1,000; PostgreSQL's target list, which
// holds the result and each table's row number to order by, takes at most
// 1,664 entries.
constexpr std::size_t kDuckDbMaxTables = 997;
constexpr std::size_t kDuckDbMaxNestedTables = 332;
constexpr std::size_t kPostgresMaxTables = 1663;
constexpr std::size_t kSqliteMaxColumns = 2000;
constexpr std::size_t kPostgresMaxColumns = 1600;
// The longest text value: SQLite's default SQLITE_MAX_LENGTH, and
// PostgreSQL's 1 GB less a byte. Each engine builds a result row as one
// value, and holds each field of a table's row in one.
constexpr std::size_t kSqliteMaxValue = 1000000000;
constexpr std::size_t kPostgresMaxValue = (std::size_t{1} << 30) - 1;

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool HeaderHoldsNul(const Table& table) {
  bool found = HoldsNul(table.getName());
  for (std::size_t i = 0; i < table.getAttributeCount(); ++i) {
    found = found || HoldsNul(table.getAttributeName(i)) || HoldsNul(table.getAttributeType(i));
  }
  return found;
}

// The distinct tables of the plan, in order of first use.
std::vector<const Table*> DistinctTables(const JoinPlan& plan) {
  std::vector<const Table*> distinct;
  std::set<const Table*> seen;
  for (const Table* table : plan.tables) {
    if (seen.insert(table).second) distinct.push_back(table);
  }
  return distinct;
}

// The most bytes a result row can take: the first table's longest row and,
// for each table after it, its longest row with the "," before it, as a
// table adds at most its row's fields to a result row.
std::size_t LongestResultRow(const JoinPlan& plan, const std::vector<RowCheck>& checks) {
  std::map<const Table*, std::size_t> longest;
  for (const RowCheck& check : checks) longest[&check.table()] = check.longestRow();
  std::size_t bytes = 0;
  for (std::size_t position = 0; position < plan.tables.size(); ++position) {
    bytes += longest[plan.tables[position]] + (position > 0 ? 1 : 0);
  }
  return bytes;
}

}  // namespace

void RejectNulInHeaders(const JoinPlan& plan) {
  for (const Table* table : DistinctTables(plan)) {
    if (HeaderHoldsNul(*table)) {
      throw RunError(kExitBadInput, messages::NulInSql(table->getHeaderLine(), table->getName()));
    }
  }
}

// True when `text` is ASCII without a NUL byte, the common case, which
// needs no closer look.
bool IsPlainAscii(std::string_view text) {
  constexpr std::uint64_t kLow = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t block;
    std::memcpy(&block, text.data() + at, 8);
    // A zero byte, or one with its high bit set, sets a high bit here; a
    // borrow can set one only next to a zero byte, in either byte order.
    if (((block - kLow) | block) & kHigh) return false;
  }
  for (; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == 0 || byte >= 0x80) return false;
  }
  return true;
}

void RowCheck::take(std::string_view row) {
  ++line_;
  longest_ = std::max(longest_, row.size());
  if (IsPlainAscii(row)) return;
  if (HoldsNul(row)) throw RunError(kExitBadInput, messages::NulInSql(line_, table_->getName()));
  if (notUtf8Line_ == 0 && !IsUtf8(row)) notUtf8Line_ = line_;
}

void RowCheck::append(const RowCheck& later) {
  line_ = later.line_;
  longest_ = std::max(longest_, later.longest_);
  if (notUtf8Line_ == 0) notUtf8Line_ = later.notUtf8Line_;
}

std::vector<RowCheck> CheckRows(const SqlInput& input) {
  RejectNulInHeaders(input.plan());
  std::vector<RowCheck> checks;
  for (const Table* table : DistinctTables(input.plan())) {
    RowCheck& check = checks.emplace_back(*table);
    input.forEachRow(*table, [&check](std::string_view row) { check.take(row); });
  }
  return checks;
}

namespace {

// Notes the engines that join fewer tables than `plan` does, or hold
// shorter values than its longest result row.
void NoteJoinLimits(const JoinPlan& plan, const std::vector<RowCheck>& checks,
                    std::vector<std::string>& notes) {
  const std::size_t tables = plan.tables.size();
  if (tables > kSqliteMaxTables) {
    notes.push_back(messages::TooManyTables(tables, "SQLite", kSqliteMaxTables));
  }
  if (tables > kDuckDbMaxNestedTables) {
    notes.push_back(
        messages::TooManyTables(tables, "DuckDB", kDuckDbMaxTables, kDuckDbMaxNestedTables));
  }
  if (tables > kClickHouseMaxTables) {
    notes.push_back(messages::TooManyTables(tables, "ClickHouse", kClickHouseMaxTables));
  }
  if (tables > kPostgresMaxTables) {
    notes.push_back(messages::TooManyTables(tables, "PostgreSQL", kPostgresMaxTables));
  }
  const std::size_t longestRow = LongestResultRow(plan, checks);
  if (longestRow > kSqliteMaxValue) {
    notes.push_back(messages::RowsTooLong(longestRow, "SQLite", kSqliteMaxValue));
  }
  if (longestRow > kPostgresMaxValue) {
    notes.push_back(messages::RowsTooLong(longestRow, "PostgreSQL", kPostgresMaxValue));
  }
}

// Notes the engines whose tables hold fewer columns than `check`'s table
// needs, and rows of that table that are not UTF-8.
void NoteTableLimits(const RowCheck& check, std::vector<std::string>& notes) {
  const Table& table = check.table();
  const std::size_t columns = table.getAttributeCount() + 2;  // Row number and rest.
  const std::size_t line = table.getHeaderLine();
  if (columns > kSqliteMaxColumns) {
    notes.push_back(
        messages::TooManyColumns(line, table.getName(), columns, "SQLite", kSqliteMaxColumns));
  }
  if (columns > kPostgresMaxColumns) {
    notes.push_back(messages::TooManyColumns(line, table.getName(), columns, "PostgreSQL",
                                             kPostgresMaxColumns));
  }
  if (check.notUtf8Line() != 0) {
    notes.push_back(messages::NotUtf8(check.notUtf8Line(), table.getName()));
  }
}

}  // namespace

std::vector<std::string> EngineNotes(const JoinPlan& plan, const std::vector<RowCheck>& checks) {
  std::vector<std::string> notes;
  NoteJoinLimits(plan, checks, notes);
  for (const RowCheck& check : checks) NoteTableLimits(check, notes);
  return notes;
}
