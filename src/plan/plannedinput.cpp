#include "plannedinput.h"

#include "inputlayout.h"

void ReadAndPlan(std::string_view text, PlannedInput& input) {
  ReadInputLayout(text, input.queryLine, input.tables);
  input.plan = PlanQuery(input.queryLine, input.tables);
}
