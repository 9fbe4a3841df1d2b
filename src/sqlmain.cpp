// chainjoin-sql INPUT: writes to standard output an SQL script that loads
// the tables of INPUT's query and selects the rows chainjoin would append.
#include <iostream>
#include <string_view>
#include <vector>

#include "bytebuffer.h"
#include "errors.h"
#include "inputlayout.h"
#include "join.h"
#include "programinfo.h"
#include "sqlexport.h"

namespace {

constexpr std::string_view kHelp =
    "Usage: chainjoin-sql INPUT\n"
    "\n"
    "Writes to standard output an SQL script that loads the tables of INPUT's\n"
    "query and selects the rows that chainjoin would append, in its order.\n"
    "\n"
    "Exit codes: 0 done; 1 wrong parameters or unreadable input; 3 input that\n"
    "cannot be joined or held in SQL text; 4 failed write to standard output;\n"
    "5 input too large for memory.\n"
    "\n"
    "  chainjoin-sql --help      show this help\n"
    "  chainjoin-sql --version   show the version\n"
    "\n"
    "chainjoin-sql(1) describes the script and every message.";

}  // namespace

// Returns the exit status: a request for help or the version is answered first, then the argument
// count is checked, and only then is INPUT opened.
int main(int argc, char** argv) {
  ReportFileSizeLimitAsWriteFailure();
  if (const auto answered = AnswerInfoRequest(argc, argv, "chainjoin-sql", kHelp)) {
    return *answered;
  }
  // argc counts the program's own name, so 2 means exactly one INPUT.
  if (argc != 2) return Fail(kExitUsageOrCopy, messages::kSqlUsage);
  return RunReportingFailure([argv] {
    // Declared before the tables because their names and rows are views into its bytes, so it must
    // outlive them.
    ByteBuffer input;
    if (!input.readFile(argv[1])) throw RunError(kExitUsageOrCopy, messages::kReadFailed);
    std::string_view queryLine;
    std::vector<Table> tables;
    ReadInputLayout(input.view(), queryLine, tables);
    // Planning comes before the first write, so a query rejected here leaves standard output
    // empty.
    const JoinPlan plan = PlanQuery(queryLine, tables);
    std::ios::sync_with_stdio(false);
    WriteSqlScript(plan, std::cout);
    // Bytes may still sit in the stream's buffer, so a full device may show only at this flush;
    // without the check such a run would exit with 0.
    if (!std::cout.flush()) throw RunError(kExitWrite, messages::kStdoutFailed);
  });
}
