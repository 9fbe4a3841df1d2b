// Line-by-line reading of a part of a file too large to hold.
#ifndef CHAINJOIN_FILELINES_H_
#define CHAINJOIN_FILELINES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "longlines.h"

// Hands out the lines of bytes [begin, end) of a file, as LineReader does
// for text in memory (a "\r" right before the "\n" is not part of a line;
// the bytes after the last "\n" are the last line), holding a block of the
// file at a time: as much memory as the block or the longest line. Given
// the fields to keep, a line longer than the block is handed out as its
// stand-in (see longlines.h) instead, and the memory is the block's.
class FileLines {
 public:
  // Lines longer than this are handed out as stand-ins, given `kept`.
  static constexpr std::size_t kLongLine = 1 << 20;

  // REQUIRES: `file` is a regular file open for reading that outlives the
  // reader, and so does `kept` where given.
  FileLines(int file, std::uint64_t begin, std::uint64_t end, const KeptFields* kept = nullptr);

  // Sets `line` to the next line and returns true, or returns false when
  // the range is used up or a read failed (see failed()). `line` stays
  // valid until the next call.
  bool next(std::string_view& line);

  // Where the line after the last one handed out starts in the file.
  std::uint64_t offset() const { return fileAt_ - (filled_ - position_); }

  // True when a read of the file failed.
  bool failed() const { return failed_; }

 private:
  // Moves the unread bytes to the front and reads more after them; false
  // when nothing more could be read.
  bool refill();
  // Hands out the stand-in of the line that starts at position_, whose
  // unread bytes hold no "\n".
  bool condense(std::string_view& line);

  int file_;
  std::uint64_t fileAt_;  // The file offset of the byte after those filled.
  std::uint64_t end_;
  std::vector<char> buffer_;
  std::size_t position_ = 0;  // The next line starts here.
  std::size_t filled_ = 0;
  bool failed_ = false;
  const KeptFields* kept_;
  LineCondenser condenser_;
  std::string standIn_;
};

#endif  // CHAINJOIN_FILELINES_H_
