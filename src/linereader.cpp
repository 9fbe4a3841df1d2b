/*
 * Cuts text into lines one call at a time, leaving out each "\n" or "\r\n".
 */
#include "linereader.h"

bool LineReader::next(std::string_view& line) {
  if (atEnd()) {
    line = {};
    return false;
  }
  std::size_t end = text_.find('\n', position_);
  std::size_t resume = end + 1;
  // An unterminated last line keeps a trailing '\r'.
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
