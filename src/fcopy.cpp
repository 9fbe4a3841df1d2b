#include "fcopy.h"

#include <algorithm>
#include <system_error>

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errors.h"
#endif

namespace {

// Smaller inputs are written at once: a thread would cost more than it saves.
constexpr std::size_t kWriteBehindFrom = 1 << 20;

}  // namespace

void FileCopy::startWriting() {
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

bool FileCopy::finishWriting() {
  if (writer_.joinable()) writer_.join();
  return written_;
}

void FileCopy::writeAll() {
  const bool wrote = writeFrom(copyInKernel());
  written_ = closeDestination() && wrote;
}

#ifdef _WIN32

FileCopy::~FileCopy() {
  if (writer_.joinable()) writer_.join();
  if (destination_ != nullptr) std::fclose(destination_);
}

bool FileCopy::read(const char* source, const char* destination) {
  std::FILE* from = std::fopen(source, "rb");
  destination_ = std::fopen(destination, "wb");
  bool read = from != nullptr && destination_ != nullptr;
  if (read) read = buffer_.readAll(from, FileSizeHint(source));
  if (from != nullptr) std::fclose(from);
  bytes_ = buffer_.view();
  return read;
}

std::size_t FileCopy::copyInKernel() { return 0; }

bool FileCopy::writeFrom(std::size_t offset) {
  const std::size_t left = bytes_.size() - offset;
  return left == 0 || std::fwrite(bytes_.data() + offset, 1, left, destination_) == left;
}

bool FileCopy::closeDestination() {
  const bool closed = std::fclose(destination_) == 0;
  destination_ = nullptr;
  return closed;
}

#else

namespace {

// A mapped input that shrinks while it is read (another program truncates
// it) makes the kernel raise SIGBUS at the first byte past its new end: the
// run ends as a failed copy would, instead of being killed.
void ExitOnShrunkInput(int) {
  static constexpr char kMessage[] = "Error while copiing input file.\n";
  const ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)written;
  _exit(kExitUsageOrCopy);
}

}  // namespace

FileCopy::~FileCopy() {
  if (writer_.joinable()) writer_.join();
  if (mapping_ != nullptr) munmap(mapping_, bytes_.size());
  if (source_ >= 0) close(source_);
  if (destination_ >= 0) close(destination_);
}

bool FileCopy::read(const char* source, const char* destination) {
  source_ = open(source, O_RDONLY | O_CLOEXEC);
  destination_ = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return source_ >= 0 && destination_ >= 0 && load();
}

bool FileCopy::load() {
  struct stat status;
  if (fstat(source_, &status) != 0) return false;
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    const auto size = static_cast<std::size_t>(status.st_size);
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, source_, 0);
    if (mapping != MAP_FAILED) {
      struct sigaction action {};
      action.sa_handler = ExitOnShrunkInput;
      sigaction(SIGBUS, &action, nullptr);
      mapping_ = mapping;
      bytes_ = std::string_view(static_cast<const char*>(mapping), size);
      return true;
    }
  }
  // Not a regular file, or one that cannot be mapped: read it.
  std::FILE* from = fdopen(dup(source_), "rb");
  if (from == nullptr) return false;
  const bool read = buffer_.readAll(from, 0);
  std::fclose(from);
  bytes_ = buffer_.view();
  return read;
}

std::size_t FileCopy::copyInKernel() {
  std::size_t copied = 0;
#if defined(__linux__)
  // Only a mapped file still holds every byte at the source's start.
  if (mapping_ == nullptr) return 0;
  off_t from = 0;
  while (copied < bytes_.size()) {
    const ssize_t count =
        copy_file_range(source_, &from, destination_, nullptr, bytes_.size() - copied, 0);
    if (count < 0 && errno == EINTR) continue;
    // The kernel may decline (another file system, an old kernel): the
    // rest is written from memory, which reports a real failure.
    if (count <= 0) break;
    copied += static_cast<std::size_t>(count);
  }
#endif
  return copied;
}

bool FileCopy::writeFrom(std::size_t offset) {
  while (offset < bytes_.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes_.size() - offset, std::size_t{1} << 30);
    const ssize_t count = write(destination_, bytes_.data() + offset, chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    offset += static_cast<std::size_t>(count);
  }
  return true;
}

bool FileCopy::closeDestination() {
  const bool closed = close(destination_) == 0;
  destination_ = -1;
  return closed;
}

#endif
