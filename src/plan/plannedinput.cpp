/*
 * Turns an input into tables and a plan, from text in memory or by scanning a file; planning comes
 * last because the plan points into the finished `tables`.
 */
#include "plannedinput.h"

#include "inputlayout.h"

void ReadAndPlan(std::string_view text, PlannedInput& input) {
  ReadInputLayout(text, input.queryLine, input.tables);
  input.plan = PlanQuery(input.queryLine, input.tables);
}

bool ScanAndPlan(int file, PlannedExtents& input) {
  if (!ScanInputExtents(file, input.extents)) return false;
  input.tables.reserve(input.extents.tables.size());
  for (const TableExtent& extent : input.extents.tables) {
    // CheckRows needs only the short row, so the rows' text stays empty.
    input.tables.emplace_back(extent.header, extent.headerLine, std::string_view(), extent.rows,
                              extent.shortRow);
  }
  input.plan = PlanQuery(input.extents.queryLine, input.tables);
  return true;
}
