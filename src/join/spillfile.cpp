#include "spillfile.h"

#include <algorithm>
#include <cstring>

#include "errors.h"
#include "platform.h"

namespace {

[[noreturn]] void TemporarySpaceFailed() {
  throw RunError(kExitOutOfMemory, messages::kTemporaryFailed);
}

}  // namespace

SpillFile::SpillFile(std::size_t bufferBytes)
    : file_(OpenTemporaryFile()), bufferBytes_(bufferBytes) {
  if (file_ < 0) TemporarySpaceFailed();
  buffer_.reserve(bufferBytes_ + 64);
}

SpillFile::~SpillFile() { CloseFile(file_); }

void SpillFile::flush() {
  if (!WriteAll(file_, buffer_)) TemporarySpaceFailed();
  fileSize_ += buffer_.size();
  buffer_.clear();
}

void SpillFile::finishWriting() {
  flush();
  std::string().swap(buffer_);
  read_.resize(bufferBytes_);
}

bool SpillFile::ensure(std::size_t count) {
  if (readFilled_ - readPosition_ >= count) return true;
  const std::size_t unread = readFilled_ - readPosition_;
  std::memmove(read_.data(), read_.data() + readPosition_, unread);
  readPosition_ = 0;
  readFilled_ = unread;
  if (read_.size() < count) read_.resize(std::max(count, 2 * read_.size()));
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(read_.size() - unread, fileSize_ - fileRead_));
  const std::ptrdiff_t got = ReadAt(file_, read_.data() + unread, want, fileRead_);
  if (got < 0 || static_cast<std::size_t>(got) != want) TemporarySpaceFailed();
  readFilled_ += want;
  fileRead_ += want;
  return readFilled_ >= count;
}

namespace {

// The record of `length` bytes after its length at `at`.
SpillRecord RecordAt(const char* at, std::uint64_t length) {
  std::uint64_t numbers[3];
  std::memcpy(numbers, at, sizeof(numbers));
  at += sizeof(numbers);
  const auto textLength = static_cast<std::size_t>(numbers[2]);
  return SpillRecord{numbers[0], numbers[1], std::string_view(at, textLength),
                     std::string_view(at + textLength, length - sizeof(numbers) - textLength)};
}

}  // namespace

bool SpillFile::get(SpillRecord& record) {
  std::uint64_t length = 0;
  if (!ensure(sizeof(length))) return false;
  std::memcpy(&length, read_.data() + readPosition_, sizeof(length));
  const auto total = static_cast<std::size_t>(sizeof(length) + length);
  if (!ensure(total)) TemporarySpaceFailed();
  record = RecordAt(read_.data() + readPosition_ + sizeof(length), length);
  readPosition_ += total;
  return true;
}

bool SpillFile::Decode(std::string_view& records, SpillRecord& record) {
  if (records.empty()) return false;
  std::uint64_t length = 0;
  std::memcpy(&length, records.data(), sizeof(length));
  record = RecordAt(records.data() + sizeof(length), length);
  records.remove_prefix(static_cast<std::size_t>(sizeof(length) + length));
  return true;
}
