/*
 * Turns a query line into a JoinPlan and derives the result header from it. PlanQuery cuts the
 * line into names, finds their tables, links adjacent pairs through LinkColumn and has
 * CheckJoinLimits reject what cannot be joined. Failures are thrown, so ResultHeader can subtract
 * the shared columns of a returned plan without wrapping.
 */
#include "queryplan.h"

#include <set>
#include <unordered_map>

#include "errors.h"
#include "fields.h"
#include "stringutils.h"

namespace {

void CheckRows(const Table& table) {
  const ShortRow row = table.getShortRow();
  if (row.line == 0) return;
  throw RunError(kExitBadInput, messages::RowTooShort(row.line, table.getName(),
                                                      table.getAttributeCount(), row.fields));
}

void AppendEntry(const Table& table, std::size_t attribute, std::string& out) {
  out.append(table.getAttributeName(attribute))
      .append(" ")
      .append(table.getAttributeType(attribute));
}

}  // namespace

void ParseQueryTableNames(std::string_view queryLine, std::vector<std::string_view>& names) {
  std::size_t open = queryLine.find('(');
  std::string_view list = open == std::string_view::npos ? queryLine : queryLine.substr(open + 1);
  // Searched in `list`, so a ")" ahead of the "(" does not count: 'x)(R' is rejected.
  std::size_t close = list.rfind(')');
  if (close == std::string_view::npos) {
    throw RunError(kExitBadInput, messages::QueryWithoutClosingParen());
  }
  list = list.substr(0, close);
  if (list.empty()) throw RunError(kExitBadInput, messages::QueryNamesNoTable());
  StringUtils::SplitAtSeparators(list, ",", names);
}

JoinPlan PlanQuery(std::string_view queryLine, const std::vector<Table>& tables) {
  std::vector<std::string_view> names;
  ParseQueryTableNames(queryLine, names);
  std::unordered_map<std::string_view, const Table*> byName;  // The first of each name.
  byName.reserve(tables.size());
  // emplace leaves a name already present alone, so the earlier of two tables with one name is
  // joined.
  for (const Table& table : tables) byName.emplace(table.getName(), &table);
  JoinPlan plan;
  plan.tables.reserve(names.size());
  for (std::string_view name : names) {
    auto found = byName.find(name);
    if (found == byName.end()) throw RunError(kExitBadInput, messages::UnknownTable(name));
    plan.tables.push_back(found->second);
  }
  for (std::size_t level = 1; level < plan.tables.size(); ++level) {
    plan.linkColumns.push_back(LinkColumn(*plan.tables[level - 1], *plan.tables[level]));
  }
  CheckJoinLimits(plan);
  return plan;
}

std::ptrdiff_t LinkColumn(const Table& left, const Table& right) {
  if (left.getAttributeCount() == 0) return -1;
  std::string_view linkName = left.getAttributeName(left.getAttributeCount() - 1);
  // The earliest match wins: for R(a, b) and S(c, b, b) the result is 1, so S shares c and b.
  for (std::size_t i = 0; i < right.getAttributeCount(); ++i) {
    if (right.getAttributeName(i) == linkName) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

void CheckJoinLimits(const JoinPlan& plan) {
  for (const Table* table : plan.tables) {
    if (table->getAttributeCount() == 0) {
      throw RunError(kExitBadInput,
                     messages::TableWithoutAttributes(table->getHeaderLine(), table->getName()));
    }
  }
  for (std::size_t level = 1; level < plan.tables.size(); ++level) {
    const Table& left = *plan.tables[level - 1];
    const std::size_t shared = plan.sharedColumns(level);
    // JoinPlan::link subtracts the shared columns from this count, which would wrap if they were
    // more. R(b) and S(a, b) have link column 1, so 2 shared columns against 1, and are rejected.
    if (shared > left.getAttributeCount()) {
      throw RunError(
          kExitBadInput,
          messages::OverlapTooWide(left.getHeaderLine(), left.getName(), left.getAttributeCount(),
                                   plan.tables[level]->getName(), shared));
    }
  }
  // The set only skips tables named more than once; the walk over plan.tables makes the first bad
  // table in query order the one reported.
  std::set<const Table*> checked;
  for (const Table* table : plan.tables) {
    if (checked.insert(table).second) CheckRows(*table);
  }
}

std::string ResultHeader(const JoinPlan& plan) {
  std::string header = "result(";
  bool first = true;
  for (std::size_t level = 0; level < plan.tables.size(); ++level) {
    const Table& table = *plan.tables[level];
    std::size_t contributed = table.getAttributeCount();
    // Shared columns are left to the next table, so they appear once: Enrol gives 3 - 2 = 1 entry,
    // student, and Offer, being last, all 3 of its own.
    if (level + 1 < plan.tables.size()) contributed -= plan.sharedColumns(level + 1);
    for (std::size_t attribute = 0; attribute < contributed; ++attribute) {
      if (!first) header.append(", ");
      first = false;
      AppendEntry(table, attribute, header);
    }
  }
  return header + ")";
}
