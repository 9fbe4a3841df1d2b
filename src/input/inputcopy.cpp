#include "inputcopy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <vector>

#include "parallel.h"
#include "platform.h"
#include "progress.h"

namespace {

// Smaller inputs are written at once: a thread would cost more than it saves.
constexpr std::size_t kWriteBehindFrom = 1 << 20;
// Bytes moved at once by a copy that cannot hold the source, through a
// block on the stack, which no shortage of memory can refuse.
constexpr std::size_t kUnheldBlock = 1 << 16;
// Each worker reads its part this many bytes at a time.
constexpr std::size_t kReadPiece = std::size_t{64} << 20;
// Inputs from this size are read in parts, one per worker.
constexpr std::size_t kReadInPartsFrom = std::size_t{8} << 20;

}  // namespace

Spooled SpoolToTemporaryFile(int source, std::string_view head, int& copy, std::uint64_t& size) {
  const int spool = OpenTemporaryFile();
  if (spool < 0) return Spooled::kNoRoom;
  bool stored = WriteAll(spool, head);
  std::array<char, kUnheldBlock> block;
  std::ptrdiff_t got = 0;
  while (stored && (got = ReadSome(source, block.data(), block.size())) > 0) {
    stored = WriteAll(spool, std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
  if (!stored || got != 0 || !IsRegularFile(spool, size) || !SeekTo(spool, 0)) {
    CloseFile(spool);
    return got < 0 ? Spooled::kReadFailed : Spooled::kNoRoom;
  }
  copy = spool;
  return Spooled::kDone;
}

InputCopy::~InputCopy() {
  if (writer_.joinable()) writer_.join();
  if (source_ >= 0) CloseFile(source_);
  if (destination_ >= 0) CloseFile(destination_);
}

bool InputCopy::open(const char* source, const char* destination) {
  source_ = OpenForReading(source);
  destination_ = CreateOrEmpty(destination);
  std::uint64_t size = 0;
  keepDestination_ = destination_ >= 0 && !IsRegularFile(destination_, size);
  sourceIsFile_ = source_ >= 0 && IsRegularFile(source_, sourceSize_);
  return source_ >= 0 && destination_ >= 0;
}

bool InputCopy::read() { return load(); }

bool InputCopy::copyUnheld() {
  if (!SeekTo(source_, CopyInKernel(source_, destination_, SIZE_MAX))) return false;
  std::array<char, kUnheldBlock> block;
  for (;;) {
    const std::ptrdiff_t got = ReadSome(source_, block.data(), block.size());
    if (got < 0) return false;
    if (got == 0) break;
    if (!WriteAll(destination_, std::string_view(block.data(), static_cast<std::size_t>(got)))) {
      return false;
    }
  }
  return keepDestination_ || closeDestination();
}

bool InputCopy::reserveRoomForCopy() {
  return keepDestination_ || ReserveRoom(destination_, sourceSize_);
}

Spooled InputCopy::spoolToTemporaryFile() {
  int spool = -1;
  // The buffer, not bytes(), holds what a read cut short took.
  const Spooled spooled = SpoolToTemporaryFile(source_, buffer_.view(), spool, sourceSize_);
  releaseBytes();
  if (spooled != Spooled::kDone) return spooled;
  CloseFile(source_);
  source_ = spool;
  sourceIsFile_ = true;
  return Spooled::kDone;
}

void InputCopy::startWriting() {
  if (bytes_.size() < kWriteBehindFrom) {
    writeAll();
    return;
  }
  try {
    writer_ = Thread([this] { writeAll(); });
  } catch (const std::system_error&) {
    writeAll();  // No thread to be had: write now.
  }
}

bool InputCopy::finishWriting() {
  if (writer_.joinable()) writer_.join();
  return written_;
}

int InputCopy::takeOpenDestination() {
  if (!keepDestination_) return -1;
  const int taken = destination_;
  destination_ = -1;
  return taken;
}

void InputCopy::writeAll() {
  const bool wrote = writeFrom(copyInKernel());
  written_ = (keepDestination_ || closeDestination()) && wrote;
}

bool InputCopy::load() {
  const std::uint64_t size = sourceSize_;
  if (sourceIsFile_ && size > 0) {
    if (size >= SIZE_MAX) throw std::bad_alloc();
    // One byte to spare lets the read of the rest meet the end at once.
    char* const bytes = buffer_.makeRoom(static_cast<std::size_t>(size) + 1);
    std::size_t read = 0;
    if (!readStart(bytes, static_cast<std::size_t>(size), read)) return false;
    buffer_.commit(read);
    if (!SeekTo(source_, read)) return false;
  }
  // The rest: all of a pipe or a device, and what a file gained meanwhile.
  const bool readRest = buffer_.readRest(source_);
  bytes_ = buffer_.view();
  return readRest;
}

bool InputCopy::readStart(char* bytes, std::size_t size, std::size_t& read) {
  // A large input is read in parts at once, so that every core makes ready
  // the pages its part lands in; a file that shrank meanwhile yields the
  // bytes up to its first short part.
  const std::size_t parts = size < kReadInPartsFrom ? 1 : WorkerCount();
  const std::ptrdiff_t got = ReadInParts(
      size, parts, [&](std::size_t begin, std::size_t end) { return readPart(bytes, begin, end); });
  if (got < 0) return false;
  read = static_cast<std::size_t>(got);
  return true;
}

std::ptrdiff_t InputCopy::readPart(char* bytes, std::size_t begin, std::size_t end) {
  // In pieces, so that the progress line moves.
  std::ptrdiff_t read = 0;
  for (std::size_t at = begin; at < end;) {
    const std::size_t pieceEnd = std::min(end, at + kReadPiece);
    // Pages first met by the kernel's copy inside a read are taken there,
    // where the readers of a file on some systems take them one at a time.
    TakePages(bytes + at, pieceEnd - at);
    const std::ptrdiff_t got = ReadRange(source_, bytes, at, pieceEnd);
    if (got < 0) return -1;
    read += got;
    progress::AddInputRead(static_cast<std::uint64_t>(got));
    if (static_cast<std::size_t>(got) < pieceEnd - at) break;  // The file ends here.
    at = pieceEnd;
  }
  return read;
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
  const bool closed = CloseFile(destination_);
  destination_ = -1;
  return closed;
}
