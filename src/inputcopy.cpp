#include "inputcopy.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "parallel.h"
#include "platform.h"
#endif

namespace {

// Smaller inputs are written at once: a thread would cost more than it saves.
constexpr std::size_t kWriteBehindFrom = 1 << 20;
// Bytes moved at once by a copy that cannot hold the source.
constexpr std::size_t kUnheldBlock = 1 << 16;

}  // namespace

void InputCopy::startWriting() {
  if (bytes_.size() < kWriteBehindFrom) {
    writeAll();
    return;
  }
  try {
    writer_ = std::thread([this] { writeAll(); });
  } catch (const std::system_error&) {
    writeAll();  // No thread to be had: write now.
  }
}

bool InputCopy::finishWriting() {
  if (writer_.joinable()) writer_.join();
  return written_;
}

void InputCopy::writeAll() {
  const bool wrote = writeFrom(copyInKernel());
  written_ = (keepDestination_ || closeDestination()) && wrote;
}

#ifdef _WIN32

InputCopy::~InputCopy() {
  if (writer_.joinable()) writer_.join();
  if (source_ != nullptr) std::fclose(source_);
  if (destination_ != nullptr) std::fclose(destination_);
}

bool InputCopy::openAndRead(const char* source, const char* destination) {
  source_ = std::fopen(source, "rb");
  destination_ = std::fopen(destination, "wb");
  if (source_ == nullptr || destination_ == nullptr) return false;
  std::error_code error;
  sourceIsFile_ = std::filesystem::is_regular_file(source, error);
  const bool read = buffer_.readAll(source_, FileSizeHint(source));
  bytes_ = buffer_.view();
  return read;
}

bool InputCopy::copyUnheld() {
  if (std::fseek(source_, 0, SEEK_SET) != 0) return false;
  std::vector<char> block(kUnheldBlock);
  for (;;) {
    const std::size_t got = std::fread(block.data(), 1, block.size(), source_);
    if (std::ferror(source_) != 0) return false;
    if (got == 0) break;
    if (std::fwrite(block.data(), 1, got, destination_) != got) return false;
  }
  return closeDestination();
}

std::size_t InputCopy::copyInKernel() { return 0; }

int InputCopy::takeOpenDestination() { return -1; }

bool InputCopy::writeFrom(std::size_t offset) {
  const std::size_t left = bytes_.size() - offset;
  return left == 0 || std::fwrite(bytes_.data() + offset, 1, left, destination_) == left;
}

bool InputCopy::closeDestination() {
  const bool closed = std::fclose(destination_) == 0;
  destination_ = nullptr;
  return closed;
}

#else

namespace {

// Inputs from this size are read in parts, one per worker.
constexpr std::size_t kReadInPartsFrom = std::size_t{8} << 20;

}  // namespace

InputCopy::~InputCopy() {
  if (writer_.joinable()) writer_.join();
  if (source_ >= 0) close(source_);
  if (destination_ >= 0) close(destination_);
}

bool InputCopy::openAndRead(const char* source, const char* destination) {
  source_ = open(source, O_RDONLY | O_CLOEXEC);
  destination_ = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  struct stat status;
  keepDestination_ =
      destination_ >= 0 && fstat(destination_, &status) == 0 && !S_ISREG(status.st_mode);
  return source_ >= 0 && destination_ >= 0 && load();
}

bool InputCopy::copyUnheld() {
  std::size_t from = CopyInKernel(source_, destination_, SIZE_MAX);
  std::vector<char> block(kUnheldBlock);
  for (;;) {
    const ssize_t got = pread(source_, block.data(), block.size(), static_cast<off_t>(from));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    if (!WriteAll(destination_, std::string_view(block.data(), static_cast<std::size_t>(got)))) {
      return false;
    }
    from += static_cast<std::size_t>(got);
  }
  return keepDestination_ || closeDestination();
}

int InputCopy::takeOpenDestination() {
  if (!keepDestination_) return -1;
  const int taken = destination_;
  destination_ = -1;
  return taken;
}

bool InputCopy::load() {
  struct stat status;
  if (fstat(source_, &status) != 0) return false;
  sourceIsFile_ = S_ISREG(status.st_mode);
  if (sourceIsFile_ && status.st_size > 0) {
    const auto size = static_cast<std::size_t>(status.st_size);
    // One byte to spare lets the read of the rest meet the end at once.
    char* const bytes = buffer_.makeRoom(size + 1);
    std::size_t read = 0;
    if (!readStart(bytes, size, read)) return false;
    buffer_.commit(read);
    if (lseek(source_, static_cast<off_t>(read), SEEK_SET) < 0) return false;
  }
  // The rest: all of a pipe or a device, and what a file gained meanwhile.
  std::FILE* from = fdopen(dup(source_), "rb");
  if (from == nullptr) return false;
  const bool readRest = buffer_.readAll(from, 0);
  std::fclose(from);
  bytes_ = buffer_.view();
  return readRest;
}

bool InputCopy::readStart(char* bytes, std::size_t size, std::size_t& read) {
  // A large input is read in parts at once, so that every core makes ready
  // the pages its part lands in.
  const std::size_t parts = size < kReadInPartsFrom ? 1 : WorkerCount();
  const std::size_t partSize = (size + parts - 1) / parts;
  std::vector<std::ptrdiff_t> got(parts);
  RunOnWorkers(parts, [&](std::size_t part) {
    const std::size_t begin = std::min(size, part * partSize);
    got[part] = ReadRange(source_, bytes, begin, std::min(size, begin + partSize));
  });
  // A file that shrank meanwhile yields the bytes up to its first short part.
  read = 0;
  for (std::size_t part = 0; part < parts; ++part) {
    if (got[part] < 0) return false;
    read += static_cast<std::size_t>(got[part]);
    if (read < std::min(size, (part + 1) * partSize)) break;
  }
  return true;
}

std::size_t InputCopy::copyInKernel() {
  // Only a file read from its start holds the bytes at the same places;
  // what the kernel does not copy is written from memory, which reports a
  // real failure.
  return sourceIsFile_ ? CopyInKernel(source_, destination_, bytes_.size()) : 0;
}

bool InputCopy::writeFrom(std::size_t offset) {
  return WriteAll(destination_, bytes_.substr(offset));
}

bool InputCopy::closeDestination() {
  const bool closed = close(destination_) == 0;
  destination_ = -1;
  return closed;
}

#endif
