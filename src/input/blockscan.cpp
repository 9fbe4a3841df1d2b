#include "blockscan.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "fields.h"
#include "linereader.h"
#include "parallel.h"
#include "table.h"

namespace {

constexpr std::uint64_t kLeastSegment = 1 << 20;

}  // namespace

std::size_t SegmentsFor(std::uint64_t bytes, std::size_t workers) {
  const std::uint64_t full = std::max<std::uint64_t>(1, bytes / kLeastSegment);
  return static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(1, workers), full));
}

// A maximal run of non-empty lines within one segment.
struct BlockScan::Run {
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

struct BlockScan::Segment {
  std::string_view text;
  std::uint64_t offset = 0;  // Where the text starts in the file.
  std::vector<Run> runs;
  std::size_t lines = 0;
  bool endsInRun = false;  // Whether its last line is not empty.

  // Where `byte` of the text lies in the file.
  std::uint64_t at(const char* byte) const {
    return offset + static_cast<std::uint64_t>(byte - text.data());
  }

  // Finds the runs of the segment's lines. The run being read is kept in
  // locals and written out when it ends, so that a row costs a few
  // comparisons.
  void scan() {
    Run* run = nullptr;              // The run being read.
    const char* runEnd = nullptr;    // Past its last line.
    const char* lastMark = nullptr;  // Where its last mark, or its rows, start.
    std::size_t rest = 0;
    std::size_t fewest = 0;  // Its least field count after the first line.
    const auto close = [&] {
      if (run == nullptr) return;
      run->rest = rest;
      run->end = at(runEnd);
      run = nullptr;
    };
    ForEachLine(text, [&](std::string_view line, const char* next, std::size_t commas) {
      const std::size_t fields = commas + 1;
      if (line.empty()) {
        close();
      } else if (run == nullptr) {
        runs.push_back(Run{line, lines, fields, at(line.data()), at(next), at(next), 0, {}, {}});
        run = &runs.back();
        runEnd = lastMark = next;
        rest = 0;
        fewest = static_cast<std::size_t>(-1);
      } else {
        if (fields < fewest) {
          run->fewerFields.emplace_back(rest, fields);
          fewest = fields;
        }
        if (static_cast<std::uint64_t>(line.data() - lastMark) >= kRowMarkSpacing) {
          run->marks.emplace_back(rest, at(line.data()));
          lastMark = line.data();
        }
        ++rest;
        runEnd = next;
      }
      ++lines;
    });
    endsInRun = run != nullptr;
    close();
  }
};

BlockScan::BlockScan(InputExtents& extents, std::size_t firstLine, bool copyHeaders)
    : extents_(extents), nextLine_(firstLine), copyHeaders_(copyHeaders) {}

void BlockScan::add(std::string_view window, std::uint64_t offset, std::size_t segments) {
  const std::vector<std::size_t> cuts = CutAtLineStarts(window, std::max<std::size_t>(1, segments));
  std::vector<Segment> pieces(cuts.size() - 1);
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    pieces[i].text = window.substr(cuts[i], cuts[i + 1] - cuts[i]);
    pieces[i].offset = offset + cuts[i];
  }
  RunOnWorkers(pieces.size(), [&pieces](std::size_t i) { pieces[i].scan(); });
  for (const Segment& piece : pieces) addSegment(piece);
}

void BlockScan::addSegment(const Segment& segment) {
  for (const Run& run : segment.runs) {
    const std::size_t line = nextLine_ + run.firstLine;
    if (run.firstLine == 0 && open_) {
      addRow(line, run.firstFields, run.begin, run.restBegin);
    } else {
      startTable(run, line);
    }
    addRest(run, line + 1);
  }
  if (segment.lines > 0) open_ = segment.endsInRun;
  nextLine_ += segment.lines;
}

void BlockScan::startTable(const Run& run, std::size_t line) {
  TableExtent& table = extents_.tables.emplace_back();
  if (copyHeaders_) table.header.assign(run.first);
  table.headerBegin = run.begin;
  table.headerSize = run.first.size();
  table.headerLine = line;
  table.rowsBegin = run.restBegin;
  table.rowsEnd = run.restBegin;
  table.marks.push_back({run.restBegin, 0});
  attributes_ = Table(run.first, line, {}, 0).getAttributeCount();
  spacing_ = kRowMarkSpacing;
}

// Adds the row of `fields` fields on line `line`, bytes [start, end).
void BlockScan::addRow(std::size_t line, std::size_t fields, std::uint64_t start,
                       std::uint64_t end) {
  TableExtent& table = extents_.tables.back();
  noteFields(line, fields);
  mark(start, table.rows);
  ++table.rows;
  table.rowsEnd = end;
}

// Adds the lines of `run` after its first, the first of them line `line`.
void BlockScan::addRest(const Run& run, std::size_t line) {
  TableExtent& table = extents_.tables.back();
  for (const auto& [index, fields] : run.fewerFields) noteFields(line + index, fields);
  for (const auto& [index, start] : run.marks) mark(start, table.rows + index);
  table.rows += run.rest;
  table.rowsEnd = run.end;
}

void BlockScan::noteFields(std::size_t line, std::size_t fields) {
  TableExtent& table = extents_.tables.back();
  if (table.shortRow.line == 0 && fields < attributes_) table.shortRow = {line, fields};
}

// Marks the row `row` beginning at `start` when it lies far enough past the
// last mark; keeps every other mark, twice as far apart, once there are too
// many.
void BlockScan::mark(std::uint64_t start, std::size_t row) {
  std::vector<RowMark>& marks = extents_.tables.back().marks;
  if (start - marks.back().offset < spacing_) return;
  marks.push_back({start, row});
  if (marks.size() < kMaxRowMarks) return;
  for (std::size_t i = 0; 2 * i < marks.size(); ++i) marks[i] = marks[2 * i];
  marks.resize((marks.size() + 1) / 2);
  spacing_ *= 2;
}
