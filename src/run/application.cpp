#include "application.h"

#include <exception>
#include <new>

#include "errors.h"
#include "inputcopy.h"
#include "join.h"
#include "platform.h"

Application::Application(const char* inputPath, const char* outputPath) : outputPath_(outputPath) {
  if (SameFile(inputPath, outputPath)) {
    throw RunError(kExitUsageOrCopy, messages::kSameFile);
  }
  // "Done." would land on the output's first bytes.
  if (StandardOutputIsFile(outputPath)) {
    throw RunError(kExitUsageOrCopy, messages::kStdoutIsOutput);
  }
  bool read = false;
  try {
    read = input.openAndRead(inputPath, outputPath);
  } catch (const std::bad_alloc&) {
    // The copy needs no room for the input: a file is still copied, and
    // the line end appended, before the run ends for want of memory.
    if (!input.sourceIsFile()) throw;
    if (!input.copyUnheld()) throw RunError(kExitUsageOrCopy, messages::kCopyFailed);
    openOutput();
    throw;
  }
  if (!read) throw RunError(kExitUsageOrCopy, messages::kCopyFailed);
  input.startWriting();
}

Application::~Application() = default;

void Application::run() {
  // The tables are read and indexed while the copy is written. A failed
  // copy is reported first, then a failed output, then the input's own
  // failure, which leaves the line end appended.
  std::exception_ptr inputFailure;
  try {
    prepareJoin();
  } catch (...) {
    inputFailure = std::current_exception();
  }
  finishCopy();
  openOutput();
  if (inputFailure) std::rethrow_exception(inputFailure);
  writeResult();
}

void Application::close() { outputFile.close(); }

void Application::finishCopy() {
  if (!input.finishWriting()) throw RunError(kExitUsageOrCopy, messages::kCopyFailed);
}

void Application::openOutput() {
  // A pipe or device gets everything through the one open of the copy.
  const int openDestination = input.takeOpenDestination();
  const bool opened =
      openDestination >= 0 ? outputFile.adopt(openDestination) : outputFile.open(outputPath_);
  if (!opened) throw RunError(kExitOpen, messages::kOpenFailed);
  outputFile.write(kLineEnd);
  outputFile.flush();
}

void Application::prepareJoin() {
  ReadAndPlan(input.bytes(), planned);
  resultHeader = ResultHeader(planned.plan);
  join = std::make_unique<ChainedJoin>(planned.plan);
}

void Application::writeResult() {
  outputFile.writeLine(resultHeader);
  join->writeRows(kLineEnd, [this](std::string_view rows) { outputFile.write(rows); });
}
