// Table blocks are the maximal runs of non-empty lines after line 2: the
// first line of a run is the header, the others are rows. A large text is
// cut at line starts into segments that are scanned at the same time; each
// segment gives its runs, and a run that reaches the end of its segment is
// joined with one that starts the next segment.
#include "inputlayout.h"

#include <algorithm>
#include <limits>

#include "fields.h"
#include "linereader.h"
#include "parallel.h"

namespace {

// Texts smaller than this are read in one segment.
constexpr std::size_t kSegmentFrom = 1 << 20;
constexpr std::size_t kNoFields = std::numeric_limits<std::size_t>::max();

// A maximal run of non-empty lines within one segment.
struct Run {
  std::string_view first;  // The first line.
  std::size_t firstLine;   // Its 0-based number within the segment.
  std::size_t firstFields;
  const char* restBegin;  // Where the line after the first starts.
  const char* end;        // Where the line after the run starts.
  std::size_t rows = 0;   // Lines after the first.
  std::size_t minFields = kNoFields;
};

struct Segment {
  std::string_view text;
  std::vector<Run> runs;
  std::size_t lines = 0;
};

void ScanSegment(Segment& segment) {
  bool open = false;
  ForEachLine(segment.text, [&](std::string_view line, const char* next, std::size_t commas) {
    if (line.empty()) {
      open = false;
    } else if (!open) {
      segment.runs.push_back(Run{line, segment.lines, commas + 1, next, next});
      open = true;
    } else {
      Run& run = segment.runs.back();
      ++run.rows;
      run.minFields = std::min(run.minFields, commas + 1);
      run.end = next;
    }
    ++segment.lines;
  });
}

// Cuts `text` into `count` segments that start at line starts.
std::vector<Segment> CutIntoSegments(std::string_view text, std::size_t count) {
  const std::vector<std::size_t> cuts = CutAtLineStarts(text, count);
  std::vector<Segment> segments;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    segments.push_back(Segment{text.substr(cuts[i], cuts[i + 1] - cuts[i]), {}, 0});
  }
  return segments;
}

// Joins the runs of consecutive segments and makes a table of each run.
void MakeTables(const std::vector<Segment>& segments, std::size_t firstLine,
                std::vector<Table>& tables) {
  std::vector<std::pair<Run, std::size_t>> runs;  // With the header's line number.
  std::size_t lineBase = firstLine;
  for (const Segment& segment : segments) {
    for (const Run& run : segment.runs) {
      if (!runs.empty() && runs.back().first.end == run.first.data()) {
        Run& joined = runs.back().first;
        joined.rows += 1 + run.rows;
        joined.minFields = std::min({joined.minFields, run.firstFields, run.minFields});
        joined.end = run.end;
      } else {
        runs.emplace_back(run, lineBase + run.firstLine);
      }
    }
    lineBase += segment.lines;
  }
  tables.reserve(tables.size() + runs.size());
  for (const auto& [run, line] : runs) {
    tables.emplace_back(
        run.first, line,
        std::string_view(run.restBegin, static_cast<std::size_t>(run.end - run.restBegin)),
        run.rows, run.minFields);
  }
}

}  // namespace

void ReadInputLayout(std::string_view text, std::string_view& queryLine, std::vector<Table>& tables,
                     std::size_t segments) {
  LineReader input(text);
  std::string_view ignored;
  input.next(queryLine);
  input.next(ignored);
  const std::string_view blocks = input.remaining();
  if (segments == 0) segments = blocks.size() < kSegmentFrom ? 1 : WorkerCount();
  std::vector<Segment> pieces = CutIntoSegments(blocks, segments);
  RunOnWorkers(pieces.size(), [&pieces](std::size_t i) { ScanSegment(pieces[i]); });
  MakeTables(pieces, input.lineNumber() + 1, tables);
}
