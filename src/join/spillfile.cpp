/*
 * Writes records to a temporary file through a buffer and reads ranges of it back. A record is
 * three numbers in 7-bit groups, lowest first (text length, probe length, place), then the two
 * strings. Readers find only bytes already sent, so flush or finishWriting comes before reading. A
 * reader parses what ensure has gathered in its buffer, and the views it hands out point there
 * until the next read.
 */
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
    : file_(OpenTemporaryFile()), bufferBytes_(bufferBytes), reader_(file_, 0, 0, 0) {
  if (file_ < 0) TemporarySpaceFailed();
  // put flushes once bufferBytes_ is reached, so the last record may overshoot; the extra 64 bytes
  // let a short one do so without reallocating.
  buffer_.reserve(bufferBytes_ + 64);
}

SpillFile::~SpillFile() { CloseFile(file_); }

void SpillFile::flush() {
  if (!WriteAt(file_, buffer_, fileSize_)) TemporarySpaceFailed();
  // Advances only once the write has succeeded; room made by reserve is already counted, so
  // buffered bytes land after it.
  fileSize_ += buffer_.size();
  buffer_.clear();
}

void SpillFile::writeAt(std::uint64_t offset, std::string_view bytes) const {
  if (!WriteAt(file_, bytes, offset)) TemporarySpaceFailed();
}

void SpillFile::finishWriting() {
  flush();
  // Swapping with an empty string gives the memory back, which clear() would keep, before the
  // reader takes its own buffer.
  std::string().swap(buffer_);
  reader_ = reader(0, fileSize_, bufferBytes_);
}

SpillReader::SpillReader(int file, std::uint64_t begin, std::uint64_t end, std::size_t bufferBytes)
    : file_(file), read_(bufferBytes), next_(begin), end_(end) {}

bool SpillReader::ensure(std::size_t count) {
  if (readFilled_ - readPosition_ >= count) return true;
  const std::size_t unread = readFilled_ - readPosition_;
  if (unread > 0) std::memmove(read_.data(), read_.data() + readPosition_, unread);
  readPosition_ = 0;
  readFilled_ = unread;
  // Growth at least doubles: from 4096 bytes, a need of 5000 gives 8192 and one of 10000 gives
  // 10000.
  if (read_.size() < count) read_.resize(std::max(count, 2 * read_.size()));
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(read_.size() - unread, end_ - next_));
  const std::ptrdiff_t got = ReadAt(file_, read_.data() + unread, want, next_);
  // `want` stops at end_, so a short read is a failure, not the end of the range.
  if (got < 0 || static_cast<std::size_t>(got) != want) TemporarySpaceFailed();
  readFilled_ += want;
  next_ += want;
  return readFilled_ >= count;
}

namespace {

constexpr std::size_t kMaxHeader = 30;  // Three numbers of up to 10 bytes.

// Reads the number that PutNumber wrote at `at`, moving past it.
std::uint64_t TakeNumber(const char*& at) {
  // 300 is stored as 0xAC 0x02 and read as 44 + (2 << 7). The caller must have the whole number in
  // memory.
  std::uint64_t number = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    number |= std::uint64_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) return number;
  }
}

// Sets `size` to the bytes of the record at `at` and returns true when they
// lie before `end`; false when they do not, `size` then set when at least
// the header does.
bool WholeRecordAt(const char* at, const char* end, std::size_t& size) {
  const char* const start = at;
  std::uint64_t numbers[3];
  for (std::uint64_t& number : numbers) {
    number = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (at == end) return false;
      const auto byte = static_cast<unsigned char>(*at++);
      number |= std::uint64_t{byte & 0x7Fu} << shift;
      if (byte < 0x80) break;
    }
  }
  // Lengths 5 and 3 with place 300 make a 4-byte header and a size of 12.
  size = static_cast<std::size_t>(at - start) + static_cast<std::size_t>(numbers[0] + numbers[1]);
  return static_cast<std::size_t>(end - start) >= size;
}

// The record at `at`, a header then the strings; sets `at` past it.
SpillRecord TakeRecord(const char*& at) {
  const auto textLength = static_cast<std::size_t>(TakeNumber(at));
  const auto probeLength = static_cast<std::size_t>(TakeNumber(at));
  SpillRecord record;
  record.place = TakeNumber(at);
  record.text = std::string_view(at, textLength);
  record.probe = std::string_view(at + textLength, probeLength);
  at += textLength + probeLength;
  return record;
}

}  // namespace

bool SpillReader::get(SpillRecord& record) {
  const std::uint64_t left = this->left();
  if (left == 0) return false;
  ensure(static_cast<std::size_t>(std::min<std::uint64_t>(kMaxHeader, left)));
  const char* at = read_.data() + readPosition_;
  const char* const start = at;
  const auto textLength = static_cast<std::size_t>(TakeNumber(at));
  const auto probeLength = static_cast<std::size_t>(TakeNumber(at));
  TakeNumber(at);
  const auto total = static_cast<std::size_t>(at - start) + textLength + probeLength;
  if (!ensure(total)) TemporarySpaceFailed();
  // ensure may have moved or reallocated the bytes, so the pointer is taken again.
  at = read_.data() + readPosition_;
  record = TakeRecord(at);
  readPosition_ += total;
  return true;
}

std::string_view SpillReader::getRecords(std::size_t bytes) {
  const std::uint64_t left = this->left();
  if (left == 0) return {};
  ensure(static_cast<std::size_t>(std::min<std::uint64_t>(std::max(bytes, kMaxHeader), left)));
  // The first record whole, however large; then those that lie whole in
  // the buffer, up to about `bytes`.
  std::size_t size = 0;
  const char* end = read_.data() + readFilled_;
  if (!WholeRecordAt(read_.data() + readPosition_, end, size)) {
    // The header is already in the buffer, so `size` is known even though the strings are cut off.
    if (!ensure(size)) TemporarySpaceFailed();
    end = read_.data() + readFilled_;
  }
  const char* const start = read_.data() + readPosition_;
  const char* at = start + size;
  // With `bytes` 100 and buffered records of 40, three are taken, 120 bytes; a cut-off record
  // stays unread for the next call.
  while (at != end && static_cast<std::size_t>(at - start) < bytes &&
         WholeRecordAt(at, end, size)) {
    at += size;
  }
  readPosition_ += static_cast<std::size_t>(at - start);
  return std::string_view(start, static_cast<std::size_t>(at - start));
}

bool SpillFile::Decode(std::string_view& records, SpillRecord& record) {
  if (records.empty()) return false;
  const char* at = records.data();
  record = TakeRecord(at);
  records.remove_prefix(static_cast<std::size_t>(at - records.data()));
  return true;
}
