#include "application.h"

#include <filesystem>
#include <system_error>

#include "errors.h"
#include "fcopy.h"
#include "inputlayout.h"
#include "join.h"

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

void Application::getInput() { ReadInputLayout(inputFile.bytes(), queryLine, tables); }

void Application::result(std::string_view query, OutputFile& out) {
  const JoinPlan plan = PlanQuery(query, tables);
  const std::string header = ResultHeader(plan);
  ChainedJoin join(plan);
  out.writeLine(header);
  join.writeRows(kLineEnd, [&out](std::string_view rows) { out.write(rows); });
}
