#include "application.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <new>

#include "errors.h"
#include "inputcopy.h"
#include "join.h"
#include "parallel.h"
#include "platform.h"
#include "progress.h"
#include "spilljoin.h"

namespace {

constexpr std::uint64_t kRoomForACopyThread = std::uint64_t{256} << 20;
// What the run's buffers take at the least: reading the input, a block of
// rows, the output's buffer, the temporary files'.
constexpr std::uint64_t kLeastReserve = std::uint64_t{4} << 20;

// Memory kept free for what the run needs beside the input: buffers,
// threads' stacks, the program itself; a quarter of what is left, at least
// kLeastReserve where as much is left, at most 64 MB.
std::uint64_t Reserve(std::uint64_t left) {
  return std::min<std::uint64_t>(std::uint64_t{64} << 20,
                                 std::max(left / 4, std::min(left, kLeastReserve)));
}

// The memory left for an input joined in memory and its indexes, beside
// what the run keeps and room to write the rows.
std::uint64_t RoomForTheJoin() {
  const std::uint64_t left = MemoryLeft();
  const std::uint64_t kept = Reserve(left) + ChainedJoin::WritingMemory(1, 1);
  return left > kept ? left - kept : 0;
}

// Whether an input of `bytes` can be joined in memory: the run takes up to
// about 1.5 times the input.
bool FitsInMemory(std::uint64_t bytes) {
  const std::uint64_t room = RoomForTheJoin();
  return room > 0 && room / 3 * 2 >= bytes;
}

// Whether an input of `bytes`, already held, can be joined in memory: its
// indexes take up to about half its size.
bool FitsOnceHeld(std::uint64_t bytes) {
  const std::uint64_t room = RoomForTheJoin();
  return room > 0 && room * 2 >= bytes;
}

// The memory the join through temporary files may hold at once.
std::uint64_t SpillBudget() {
  const std::uint64_t left = MemoryLeft();
  return left - Reserve(left);
}

}  // namespace

Application::Application(const char* inputPath, const char* outputPath) : outputPath_(outputPath) {
  if (SameFile(inputPath, outputPath)) {
    throw RunError(kExitUsageOrCopy, messages::kSameFile);
  }
  // "Done." would land on the output's first bytes, and a message would.
  if (StandardStreamIsFile(1, outputPath)) {
    throw RunError(kExitUsageOrCopy, messages::kStdoutIsOutput);
  }
  if (StandardStreamIsFile(2, outputPath)) {
    throw RunError(kExitUsageOrCopy, messages::kStderrIsOutput);
  }
  if (!input.open(inputPath, outputPath)) throw RunError(kExitUsageOrCopy, messages::kCopyFailed);
  // A file larger than the memory left is joined through temporary files;
  // so is one that turns out not to fit after all.
  spilled_ = input.sourceIsFile() && !FitsInMemory(input.sourceSize());
  if (spilled_) return;
  bool read = false;
  try {
    progress::Begin("reading the input", input.sourceSize());
    read = input.read();
    // A pipe's size is known only once it is read.
    if (read && !input.sourceIsFile() && !FitsOnceHeld(input.bytes().size())) {
      throw std::bad_alloc();
    }
  } catch (const std::bad_alloc&) {
    // A pipe too large to hold is first moved to a temporary file.
    if (!input.sourceIsFile()) spoolInput();
    input.releaseBytes();
    spilled_ = true;
    return;
  }
  if (!read) throw RunError(kExitUsageOrCopy, messages::kCopyFailed);
  input.startWriting();
}

Application::~Application() = default;

void Application::run() {
  // The tables are read and the join prepared while the copy is written.
  // A failed copy is reported first, then a failed output, then the
  // input's own failure, which leaves the line end appended.
  std::exception_ptr inputFailure;
  const bool copied = spilled_ ? prepareSpilled([this] { return input.copyUnheld(); },
                                                input.reserveRoomForCopy(), inputFailure)
                               : prepareHeld(inputFailure);
  if (!copied) throw RunError(kExitUsageOrCopy, messages::kCopyFailed);
  openOutput();
  if (inputFailure) std::rethrow_exception(inputFailure);
  outputFile.writeLine(resultHeader);
  writeJoinRows();
}

