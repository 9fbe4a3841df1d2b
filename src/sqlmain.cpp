// chainjoin-sql INPUT: writes to standard output an SQL script that loads
// the tables of INPUT's query and selects the rows chainjoin would append.
#include <iostream>
#include <string_view>
#include <vector>

#include "bytebuffer.h"
#include "errors.h"
#include "inputlayout.h"
#include "join.h"
#include "sqlexport.h"

int main(int argc, char** argv) {
  ReportFileSizeLimitAsWriteFailure();
  if (argc != 2) return Fail(kExitUsageOrCopy, messages::kSqlUsage);
  return RunReportingFailure([argv] {
    ByteBuffer input;
    if (!input.readFile(argv[1])) throw RunError(kExitUsageOrCopy, messages::kReadFailed);
    std::string_view queryLine;
    std::vector<Table> tables;
    ReadInputLayout(input.view(), queryLine, tables);
    const JoinPlan plan = PlanQuery(queryLine, tables);
    std::ios::sync_with_stdio(false);
    WriteSqlScript(plan, std::cout);
    if (!std::cout.flush()) throw RunError(kExitWrite, messages::kStdoutFailed);
  });
}
