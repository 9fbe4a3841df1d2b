/*
 * Slides a block of memory over a byte range of a file and cuts lines out of it. The unread bytes
 * lie between position_ and filled_; next searches them for a "\n", and refill brings in more when
 * there is none. With fields to keep, condense takes over a line once kLongLine of its bytes show
 * no end.
 */
#include "filelines.h"

#include <algorithm>
#include <cstring>

#include "platform.h"

namespace {

constexpr std::size_t kBlock = FileLines::kLongLine;

}  // namespace

FileLines::FileLines(int file, std::uint64_t begin, std::uint64_t end, const KeptFields* kept)
    : file_(file), fileAt_(begin), end_(end), buffer_(kBlock), kept_(kept) {}

bool FileLines::next(std::string_view& line) {
  std::size_t searched = position_;
  for (;;) {
    const char* const start = buffer_.data() + searched;
    const void* feed = std::memchr(start, '\n', filled_ - searched);
    if (feed != nullptr) {
      std::size_t lineEnd =
          static_cast<std::size_t>(static_cast<const char*>(feed) - buffer_.data());
      const std::size_t resume = lineEnd + 1;
      // The first test keeps an empty line from looking at a byte before its own start.
      if (lineEnd > position_ && buffer_[lineEnd - 1] == '\r') --lineEnd;
      line = std::string_view(buffer_.data() + position_, lineEnd - position_);
      position_ = resume;
      return true;
    }
    const std::size_t searchedLength = filled_ - position_;  // Holds no "\n".
    if (kept_ != nullptr && searchedLength >= kLongLine) return condense(line);
    if (!refill()) break;
    // refill moved the line to the front, so position_ is now 0; only the new bytes are searched.
    searched = position_ + searchedLength;
  }
  line = {};
  if (position_ == filled_) return false;
  line = std::string_view(buffer_.data() + position_, filled_ - position_);
  position_ = filled_;
  return true;
}

bool FileLines::refill() {
  if (fileAt_ >= end_ || failed_) return false;
  const std::size_t unread = filled_ - position_;
  std::memmove(buffer_.data(), buffer_.data() + position_, unread);
  position_ = 0;
  filled_ = unread;
  // Full means one unfinished line fills the buffer. With kept_ set this does not happen, since
  // next condenses at that length.
  if (filled_ == buffer_.size()) buffer_.resize(2 * buffer_.size());
  const std::uint64_t want = std::min<std::uint64_t>(buffer_.size() - filled_, end_ - fileAt_);
  const std::ptrdiff_t got = ReadAt(file_, buffer_.data() + filled_, want, fileAt_);
  if (got <= 0) {
    failed_ = got < 0;
    end_ = fileAt_;  // A file that shrank ends here.
    return false;
  }
  filled_ += static_cast<std::size_t>(got);
  fileAt_ += static_cast<std::uint64_t>(got);
  return true;
}

bool FileLines::condense(std::string_view& line) {
  // offset() is the line's start only until position_ moves below.
  condenser_.start(*kept_, offset(), standIn_);
  bool atLineFeed = false;
  for (;;) {
    const char* const start = buffer_.data() + position_;
    const void* feed = std::memchr(start, '\n', filled_ - position_);
    const std::size_t length =
        feed == nullptr ? filled_ - position_
                        : static_cast<std::size_t>(static_cast<const char*>(feed) - start);
    condenser_.feed(start, length);
    // All fed bytes count as read, so refill has none to keep and the buffer never grows here.
    position_ += length;
    if (feed != nullptr) {
      ++position_;
      atLineFeed = true;
      break;
    }
    if (!refill()) break;
  }
  condenser_.finish(atLineFeed);
  line = standIn_;
  return true;
}
