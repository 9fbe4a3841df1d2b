// The file is read a window at a time. Each window ends at a line end and
// is cut at line starts into segments that are scanned at the same time,
// each giving its runs of non-empty lines; the runs are then joined into
// tables in file order, a run that starts a segment continuing the table
// open at the end of the one before.
#include "inputextents.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "fields.h"
#include "filelines.h"
#include "linereader.h"
#include "parallel.h"
#include "platform.h"
#include "progress.h"
#include "table.h"

namespace {

constexpr std::size_t kSegmentBytes = 8 << 20;
constexpr std::size_t kSmallWindow = 1 << 20;
// The fewest bytes worth a segment of their own.
constexpr std::uint64_t kLeastSegment = 1 << 20;
// A worker is started only with this much memory left for it: its thread's
// stack and its share of the window.
constexpr std::uint64_t kMemoryPerWorker = 32 << 20;

// A maximal run of non-empty lines within one segment.
struct Run {
  std::string_view first;  // The first line.
  std::size_t firstLine;   // Its 0-based number within the segment.
  std::size_t firstFields;
  std::uint64_t begin;      // Where the first line starts in the file.
  std::uint64_t restBegin;  // Where the line after the first starts.
  std::uint64_t end;        // Where the line after the run starts.
  std::size_t rest = 0;     // Lines after the first.
  // The lines after the first whose field count is below every one before
  // them, as (index among those lines, fields): the first line with fewer
  // fields than any count is among them.
  std::vector<std::pair<std::size_t, std::size_t>> fewerFields;
  // Lines after the first, as (index among those lines, where it starts),
  // about kRowMarkSpacing apart.
  std::vector<std::pair<std::size_t, std::uint64_t>> marks;
};

struct Segment {
  std::string_view text;
  std::uint64_t offset = 0;  // Where the text starts in the file.
  std::vector<Run> runs;
  std::size_t lines = 0;
  bool endsInRun = false;  // Whether its last line is not empty.
};

void ScanSegment(Segment& segment) {
  bool open = false;
  std::uint64_t lastMark = 0;
  const char* const base = segment.text.data();
  const auto at = [&](const char* byte) {
    return segment.offset + static_cast<std::uint64_t>(byte - base);
  };
  ForEachLine(segment.text, [&](std::string_view line, const char* next, std::size_t commas) {
    if (line.empty()) {
      open = false;
    } else if (!open) {
      segment.runs.push_back(
          Run{line, segment.lines, commas + 1, at(line.data()), at(next), at(next), 0, {}, {}});
      lastMark = at(next);
      open = true;
    } else {
      Run& run = segment.runs.back();
      const std::size_t fields = commas + 1;
      if (run.fewerFields.empty() || fields < run.fewerFields.back().second) {
        run.fewerFields.emplace_back(run.rest, fields);
      }
      const std::uint64_t start = at(line.data());
      if (start - lastMark >= kRowMarkSpacing) {
        run.marks.emplace_back(run.rest, start);
        lastMark = start;
      }
      ++run.rest;
      run.end = at(next);
    }
    ++segment.lines;
  });
  segment.endsInRun = open;
}

// Joins the runs of the segments, in file order, into tables.
class TableBuilder {
 public:
  explicit TableBuilder(InputExtents& extents) : extents_(extents) {}

  // Adds the runs of `segment`, whose first line is line `firstLine`.
  void add(const Segment& segment, std::size_t firstLine) {
    for (const Run& run : segment.runs) {
      const std::size_t line = firstLine + run.firstLine;
      if (run.firstLine == 0 && open_) {
        addRow(line, run.firstFields, run.begin, run.restBegin);
      } else {
        startTable(run, line);
      }
      addRest(run, line + 1);
    }
    if (segment.lines > 0) open_ = segment.endsInRun;
  }

 private:
  void startTable(const Run& run, std::size_t line) {
    TableExtent& table = extents_.tables.emplace_back();
    table.header.assign(run.first);
    table.headerLine = line;
    table.rowsBegin = run.restBegin;
    table.rowsEnd = run.restBegin;
    table.marks.push_back({run.restBegin, 0});
    attributes_ = Table(run.first, line, {}, 0, 0).getAttributeCount();
    spacing_ = kRowMarkSpacing;
  }

  // Adds the row of `fields` fields on line `line`, bytes [start, end).
  void addRow(std::size_t line, std::size_t fields, std::uint64_t start, std::uint64_t end) {
    TableExtent& table = extents_.tables.back();
    noteFields(line, fields);
    mark(start, table.rows);
    ++table.rows;
    table.rowsEnd = end;
  }

