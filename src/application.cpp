#include "application.h"

#include <filesystem>
#include <system_error>

#include "errors.h"
#include "fcopy.h"
#include "join.h"
#include "linereader.h"

namespace {

// True when both paths lead to one file, through links or spelling alike.
bool SameFile(const char* first, const char* second) {
  std::error_code error;
  return std::filesystem::equivalent(first, second, error) && !error;
}

}  // namespace

Application::Application(const char* inputPath, const char* outputPath) : outputPath(outputPath) {
  if (SameFile(inputPath, outputPath)) {
    throw RunError(kExitUsageOrCopy, messages::kSameFile);
  }
  if (!inputFile.read(inputPath, outputPath)) {
    throw RunError(kExitUsageOrCopy, messages::kCopyFailed);
  }
  inputFile.startWriting();
}

void Application::run() {
  // The copy is written while the tables are read; its failure comes first.
  try {
    getInput();
  } catch (...) {
    finishCopy();
    throw;
  }
  finishCopy();
  openOutput();
  result(queryLine, outputFile);
}

void Application::close() { outputFile.close(); }

void Application::finishCopy() {
  if (!inputFile.finishWriting()) throw RunError(kExitUsageOrCopy, messages::kCopyFailed);
}

void Application::openOutput() {
  if (!outputFile.open(outputPath)) throw RunError(kExitOpen, messages::kOpenFailed);
  outputFile.write(kLineEnd);
  outputFile.flush();
}

void Application::getInput() {
  LineReader input(inputFile.bytes());
  std::string_view ignored;
  input.next(queryLine);
  input.next(ignored);
  for (;;) {
    // Empty lines where a block would start are skipped.
    LineReader probe = input;
    std::string_view header;
    while (probe.next(header) && header.empty()) input = probe;
    if (input.atEnd()) break;
    Table table;
    table.load(input);
    tables.push_back(std::move(table));
  }
}

std::ptrdiff_t Application::getTable(std::string_view name) const {
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (tables[i].getName() == name) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

void Application::result(std::string_view query, OutputFile& out) {
  ParseQueryTableNames(query, queryTableNames);
  JoinPlan plan;
  for (std::string_view name : queryTableNames) {
    std::ptrdiff_t index = getTable(name);
    if (index < 0) throw RunError(kExitBadInput, messages::UnknownTable(name));
    plan.tables.push_back(&tables[static_cast<std::size_t>(index)]);
  }
  for (std::size_t pair = 0; pair + 1 < plan.tables.size(); ++pair) {
    linkColumns.push_back(LinkColumn(*plan.tables[pair], *plan.tables[pair + 1]));
  }
  plan.linkColumns = linkColumns;
  CheckJoinLimits(plan);

  const std::string header = ResultHeader(plan);
  ChainedJoin join(std::move(plan));
  out.writeLine(header);
  join.writeRows(kLineEnd, [&out](std::string_view rows) { out.write(rows); });
}
