// chainjoin INPUT OUTPUT: copies INPUT to OUTPUT and appends the result of
// the chained join that INPUT's query names.
#include <iostream>

#include "application.h"
#include "errors.h"

int main(int argc, char** argv) {
  ReportFileSizeLimitAsWriteFailure();
  if (argc != 3) return Fail(kExitUsageOrCopy, messages::kUsage);
  const int exitCode = RunReportingFailure([argv] {
    Application application(argv[1], argv[2]);
    application.run();
    application.close();
  });
  if (exitCode != kExitOk) return exitCode;
  std::cout << messages::kDone << std::endl;
  return std::cout ? kExitOk : Fail(kExitWrite, messages::kStdoutFailed);
}
