#include "sqlinput.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "platform.h"
#include "progress.h"

namespace {

constexpr std::size_t kCopyBlock = 1 << 20;

[[noreturn]] void ReadFailed() { throw RunError(kExitUsageOrCopy, messages::kReadFailed); }

// A temporary file holding the rest of `source`; closes `source`.
int CopyToTemporaryFile(int source) {
  const int copy = OpenTemporaryFile();
  if (copy < 0) {
    CloseFile(source);
    throw RunError(kExitOutOfMemory, messages::kTemporaryFailed);
  }
  std::vector<char> block(kCopyBlock);
  for (;;) {
    const std::ptrdiff_t got = ReadSome(source, block.data(), block.size());
    if (got == 0) break;
    const bool failed = got < 0;
    if (failed || !WriteAll(copy, std::string_view(block.data(), static_cast<std::size_t>(got)))) {
      CloseFile(source);
      CloseFile(copy);
      if (failed) ReadFailed();
      throw RunError(kExitOutOfMemory, messages::kTemporaryFailed);
    }
  }
  CloseFile(source);
  return copy;
}

}  // namespace

SqlInput::SqlInput(const char* path) : file_(OpenForReading(path)) {
  if (file_ < 0) ReadFailed();
  try {
    if (!IsRegularFile(file_, size_)) {
      progress::Begin("copying the input to a temporary file", 0);
      file_ = CopyToTemporaryFile(std::exchange(file_, -1));
      IsRegularFile(file_, size_);
    }
    progress::Begin("finding the tables", size_);
    if (!ScanAndPlan(file_, planned_)) ReadFailed();
  } catch (...) {
    if (file_ >= 0) CloseFile(file_);
    throw;
  }
}

SqlInput::~SqlInput() { CloseFile(file_); }
