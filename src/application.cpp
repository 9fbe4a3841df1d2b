#include "application.h"

#include <exception>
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

Application::~Application() = default;

void Application::run() {
  // The copy is written while the tables are read and indexed. Its failure
  // comes first, then the output's, then the query's, which leaves the line
  // end appended.
  try {
    getInput();
  } catch (...) {
    finishCopy();
    throw;
  }
  std::exception_ptr queryFailure;
  try {
    prepareJoin();
  } catch (...) {
    queryFailure = std::current_exception();
  }
  finishCopy();
  openOutput();
  if (queryFailure) std::rethrow_exception(queryFailure);
  writeResult();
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

void Application::prepareJoin() {
  const JoinPlan plan = PlanQuery(queryLine, tables);
  resultHeader = ResultHeader(plan);
  join = std::make_unique<ChainedJoin>(plan);
}

void Application::writeResult() {
  outputFile.writeLine(resultHeader);
  join->writeRows(kLineEnd, [this](std::string_view rows) { outputFile.write(rows); });
}
