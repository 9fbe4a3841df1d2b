#include "spilljoin.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "heldlevels.h"
#include "joinwalk.h"
#include "level.h"
#include "levelstream.h"
#include "liverows.h"
#include "longlines.h"
#include "parallel.h"
#include "progress.h"
#include "spillfile.h"
#include "spilllevel.h"
#include "spillsources.h"
#include "spillstore.h"

namespace {

using spill::kFileBuffer;
using spill::kWaitingPerWorker;

constexpr std::uint64_t kChunksPerWorker = 8;         // Chunks of the result rows per worker,
constexpr std::uint64_t kChunkInput = 32 << 20;       // and of the query's table bytes.
constexpr std::uint64_t kChunkMarkCost = 16;          // Bytes a part notes of each chunk,
constexpr std::uint64_t kChunkMarkShare = 8;          // at most an eighth of the budget in all.
constexpr std::uint64_t kLeastRecordLimit = 1 << 20;  // Records a level may write at least.
constexpr std::size_t kLeastReadBuffer = 4 << 10;     // Of a file read back for the rows.
// What a worker's thread takes beside the rows it holds: its stack, its
// batches and its rows waiting for their turn. A worker is added only for
// a budget several times that.
constexpr std::uint64_t kWorkerCost = 16 << 20;
constexpr std::uint64_t kBudgetPerWorker = 4 * kWorkerCost;

// Shows that level `level` of a chain whose last is `last` is being joined.
void BeginLevel(std::size_t level, std::size_t last) {
  progress::Begin("joining table " + std::to_string(level + 1) + " of " + std::to_string(last + 1) +
                      " through temporary files",
                  0);
}

}  // namespace

// The chunks of the first table's rows: the place of each chunk's first
// row, and where it lies in the input; each with an entry for the end.
struct SpillJoin::Chunks {
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> offsets;
};

SpillJoin::SpillJoin(const PlannedExtents& input, int file, std::uint64_t budget,
                     std::size_t workers)
    : input_(input), file_(file), workers_(std::max<std::size_t>(1, workers)), budget_(budget) {}

SpillJoin::~SpillJoin() = default;

SpillShare ShareSpillMemory(std::uint64_t memory, std::size_t processors) {
  const std::uint64_t affordable = std::max<std::uint64_t>(1, memory / kBudgetPerWorker);
  const auto workers = static_cast<std::size_t>(
      std::min<std::uint64_t>(affordable, std::max<std::size_t>(1, processors)));
  return SpillShare{workers, memory - (workers - 1) * kWorkerCost};
}

SpillSetting SpillJoin::setting() const {
  return SpillSetting{input_, file_, workers_, budget_, hasher_, live_.get()};
}

std::unique_ptr<PartialSource> SpillJoin::SourceOf(const LevelRecords& rows,
                                                   const std::vector<std::uint64_t>& starts,
                                                   std::size_t first, std::size_t end,
                                                   std::size_t bufferBytes) {
  std::vector<Segment> parts;
  for (std::size_t p = 0; p < rows.files.size(); ++p) {
    parts.push_back(Segment{rows.files[p], rows.offsets[p][first], rows.offsets[p][end]});
  }
  if (parts.size() == 1) return std::make_unique<SegmentSource>(parts[0], bufferBytes);
  const Segment route{rows.routes, rows.routeBegin + starts[first], rows.routeBegin + starts[end]};
  return std::make_unique<RoutedSource>(parts, route, starts[first], bufferBytes);
}

std::size_t SpillJoin::readBuffer(std::size_t readers) const {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(budget_ / 4 / readers, kLeastReadBuffer, kFileBuffer));
}

void SpillJoin::writeResults(const Chunks& chunks, const std::vector<LevelRecords>& levels,
                             const std::function<void(std::string_view)>& write) {
  const std::size_t count = chunks.starts.size() - 1;
  std::size_t readers = 0;
  for (const LevelRecords& rows : levels) readers += rows.files.size() + 1;
  const std::size_t buffer = readBuffer(std::max<std::size_t>(1, readers) * workers_);
  std::vector<LevelPlan> plans = LinkedPlans(input_.plan);
  for (std::size_t level = 1; level < plans.size(); ++level) {
    if (held_->holds(level)) plans[level] = held_->plan(level);
  }
  // Each worker walks whole chunks in turn; their rows reach the output in
  // chunk order. The rows of a chunk that is not yet due may take half the
  // budget, or a quarter beside the levels held.
  const std::uint64_t waiting = held_->holds(plans.size() - 1) ? budget_ / 4 : budget_ / 2;
  std::atomic<std::size_t> nextChunk{0};
  RunOrderedWorkers(
      std::min(workers_, count), std::max<std::uint64_t>(kWaitingPerWorker * workers_, waiting),
      [&write](std::size_t, std::string_view rows) { write(rows); },
      [&](OrderedOutput& output) {
        JoinWalker walker(plans, lineEnd_, output);
        walker.readReferencesFrom(file_);
        for (std::size_t c = nextChunk++; c < count; c = nextChunk++) {
          walker.walkStreams(c, streamsOf(chunks, levels, c, buffer));
        }
      });
}

std::vector<LevelStream> SpillJoin::streamsOf(const Chunks& chunks,
                                              const std::vector<LevelRecords>& levels,
                                              std::size_t chunk, std::size_t bufferBytes) const {
  std::vector<LevelStream> streams;
  streams.emplace_back(
      std::make_unique<FirstTableSource>(file_, chunks.offsets[chunk], chunks.offsets[chunk + 1],
                                         LinksOf(input_.plan, 0)),
      chunks.starts[chunk]);
  const std::vector<std::uint64_t>* starts = &chunks.starts;
  for (const LevelRecords& rows : levels) {
    streams.emplace_back(SourceOf(rows, *starts, chunk, chunk + 1, bufferBytes),
                         rows.starts[chunk]);
    starts = &rows.starts;
  }
  return streams;
}

