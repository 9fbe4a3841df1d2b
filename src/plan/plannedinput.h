// An input read and its query planned, as both programs start.
#ifndef CHAINJOIN_PLANNEDINPUT_H_
#define CHAINJOIN_PLANNEDINPUT_H_

#include <string_view>
#include <vector>

#include "inputextents.h"
#include "queryplan.h"
#include "table.h"

// The query line, the tables and the plan of an input. The line and the
// tables are views into the input's text, the plan points into `tables`.
struct PlannedInput {
  std::string_view queryLine;
  std::vector<Table> tables;
  JoinPlan plan;
};

// Reads the query line and the tables of `text` and plans the query into
// `input`. Throws RunError as ReadInputLayout and PlanQuery do. REQUIRES:
// `input` is empty; `text` outlives it.
void ReadAndPlan(std::string_view text, PlannedInput& input);

// The tables and the plan of an input too large to hold. The tables' names
// and attributes are views into `extents`; their rows are not held, and
// plan table t's rows lie in extents.tables[extentOf(t)].
struct PlannedExtents {
  InputExtents extents;
  std::vector<Table> tables;
  JoinPlan plan;

  const TableExtent& extentOf(std::size_t level) const { return extentOf(*plan.tables[level]); }
  // The extent of `table`, one of `tables`.
  const TableExtent& extentOf(const Table& table) const {
    return extents.tables[static_cast<std::size_t>(&table - tables.data())];
  }
};

// Reads the layout of the regular file `file` a block at a time and plans
// its query into `input`, with the same failures, in the same order, as
// ReadAndPlan for the same bytes. Returns false when a read fails.
// REQUIRES: `input` is empty.
bool ScanAndPlan(int file, PlannedExtents& input);

#endif  // CHAINJOIN_PLANNEDINPUT_H_
