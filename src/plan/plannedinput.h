// An input read and its query planned, as both programs start.
#ifndef CHAINJOIN_PLANNEDINPUT_H_
#define CHAINJOIN_PLANNEDINPUT_H_

#include <string_view>
#include <vector>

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

#endif  // CHAINJOIN_PLANNEDINPUT_H_
