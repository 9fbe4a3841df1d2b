// chainjoin-sql INPUT: writes to standard output an SQL script that loads
// the tables of INPUT's query and selects the rows chainjoin would append.
// chainjoin-sql --bundle FOLDER [--parts N] INPUT: writes the same as a
// folder of data files, loaders and queries for bulk loading.
#include <charconv>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "errors.h"
#include "platform.h"
#include "programinfo.h"
#include "progress.h"
#include "sqlbundle.h"
#include "sqlexport.h"
#include "sqlinput.h"
#include "sqllimits.h"

namespace {

constexpr std::string_view kHelp =
    "Usage: chainjoin-sql INPUT\n"
    "       chainjoin-sql --bundle FOLDER [--parts N] INPUT\n"
    "\n"
    "Writes to standard output an SQL script that loads the tables of INPUT's\n"
    "query and selects the rows that chainjoin would append, in its order.\n"
    "With --bundle, writes instead into FOLDER (new or empty) one CSV file per\n"
    "table (N per table with --parts, N from 1 to 1000), loaders for SQLite,\n"
    "DuckDB, PostgreSQL and a ClickHouse cluster, and the queries.\n"
    "\n"
    "Exit codes: 0 done; 1 wrong parameters, unreadable input or a FOLDER in\n"
    "use; 3 input that cannot be joined or held in SQL text; 4 failed write to\n"
    "standard output or the bundle; 5 no room in memory or TMPDIR.\n"
    "\n"
    "  chainjoin-sql --help      show this help\n"
    "  chainjoin-sql --version   show the version\n"
    "\n"
    "chainjoin-sql(1) describes the script, the bundle and every message.";

// What the command line asks for.
struct Request {
  std::string_view input;
  std::optional<std::string_view> bundle;  // The folder, for a bundle.
  std::size_t parts = 1;
};

std::optional<std::size_t> Parts(std::string_view text) {
  std::size_t parts = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parts);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (parts < 1 || parts > kMaxBundleParts) return std::nullopt;
  return parts;
}

// The request of `argv`; throws RunError (exit code 1) for any other form.
Request ParseArguments(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1) return Request{args[0], std::nullopt, 1};
  if (args.empty() || args[0] != "--bundle") {
    throw RunError(kExitUsageOrCopy, messages::kSqlUsage);
  }
  if (args.size() == 3) return Request{args[2], args[1], 1};
  const std::optional<std::size_t> parts =
      args.size() == 5 && args[2] == "--parts" ? Parts(args[3]) : std::nullopt;
  if (!parts) throw RunError(kExitUsageOrCopy, messages::kBundleUsage);
  return Request{args[4], args[1], *parts};
}

void PrintNotes(const std::vector<std::string>& notes) {
  progress::Stop();
  for (const std::string& note : notes) std::cerr << note << '\n';
}

// Starts the progress line, unless the script goes to the terminal too.
void StartProgress(const Request& request) {
  if (request.bundle || !IsTerminal(1)) progress::Start("chainjoin-sql");
}

void Export(const Request& request) {
  StartProgress(request);
  const SqlInput input(std::string(request.input).c_str());
  if (request.bundle) {
    progress::Begin("writing the bundle", input.size());
    PrintNotes(WriteSqlBundle(input, std::filesystem::path(*request.bundle), request.parts));
    return;
  }
  // Whatever can make the script fail is found before its first byte.
  progress::Begin("checking the rows", input.size());
  const std::vector<std::string> notes = EngineNotes(input.plan(), CheckRows(input));
  if (!notes.empty()) {
    PrintNotes(notes);
    StartProgress(request);
  }
  std::ios::sync_with_stdio(false);
  progress::Begin("writing the script", input.size());
  WriteSqlScript(input, std::cout);
  if (!std::cout.flush()) throw RunError(kExitWrite, messages::kStdoutFailed);
  progress::Stop();
}

}  // namespace

int main(int argc, char** argv) {
  IgnoreFileSizeLimitSignal();
  TuneAllocator();
  if (const auto answered = AnswerInfoRequest(argc, argv, "chainjoin-sql", kHelp)) {
    return *answered;
  }
  return RunReportingFailure([argc, argv] { Export(ParseArguments(argc, argv)); });
}
