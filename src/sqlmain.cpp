// chainjoin-sql INPUT: writes to standard output an SQL script that loads
// the tables of INPUT's query and selects the rows chainjoin would append.
#include <iostream>
#include <new>
#include <string_view>
#include <vector>

#include "bytebuffer.h"
#include "errors.h"
#include "inputlayout.h"
#include "join.h"
#include "sqlexport.h"

namespace {

int Fail(int exitCode, std::string_view message) {
  std::cerr << message << std::endl;
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail(kExitUsageOrCopy, messages::kSqlUsage);
  try {
    ByteBuffer input;
    if (!input.readFile(argv[1])) return Fail(kExitUsageOrCopy, messages::kReadFailed);
    std::string_view queryLine;
    std::vector<Table> tables;
    ReadInputLayout(input.view(), queryLine, tables);
    const JoinPlan plan = PlanQuery(queryLine, tables);
    std::ios::sync_with_stdio(false);
    WriteSqlScript(plan, std::cout);
    if (!std::cout.flush()) return Fail(kExitWrite, messages::kWriteFailed);
  } catch (const RunError& error) {
    return Fail(error.exitCode(), error.what());
  } catch (const std::bad_alloc&) {
    return Fail(kExitOutOfMemory, messages::kOutOfMemory);
  }
  return kExitOk;
}
