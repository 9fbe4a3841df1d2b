/*
 * Appends bytes to a stdio stream through one buffer of its own, whether the stream was opened by
 * path or adopted from a descriptor. A failed write may therefore surface in a later write, flush
 * or close than the one that supplied the bytes.
 */
#include "outputfile.h"

#include <new>

#include "errors.h"

namespace {
constexpr std::size_t kBufferSize = 1 << 20;
}

OutputFile::~OutputFile() {
  if (file_ != nullptr) std::fclose(file_);
}

bool OutputFile::open(const char* path) {
  file_ = std::fopen(path, "ab");
  return startBuffering();
}

bool OutputFile::adopt(int descriptor) {
  file_ = AppendingStream(descriptor);
  return startBuffering();
}

bool OutputFile::startBuffering() {
  if (file_ == nullptr) return false;
  // All buffering is ours; the stream passes each block straight through.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  try {
    buffer_.reserve(kBufferSize);
  } catch (const std::bad_alloc&) {
    // Short of memory, every write goes straight through.
  }
  return true;
}

// Flushing first keeps the bytes in order. If the reservation failed, the capacity is 0 and
// everything takes the direct path.
void OutputFile::writeSlow(std::string_view bytes) {
  flush();
  if (bytes.size() >= kWrittenAtOnce || bytes.size() >= buffer_.capacity()) {
    writeThrough(bytes);
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
}

void OutputFile::writeThrough(std::string_view bytes) {
  if (bytes.empty()) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    throw RunError(kExitWrite, messages::kWriteFailed);
  }
}

void OutputFile::flush() {
  writeThrough(std::string_view(buffer_.data(), buffer_.size()));
  buffer_.clear();
}

void OutputFile::close() {
  flush();
  std::FILE* file = file_;
  // Cleared before fclose, so that the destructor does not close the stream again when the throw
  // below unwinds.
  file_ = nullptr;
  if (std::fclose(file) != 0) throw RunError(kExitWrite, messages::kWriteFailed);
}
