/*
 * Turns an input into tables and a query plan, either from text held in memory or from a scan of a
 * file whose rows stay on disk. Both ways fill the tables vector completely before PlanQuery runs,
 * since the plan keeps pointers into it.
 */
#include "plannedinput.h"

#include <limits>
#include <set>

#include "errors.h"
#include "inputlayout.h"

void ReadAndPlan(std::string_view text, PlannedInput& input) {
  ReadInputLayout(text, input.queryLine, input.tables);
  input.plan = PlanQuery(input.queryLine, input.tables);
}

bool ScanAndPlan(int file, PlannedExtents& input) {
  if (!ScanInputExtents(file, input.extents)) return false;
  input.tables.reserve(input.extents.tables.size());
  // The rows are checked here, from what the scan found, not by the plan.
  const std::size_t unchecked = std::numeric_limits<std::size_t>::max();
  // Tables are added in the order of the extents, because extentOf uses a table's index to find
  // its extent.
  for (const TableExtent& extent : input.extents.tables) {
    input.tables.emplace_back(extent.header, extent.headerLine, std::string_view(), extent.rows,
                              unchecked);
  }
  input.plan = PlanQuery(input.extents.queryLine, input.tables);
  std::set<const Table*> checked;
  for (std::size_t level = 0; level < input.plan.tables.size(); ++level) {
    const Table& table = *input.plan.tables[level];
    const TableExtent& extent = input.extentOf(level);
    // A shortRowLine of 0 means no short row; a table queried twice is checked once.
    if (!checked.insert(&table).second || extent.shortRowLine == 0) continue;
    throw RunError(kExitBadInput,
                   messages::RowTooShort(extent.shortRowLine, table.getName(),
                                         table.getAttributeCount(), extent.shortRowFields));
  }
  return true;
}
