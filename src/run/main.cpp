// chainjoin INPUT OUTPUT: copies INPUT to OUTPUT and appends the result of
// the chained join that INPUT's query names.
#include <iostream>

#include "application.h"
#include "errors.h"
#include "platform.h"
#include "programinfo.h"
#include "progress.h"

namespace {

constexpr std::string_view kHelp =
    "Usage: chainjoin INPUT OUTPUT\n"
    "\n"
    "Copies INPUT to OUTPUT byte for byte, joins the tables that the query on\n"
    "INPUT's first line names, left to right, and appends the result: a header\n"
    "line with the joined columns and their types, then one line per joined row.\n"
    "Prints \"Done.\" when the run completed. OUTPUT is created, or emptied,\n"
    "even when INPUT cannot be read; `chainjoin --help extra` empties a file\n"
    "named extra.\n"
    "\n"
    "Exit codes: 0 done; 1 wrong parameters, same file twice or failed copy;\n"
    "2 output not opened again after the copy; 3 input that cannot be joined;\n"
    "4 failed write; 5 no room in memory or TMPDIR.\n"
    "\n"
    "  chainjoin --help      show this help\n"
    "  chainjoin --version   show the version\n"
    "\n"
    "chainjoin(1) describes the input format and every message.";

}  // namespace

int main(int argc, char** argv) {
  IgnoreFileSizeLimitSignal();
  TuneAllocator();
  // Comes before the count check because `chainjoin --help` carries a single argument and would
  // otherwise be refused as wrong usage.
  if (const auto answered = AnswerInfoRequest(argc, argv, "chainjoin", kHelp)) return *answered;
  if (argc != 3) return Fail(kExitUsageOrCopy, messages::kUsage);
  progress::Start("chainjoin");
  // The Application lives only inside this call, so its destructor has run, and the output stream
  // is closed, before the exit code is looked at.
  const int exitCode = RunReportingFailure([argv] {
    Application application(argv[1], argv[2]);
    application.run();
    // Closing explicitly is what reports a late write failure: the destructor of OutputFile
    // neither flushes its buffer nor looks at the result of fclose.
    application.close();
  });
  if (exitCode != kExitOk) return exitCode;
  progress::Stop();
  // endl flushes, so the stream state tested next covers the write itself; a failure there gives
  // exit code 4 although the output file is complete.
  std::cout << messages::kDone << std::endl;
  return std::cout ? kExitOk : Fail(kExitWrite, messages::kStdoutFailed);
}
