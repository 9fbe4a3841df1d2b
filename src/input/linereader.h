// Line-by-line reading of text held in memory.
#ifndef CHAINJOIN_LINEREADER_H_
#define CHAINJOIN_LINEREADER_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

// Hands out the lines of a text one at a time. A line runs up to the next
// "\n", which is consumed and not part of the line; a "\r" directly before
// that "\n" is dropped too, so CRLF and LF texts read alike. The text after
// the last "\n", when there is any, is the last line. The reader is a small
// value: copying it gives an independent cursor at the same place.
class LineReader {
 public:
  // REQUIRES: `text` outlives every line handed out.
  explicit LineReader(std::string_view text) : text_(text) {}

  // Sets `line` to the next line and returns true, or returns false, leaving
  // `line` empty, when the text is used up.
  bool next(std::string_view& line) {
    if (atEnd()) {
      line = {};
      return false;
    }
    std::size_t end = findLineFeed();
    std::size_t resume = end + 1;
    if (end == std::string_view::npos) {
      end = text_.size();
      resume = end;
    } else if (end > position_ && text_[end - 1] == '\r') {
      --end;
    }
    line = text_.substr(position_, end - position_);
    position_ = resume;
    ++lineNumber_;
    return true;
  }

  // True when no line is left.
  bool atEnd() const { return position_ == text_.size(); }

  // The text not read yet.
  std::string_view remaining() const { return text_.substr(position_); }

  // 1-based number of the line that the last call of `next` gave (0 before
  // the first call).
  std::size_t lineNumber() const { return lineNumber_; }

 private:
  // The position of the next "\n" from the current one, or npos. Short
  // lines, the common case, are looked through without a call.
  std::size_t findLineFeed() const {
    const std::size_t near = std::min(text_.size(), position_ + 32);
    for (std::size_t at = position_; at < near; ++at) {
      if (text_[at] == '\n') return at;
    }
    return near == text_.size() ? std::string_view::npos : text_.find('\n', near);
  }

  std::string_view text_;
  std::size_t position_ = 0;
  std::size_t lineNumber_ = 0;
};

// Cuts `text` into `count` pieces that start at line starts, piece i near
// byte i * (text.size() / count): piece i runs from cuts[i] to cuts[i + 1],
// and a piece is empty where one line spans its whole stretch. Each byte is
// searched at most once, however long the lines. A count of 0 gives {0}.
inline std::vector<std::size_t> CutAtLineStarts(std::string_view text, std::size_t count) {
  std::vector<std::size_t> cuts{0};
  cuts.reserve(count + 1);
  std::size_t searched = 0;  // Bytes before this are searched; it is a line start.
  for (std::size_t i = 1; i < count; ++i) {
    const std::size_t at = std::max(text.size() / count * i, searched);
    if (at > searched) {
      const void* newline = std::memchr(text.data() + at - 1, '\n', text.size() - (at - 1));
      searched =
          newline == nullptr
              ? text.size()
              : static_cast<std::size_t>(static_cast<const char*>(newline) - text.data()) + 1;
    }
    cuts.push_back(searched);
  }
  if (count > 0) cuts.push_back(text.size());
  return cuts;
}

#endif  // CHAINJOIN_LINEREADER_H_