  // Adds the lines of `run` after its first, the first of them line `line`.
  void addRest(const Run& run, std::size_t line) {
    TableExtent& table = extents_.tables.back();
    for (const auto& [index, fields] : run.fewerFields) noteFields(line + index, fields);
    for (const auto& [index, start] : run.marks) mark(start, table.rows + index);
    table.rows += run.rest;
    table.rowsEnd = run.end;
  }

  void noteFields(std::size_t line, std::size_t fields) {
    TableExtent& table = extents_.tables.back();
    if (table.shortRowLine == 0 && fields < attributes_) {
      table.shortRowLine = line;
      table.shortRowFields = fields;
    }
  }

  // Marks the row `row` beginning at `start` when it lies far enough past
  // the last mark; keeps every other mark, twice as far apart, once there
  // are too many.
  void mark(std::uint64_t start, std::size_t row) {
    std::vector<RowMark>& marks = extents_.tables.back().marks;
    if (start - marks.back().offset < spacing_) return;
    marks.push_back({start, row});
    if (marks.size() < kMaxRowMarks) return;
    for (std::size_t i = 0; 2 * i < marks.size(); ++i) marks[i] = marks[2 * i];
    marks.resize((marks.size() + 1) / 2);
    spacing_ *= 2;
  }

  InputExtents& extents_;
  bool open_ = false;  // Whether the line before the next is a table's.
  std::size_t attributes_ = 0;
  std::uint64_t spacing_ = kRowMarkSpacing;
};

// The file read a window at a time from `offset` on: each window ends at a
// line end, or at the file's end.
class Windows {
 public:
  Windows(int file, std::uint64_t offset, std::size_t size)
      : file_(file), offset_(offset), buffer_(size) {}

  // Sets `text` to the next window and `offset` to where it starts; false
  // at the file's end or when a read failed (see failed()).
  bool next(std::string_view& text, std::uint64_t& offset) {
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
        buffer_.resize(2 * buffer_.size());  // One line fills the window.
      }
      const std::ptrdiff_t got =
          ReadAt(file_, buffer_.data() + filled_, buffer_.size() - filled_, offset_ + filled_);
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

  bool failed() const { return failed_; }

 private:
  int file_;
  std::uint64_t offset_;  // Where buffer_ starts in the file.
  std::vector<char> buffer_;
  std::size_t filled_ = 0;
  std::size_t taken_ = 0;  // The bytes of the window last handed out.
  bool failed_ = false;
};

// The bytes of `file` from `offset` on, or the most there can be if it is
// not a regular file.
std::uint64_t BytesFrom(int file, std::uint64_t offset) {
  std::uint64_t size = 0;
  if (!IsRegularFile(file, size)) return std::numeric_limits<std::uint64_t>::max();
  return size > offset ? size - offset : 0;
}

// The segments worth scanning at once: as many workers as the memory left
// affords, but none with less than kLeastSegment bytes of its own.
std::size_t DefaultSegments(int file, std::uint64_t offset) {
  const std::uint64_t full = std::max<std::uint64_t>(1, BytesFrom(file, offset) / kLeastSegment);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(AffordableWorkers(kMemoryPerWorker), full));
}

// A window of a segment's bytes per segment, no larger than the rest of
// the file needs, so that a small file takes a small buffer.
std::size_t DefaultWindow(int file, std::uint64_t offset, std::size_t segments) {
  const std::size_t window = segments == 1 ? kSmallWindow : segments * kSegmentBytes;
  const std::uint64_t needed = std::max<std::uint64_t>(kSmallWindow, BytesFrom(file, offset) + 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(window, needed));
}

}  // namespace

bool ScanInputExtents(int file, InputExtents& extents, std::size_t window, std::size_t segments) {
  FileLines lines(file, 0, std::numeric_limits<std::uint64_t>::max());
  std::string_view line;
  if (lines.next(line)) extents.queryLine.assign(line);
  lines.next(line);
  if (lines.failed()) return false;
  if (segments == 0) segments = DefaultSegments(file, lines.offset());
  if (window == 0) window = DefaultWindow(file, lines.offset(), segments);
  Windows windows(file, lines.offset(), window);
  TableBuilder builder(extents);
  std::size_t lineNumber = 3;
  std::string_view text;
  std::vector<Segment> pieces;
  for (std::uint64_t offset = 0; windows.next(text, offset);) {
    progress::AddInputRead(text.size());
    const std::vector<std::size_t> cuts = CutAtLineStarts(text, segments);
    pieces.assign(cuts.size() - 1, Segment{});
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      pieces[i].text = text.substr(cuts[i], cuts[i + 1] - cuts[i]);
      pieces[i].offset = offset + cuts[i];
    }
    RunOnWorkers(pieces.size(), [&pieces](std::size_t i) { ScanSegment(pieces[i]); });
    for (const Segment& piece : pieces) {
      builder.add(piece, lineNumber);
      lineNumber += piece.lines;
    }
  }
  return !windows.failed();
}
