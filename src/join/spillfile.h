// Temporary files of records, for a join larger than memory.
#ifndef CHAINJOIN_SPILLFILE_H_
#define CHAINJOIN_SPILLFILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

// One record of a spill file: a number and two byte strings.
struct SpillRecord {
  std::uint64_t place = 0;
  std::string_view text;
  std::string_view probe;
};

// Records read in order from a range of a temporary file's bytes, through
// a buffer of its own; several readers may read one file at once. Every
// failure of the temporary space throws RunError with exit code 5.
class SpillReader {
 public:
  // Reads the bytes from `begin` to `end` of `file`, holding `bufferBytes`.
  SpillReader(int file, std::uint64_t begin, std::uint64_t end, std::size_t bufferBytes);

  // Reads the next record into `record`, whose bytes stay valid until the
  // next call; false after the last.
  bool get(SpillRecord& record);

  // The next whole records, at least one and about `bytes` in all, as
  // SpillFile::Encode made them, for SpillFile::Decode; empty after the
  // last. The view lasts until the next read.
  std::string_view getRecords(std::size_t bytes);

  // Reads single bytes, from a file of bytes rather than records.
  bool getByte(unsigned char& byte) {
    if (readPosition_ == readFilled_ && !ensure(1)) return false;
    byte = static_cast<unsigned char>(read_[readPosition_++]);
    return true;
  }

 private:
  // Makes `count` unread bytes available; false when the range has fewer.
  bool ensure(std::size_t count);
  std::uint64_t left() const { return (readFilled_ - readPosition_) + (end_ - next_); }

  int file_;
  std::vector<char> read_;
  std::size_t readPosition_ = 0;
  std::size_t readFilled_ = 0;
  std::uint64_t next_;  // Where in the file the bytes after read_'s lie.
  std::uint64_t end_;
};

// A temporary file (OpenTemporaryFile) of records, written from its start
// through a buffer, and read by SpillReaders: its own, from its start once
// the writing is finished, or others over ranges of bytes already sent.
// The file disappears with the object or the process. Every failure of the
// temporary space throws RunError with exit code 5.
class SpillFile {
 public:
  // `bufferBytes` are held for writing, as many again for reading.
  explicit SpillFile(std::size_t bufferBytes = kBuffer);
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();

  CHAINJOIN_ALWAYS_INLINE void put(std::uint64_t place, std::string_view text,
                                   std::string_view probe) {
    Encode(place, text, probe, buffer_);
    if (buffer_.size() >= bufferBytes_) flush();
  }

  // Writes records that Encode made, in order.
  void putEncoded(std::string_view records) {
    buffer_.append(records);
    if (buffer_.size() >= bufferBytes_) flush();
  }

  // Makes room for `bytes` bytes after those written so far, for writeAt to
  // fill, and returns where it begins.
  std::uint64_t reserve(std::uint64_t bytes) {
    flush();
    const std::uint64_t begin = fileSize_;
    fileSize_ += bytes;
    return begin;
  }

  // Writes `bytes` at `offset`, within room that reserve() made.
  // Thread-safe.
  void writeAt(std::uint64_t offset, std::string_view bytes) const;

  // Appends to `out` the bytes of one record, as put writes them: the
  // lengths and the number in 7-bit groups, then the strings. Inlined into
  // each caller's loop, where the compiler might keep one copy.
  CHAINJOIN_ALWAYS_INLINE static void Encode(std::uint64_t place, std::string_view text,
                                             std::string_view probe, std::string& out) {
    char header[3 * kMaxNumberBytes];
    char* end = PutNumber(text.size(), header);
    end = PutNumber(probe.size(), end);
    end = PutNumber(place, end);
    out.append(header, end).append(text).append(probe);
  }

  // Reads the record at the start of `records`, bytes that Encode made,
  // into `record` (whose views point into them) and moves past it; false
  // when `records` is empty.
  static bool Decode(std::string_view& records, SpillRecord& record);

  // The bytes written so far, sent or not.
  std::uint64_t size() const { return fileSize_ + buffer_.size(); }

  // Sends the bytes written so far to the file, where readers find them.
  void flush();

  // A reader of bytes `begin` to `end`, which flush() has sent.
  SpillReader reader(std::uint64_t begin, std::uint64_t end, std::size_t bufferBytes) const {
    return SpillReader(file_, begin, end, bufferBytes);
  }

  // Ends the writing; the calls below then read from the file's start.
  void finishWriting();
  bool get(SpillRecord& record) { return reader_.get(record); }
  std::string_view getRecords(std::size_t bytes) { return reader_.getRecords(bytes); }

  static constexpr std::size_t kBuffer = 1 << 20;

 private:
  static constexpr std::size_t kMaxNumberBytes = 10;

  static char* PutNumber(std::uint64_t number, char* to) {
    for (; number >= 0x80; number >>= 7) *to++ = static_cast<char>(number | 0x80);
    *to++ = static_cast<char>(number);
    return to;
  }

  int file_;
  std::size_t bufferBytes_;
  std::string buffer_;  // Bytes written and not yet sent.
  std::uint64_t fileSize_ = 0;
  SpillReader reader_;
};

#endif  // CHAINJOIN_SPILLFILE_H_
