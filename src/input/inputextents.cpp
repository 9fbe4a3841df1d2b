// The file is read a window at a time, each window ending at a line end,
// and its table blocks found as in memory.
#include "inputextents.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "blockscan.h"
#include "filelines.h"
#include "parallel.h"
#include "platform.h"
#include "progress.h"

namespace {

constexpr std::size_t kSegmentBytes = 8 << 20;
constexpr std::size_t kSmallWindow = 1 << 20;
// A worker is started only with this much memory left for it: its thread's
// stack and its share of the window.
constexpr std::uint64_t kMemoryPerWorker = 32 << 20;

// The file read a window at a time from `offset` on: each window ends at a
// line end, or at the file's end. A line longer than the window grows it,
// or, where the caller asks, is passed over a window at a time.
class Windows {
 public:
  // Each window is read by up to `readers` workers at once, a piece each.
  Windows(int file, std::uint64_t offset, std::size_t size, std::size_t readers = 1)
      : file_(file), offset_(offset), buffer_(size), readers_(readers) {}

  // Sets `text` to the next window and `offset` to where it starts; false
  // at the file's end or when a read failed (see failed()). With
  // `passLongLine`, a first line that fills the window leaves `text` empty
  // and `offset` where the line starts, for passLongLine().
  bool next(std::string_view& text, std::uint64_t& offset, bool passLongLine) {
    std::memmove(buffer_.data(), buffer_.data() + taken_, filled_ - taken_);
    filled_ -= taken_;
    offset_ += taken_;
    std::size_t cut = 0;       // Past the last line end found.
    std::size_t searched = 0;  // Bytes before this are searched.
    for (;;) {
      for (std::size_t i = filled_; i > searched; --i) {
        if (buffer_[i - 1] == '\n') {
          cut = i;
          break;
        }
      }
      searched = filled_;
      if (filled_ == buffer_.size()) {
        if (cut > 0) break;
        if (passLongLine) {
          taken_ = 0;
          text = {};
          offset = offset_;
          return true;
        }
        buffer_.resize(2 * buffer_.size());  // One line fills the window.
      }
      const std::ptrdiff_t got =
          read(buffer_.data() + filled_, buffer_.size() - filled_, offset_ + filled_);
      if (got < 0) failed_ = true;
      if (got <= 0) {
        cut = filled_;  // The rest, a last line without a line end.
        break;
      }
      filled_ += static_cast<std::size_t>(got);
    }
    taken_ = cut;
    text = std::string_view(buffer_.data(), taken_);
    offset = offset_;
    return taken_ > 0;
  }

  // Reads on to the end of the line that filled the window, which next()
  // left; returns its fields and where the line after it starts.
  std::pair<std::size_t, std::uint64_t> passLongLine() {
    std::size_t commas = 0;
    std::uint64_t at = offset_;
    for (;;) {
      const char* const begin = buffer_.data();
      const char* const feed = static_cast<const char*>(std::memchr(begin, '\n', filled_));
      const std::size_t line = feed == nullptr ? filled_ : static_cast<std::size_t>(feed - begin);
      commas += static_cast<std::size_t>(std::count(begin, begin + line, ','));
      if (feed != nullptr) {
        filled_ -= line + 1;
        std::memmove(buffer_.data(), feed + 1, filled_);
        offset_ = at + line + 1;
        return {commas + 1, offset_};
      }
      at += filled_;
      const std::ptrdiff_t got = ReadAt(file_, buffer_.data(), buffer_.size(), at);
      if (got < 0) failed_ = true;
      filled_ = got > 0 ? static_cast<std::size_t>(got) : 0;
      if (filled_ == 0) {
        offset_ = at;  // A last line without a line end.
        return {commas + 1, offset_};
      }
    }
  }

  bool failed() const { return failed_; }

 private:
  // ReadAt, in pieces of at least kSegmentBytes read at once (ReadInParts).
  std::ptrdiff_t read(char* bytes, std::size_t size, std::uint64_t offset) const {
    const std::size_t pieces = std::clamp<std::size_t>(size / kSegmentBytes, 1, readers_);
    return ReadInParts(size, pieces, [&](std::size_t begin, std::size_t end) {
      return ReadAt(file_, bytes + begin, end - begin, offset + begin);
    });
  }

  int file_;
  std::uint64_t offset_;  // Where buffer_ starts in the file.
  std::vector<char> buffer_;
  std::size_t filled_ = 0;
  std::size_t taken_ = 0;  // The bytes of the window last handed out.
  std::size_t readers_;
  bool failed_ = false;
};

// The bytes of `file` from `offset` on, or the most there can be if it is
// not a regular file.
std::uint64_t BytesFrom(int file, std::uint64_t offset) {
  std::uint64_t size = 0;
  if (!IsRegularFile(file, size)) return std::numeric_limits<std::uint64_t>::max();
  return size > offset ? size - offset : 0;
}

// A window of a segment's bytes per segment, no larger than `bytes` need,
// so that a small file takes a small buffer.
std::size_t DefaultWindow(std::uint64_t bytes, std::size_t segments) {
  const std::size_t window = segments == 1 ? kSmallWindow : segments * kSegmentBytes;
  const std::uint64_t needed = std::max<std::uint64_t>(kSmallWindow, bytes + 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(window, needed));
}

}  // namespace

bool ScanInputExtents(int file, InputExtents& extents, std::size_t window, std::size_t segments) {
  FileLines lines(file, 0, std::numeric_limits<std::uint64_t>::max());
  std::string_view line;
  if (lines.next(line)) extents.queryLine.assign(line);
  lines.next(line);
  if (lines.failed()) return false;
  const std::uint64_t bytes = BytesFrom(file, lines.offset());
  if (segments == 0) segments = SegmentsFor(bytes, AffordableWorkers(kMemoryPerWorker));
  if (window == 0) window = DefaultWindow(bytes, segments);
  Windows windows(file, lines.offset(), window, segments);
  BlockScan scan(extents, 3, true);
  std::string_view text;
  // A table's row longer than the window is passed over, not held.
  for (std::uint64_t offset = 0; windows.next(text, offset, scan.inTable());) {
    if (text.empty()) {
      const auto [fields, end] = windows.passLongLine();
      progress::AddInputRead(end - offset);
      scan.addLongRow(offset, end, fields);
      continue;
    }
    progress::AddInputRead(text.size());
    scan.add(text, offset, segments);
  }
  return !windows.failed();
}

bool RowOffset(int file, const TableExtent& table, std::size_t row, std::uint64_t& offset,
               const KeptFields* kept) {
  if (row >= table.rows) {
    offset = table.rowsEnd;
    return true;
  }
  const auto after =
      std::upper_bound(table.marks.begin(), table.marks.end(), row,
                       [](std::size_t wanted, const RowMark& mark) { return wanted < mark.row; });
  const RowMark from = after == table.marks.begin() ? RowMark{table.rowsBegin, 0} : *(after - 1);
  if (from.row == row) {
    offset = from.offset;
    return true;
  }
  FileLines lines(file, from.offset, table.rowsEnd, kept);
  std::string_view line;
  for (std::size_t at = from.row; at < row; ++at) {
    if (!lines.next(line)) return false;
  }
  offset = lines.offset();
  return !lines.failed();
}