SpillJoin::Chunks SpillJoin::cutIntoChunks() const {
  // The result rows are put together in chunks of the first table's rows
  // where there are more workers than one: several for each worker, and
  // one for every kChunkInput bytes of the query's tables, as long as
  // where each level's parts hold each chunk takes a small share of the
  // budget.
  const std::size_t last = input_.plan.tables.size() - 1;
  std::uint64_t tableBytes = 0;
  for (std::size_t level = 0; level <= last; ++level) {
    tableBytes += input_.extentOf(level).rowsEnd - input_.extentOf(level).rowsBegin;
  }
  const std::uint64_t affordable =
      budget_ /
      (kChunkMarkShare * kChunkMarkCost * SpillLevel::kMaxParts * std::max<std::size_t>(1, last));
  const std::uint64_t wanted =
      std::min(affordable, std::max(kChunksPerWorker * workers_, tableBytes / kChunkInput));
  const TableExtent& first = input_.extentOf(0);
  const std::uint64_t count =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(first.rows, workers_ == 1 ? 1 : wanted));
  return chunksOf(first, static_cast<std::size_t>(count));
}

SpillJoin::Chunks SpillJoin::chunksOf(const TableExtent& first, std::size_t count) const {
  Chunks chunks;
  // A table with a mark for each chunk is cut at its marks, about as many
  // bytes to a chunk, nothing read.
  const std::vector<RowMark>& marks = first.marks;
  if (marks.size() >= count) {
    for (std::size_t c = 0; c < count; ++c) {
      const RowMark& mark = marks[marks.size() * c / count];
      chunks.starts.push_back(mark.row);
      chunks.offsets.push_back(mark.offset);
    }
    chunks.starts.push_back(first.rows);
    chunks.offsets.push_back(first.rowsEnd);
    return chunks;
  }
  // A smaller one, of fewer megabytes than chunks, is cut by rows, each
  // chunk's first row found by reading on from the mark before it.
  for (std::size_t c = 0; c <= count; ++c) chunks.starts.push_back(first.rows * c / count);
  chunks.offsets.resize(chunks.starts.size());
  const KeptFields kept = LinksOf(input_.plan, 0).keptFields();
  std::atomic<std::size_t> next{0};
  RunOnWorkers(std::min<std::size_t>(workers_, chunks.starts.size()), [&](std::size_t) {
    for (std::size_t c = next++; c < chunks.starts.size(); c = next++) {
      if (!RowOffset(file_, first, chunks.starts[c], chunks.offsets[c], &kept)) InputReadFailed();
    }
  });
  return chunks;
}

void SpillJoin::joinLevels() {
  const std::size_t last = input_.plan.tables.size() - 1;
  chunks_ = std::make_unique<Chunks>(cutIntoChunks());
  held_ = std::make_unique<HeldLevels>();
  if (last == 0) return;
  // A level that writes more records than the rows of every table, twice
  // over, builds partial rows that die: it is joined again with only the
  // rows that lead to a result row, as is every level after it.
  std::uint64_t rows = 0;
  for (std::size_t level = 0; level <= last; ++level) rows += input_.extentOf(level).rows;
  recordLimit_ = 2 * rows + kLeastRecordLimit;
  live_.reset();
  store_ = std::make_unique<SpillStore>(workers_);
  levels_ = joinEachLevel(*chunks_, *store_);
}

void SpillJoin::writeRows(std::string_view lineEnd,
                          const std::function<void(std::string_view)>& write) {
  lineEnd_ = lineEnd;
  if (chunks_ == nullptr) joinLevels();
  progress::Begin("writing the rows from temporary files", 0);
  writeResults(*chunks_, levels_, write);
}

std::vector<LevelRecords> SpillJoin::joinEachLevel(const Chunks& chunks, SpillStore& store) {
  const std::size_t last = input_.plan.tables.size() - 1;
  std::vector<LevelRecords> levels;
  levels.reserve(last);  // Each level's sources point into the one before.
  const LevelLinks firstLinks = LinksOf(input_.plan, 0);
  SourceMaker from = [&](std::size_t first, std::size_t end, std::size_t) {
    return std::make_unique<FirstTableSource>(file_, chunks.offsets[first], chunks.offsets[end],
                                              firstLinks);
  };
  const std::vector<std::uint64_t>* starts = &chunks.starts;
  const std::size_t firstHeld = HeldLevels::FirstHeld(input_, budget_);
  // Where levels joined through files come before held ones, the rows
  // that lead to a result row are found first, in one pass over the
  // tables, rather than once a level has written too many records: every
  // level then joins only those.
  if (firstHeld > 1 && firstHeld <= last && live_ == nullptr) findLiveRows();
  for (std::size_t level = 1; level <= last; ++level) {
    BeginLevel(level, last);
    if (level == firstHeld && holdLevels(level)) break;
    levels.push_back(joinLevel(level, from, *starts, store));
    const LevelRecords& joined = levels.back();
    from = [this, &joined, joinedFrom = starts](std::size_t first, std::size_t end,
                                                std::size_t sources) {
      const std::size_t buffer = readBuffer((joined.files.size() + 1) * sources);
      return SourceOf(joined, *joinedFrom, first, end, buffer);
    };
    starts = &joined.starts;
  }
  return levels;
}

bool SpillJoin::holdLevels(std::size_t first) {
  try {
    held_->hold(setting(), first);
    return true;
  } catch (const std::bad_alloc&) {
    return false;  // Each level's pass plans within what is free.
  }
}