bool Application::prepareHeld(std::exception_ptr& inputFailure) {
  try {
    prepareJoin();
    // Once rows are written, running out of memory could not be undone.
    if (MemoryLeft() < ChainedJoin::WritingMemory(1, join->levels())) throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
    return prepareSpilledOnceCopied(inputFailure);
  } catch (...) {
    inputFailure = std::current_exception();
  }
  return input.finishWriting();
}

bool Application::prepareSpilledOnceCopied(std::exception_ptr& inputFailure) {
  join.reset();
  planned = PlannedInput();
  spilled_ = true;
  const bool copied = input.finishWriting();
  if (!input.sourceIsFile()) {
    if (!copied) return false;
    try {
      spoolInput();
    } catch (const RunError&) {
      // The copy is whole: it gets its line end, as after any failure that
      // follows the copy.
      inputFailure = std::current_exception();
      return true;
    }
  }
  return prepareSpilled([copied] { return copied; }, true, inputFailure);
}

bool Application::prepareSpilled(const std::function<bool()>& copy, bool joinBesideCopy,
                                 std::exception_ptr& inputFailure) {
  progress::Begin("finding the tables", input.sourceSize());
  // The input is read again a block at a time, its bytes held no more,
  // while the copy is made.
  input.releaseBytes();
  bool copied = false;
  // The copy takes a thread of its own only where its stack is no burden.
  const std::size_t threads = MemoryLeft() >= kRoomForACopyThread ? 2 : 1;
  RunOnWorkers(threads, [&](std::size_t worker) {
    if (worker == 1 || threads == 1) copied = copy();
    if (worker == 1) return;
    try {
      if (!ScanAndPlan(input.sourceFile(), spilledInput_)) {
        throw RunError(kExitUsageOrCopy, messages::kCopyFailed);
      }
      resultHeader = ResultHeader(spilledInput_.plan);
    } catch (...) {
      inputFailure = std::current_exception();
      return;
    }
    if (joinBesideCopy || threads == 1) joinSpilledLevels();
  });
  return copied;
}

void Application::joinSpilledLevels() {
  const SpillShare share = ShareSpillMemory(SpillBudget(), WorkerCount());
  spillJoin_ =
      std::make_unique<SpillJoin>(spilledInput_, input.sourceFile(), share.budget, share.workers);
  try {
    spillJoin_->joinLevels();
  } catch (...) {
    joinFailure_ = std::current_exception();
  }
}

void Application::writeJoinRows() {
  const auto write = [this](std::string_view rows) { writeRows(rows); };
  if (!spilled_) {
    progress::Begin("joining", 0);
    join->writeRows(kLineEnd, write);
    return;
  }
  if (spillJoin_ == nullptr) joinSpilledLevels();
  if (joinFailure_) std::rethrow_exception(joinFailure_);
  spillJoin_->writeRows(kLineEnd, write);
}

void Application::close() { outputFile.close(); }

void Application::spoolInput() {
  progress::Begin("moving the input to a temporary file", 0);
  switch (input.spoolToTemporaryFile()) {
    case Spooled::kDone:
      return;
    case Spooled::kReadFailed:
      throw RunError(kExitUsageOrCopy, messages::kCopyFailed);
    case Spooled::kNoRoom:
      throw RunError(kExitOutOfMemory, messages::kTemporaryFailed);
  }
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
  progress::Begin("indexing the tables", 0);
  ReadAndPlan(input.bytes(), planned);
  resultHeader = ResultHeader(planned.plan);
  join = std::make_unique<ChainedJoin>(planned.plan);
}

void Application::writeRows(std::string_view rows) {
  outputFile.write(rows);
  if (progress::Active()) {
    progress::AddRowsWritten(
        static_cast<std::uint64_t>(std::count(rows.begin(), rows.end(), '\n')));
  }
}
