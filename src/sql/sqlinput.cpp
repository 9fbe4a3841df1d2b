/*
 * Opens the input, copies it to a temporary file unless it is a regular file, and plans the query
 * from a scan, keeping the descriptor open for later row reads.
 */
#include "sqlinput.h"

#include <cstdint>
#include <utility>

#include "inputcopy.h"
#include "platform.h"
#include "progress.h"

namespace {

[[noreturn]] void ReadFailed() { throw RunError(kExitUsageOrCopy, messages::kReadFailed); }

// A temporary file holding the rest of `source`; closes `source`.
int CopyToTemporaryFile(int source, std::uint64_t& size) {
  int copy = -1;
  const Spooled spooled = SpoolToTemporaryFile(source, {}, copy, size);
  CloseFile(source);
  if (spooled == Spooled::kReadFailed) ReadFailed();
  if (spooled == Spooled::kNoRoom) throw RunError(kExitOutOfMemory, messages::kTemporaryFailed);
  return copy;
}

}  // namespace

SqlInput::SqlInput(const char* path) : file_(OpenForReading(path)) {
  if (file_ < 0) ReadFailed();
  try {
    if (!IsRegularFile(file_, size_)) {
      progress::Begin("copying the input to a temporary file", 0);
      // CopyToTemporaryFile closes its source even when it throws, so `file_` is set to -1 first
      // to keep the handler from closing it again.
      file_ = CopyToTemporaryFile(std::exchange(file_, -1), size_);
    }
    progress::Begin("finding the tables", size_);
    if (!ScanAndPlan(file_, planned_)) ReadFailed();
  } catch (...) {
    if (file_ >= 0) CloseFile(file_);
    throw;
  }
}

SqlInput::~SqlInput() { CloseFile(file_); }
