// Fuzzes a whole run, from input bytes to output bytes. Every run must end
// either completed, with the output starting with the input's bytes, then a
// line end, the header, and rows that each start with a row of the first
// query table, in that table's order, and hold one field per result column
// plus that row's surplus fields; or failed, with a non-zero exit code and a
// one-line message.
//
// Runs are made in memory, the output built from the input's bytes as the
// tool builds it, so that many thousands are made each second; with
// CHAINJOIN_FUZZ_FILES set, each run goes through files as the tool's own
// does. Seed it with the end-to-end cases' inputs (tests/cases/*/input).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "application.h"
#include "errors.h"
#include "fields.h"
#include "inputlayout.h"
#include "join.h"
#include "outputfile.h"

namespace {

namespace fs = std::filesystem;

// Results can be far larger than their input; a limit on the output turns
// an endless result into a write failure, which is a valid end of a run.
constexpr std::size_t kOutputLimit = 16 << 20;

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Paths {
  fs::path input;
  fs::path output;
};

const Paths& TempPaths() {
  static const Paths paths = [] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{static_cast<rlim_t>(kOutputLimit), static_cast<rlim_t>(kOutputLimit)};
    setrlimit(RLIMIT_FSIZE, &limit);
    fs::path dir = fs::temp_directory_path() / ("chainjoin-fuzz-" + std::to_string(getpid()));
    fs::create_directories(dir);
    return Paths{dir / "input", dir / "output"};
  }();
  return paths;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Result columns named by the header line: entries are "name type" pairs
// separated by ", ", and neither part holds a blank.
std::size_t CountColumns(std::string_view header) {
  Require(header.substr(0, 7) == "result(" && header.back() == ')');
  const std::string_view list = header.substr(7, header.size() - 8);
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), ' ')) / 2 + 1;
}

// True when `row` starts with the first table's row `line` and holds one
// field per result column besides that row's surplus fields.
bool ComesFrom(std::string_view row, const Table& first, std::string_view text,
               std::size_t columns) {
  if (row.substr(0, text.size()) != text) return false;
  if (row.size() > text.size() && row[text.size()] != ',') return false;
  const std::size_t surplus = CountFields(text) - first.getAttributeCount();
  return CountFields(row) == columns + surplus;
}

void CheckCompletedRun(const std::string& input, const std::string& output) {
  Require(output.size() > input.size() && output.compare(0, input.size(), input) == 0);
  Require(output[input.size()] == '\n');
  std::string_view appended(output);
  appended.remove_prefix(input.size() + 1);
  const std::size_t headerEnd = appended.find('\n');
  Require(headerEnd != std::string_view::npos && appended.back() == '\n');
  const std::size_t columns = CountColumns(appended.substr(0, headerEnd));
  appended.remove_prefix(headerEnd + 1);

  // The run succeeded, so the same input plans again; rows are matched to
  // first-table rows greedily, in order.
  PlannedInput planned;
  ReadAndPlan(input, planned);
  const Table& first = *planned.plan.tables.front();
  const std::vector<std::string_view> firstRows(first.rows().begin(), first.rows().end());
  std::size_t line = 0;
  while (!appended.empty()) {
    const std::size_t end = appended.find('\n');
    const std::string_view row = appended.substr(0, end);
    while (line < firstRows.size() && !ComesFrom(row, first, firstRows[line], columns)) ++line;
    Require(line < firstRows.size());
    appended.remove_prefix(end + 1);
  }
}

// The output of a run over `input` through files, as the tool makes it.
std::string RunThroughFiles(const std::string& input) {
  const Paths& paths = TempPaths();
  std::ofstream(paths.input, std::ios::binary) << input;
  Application application(paths.input.c_str(), paths.output.c_str());
  application.run();
  application.close();
  return ReadAll(paths.output);
}

// The output of a run over `input` made in memory: the copy, the line end,
// the header and the rows, from the same reading, planning and join.
std::string RunInMemory(const std::string& input) {
  std::string output = input;
  PlannedInput planned;
  ReadAndPlan(input, planned);
  const JoinPlan& plan = planned.plan;
  ChainedJoin join(plan);
  output.append(kLineEnd).append(ResultHeader(plan)).append(kLineEnd);
  join.writeRows(kLineEnd, [&output](std::string_view rows) {
    if (output.size() + rows.size() > kOutputLimit) {
      throw RunError(kExitWrite, messages::kWriteFailed);
    }
    output.append(rows);
  });
  return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool throughFiles = std::getenv("CHAINJOIN_FUZZ_FILES") != nullptr;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string output;
  try {
    output = throughFiles ? RunThroughFiles(input) : RunInMemory(input);
  } catch (const RunError& error) {
    const std::string_view message = error.what();
    Require(error.exitCode() != 0 && !message.empty() &&
            message.find('\n') == std::string_view::npos);
    return 0;
  }
  CheckCompletedRun(input, output);
  return 0;
}
