#include "spilljoin.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "indexedrows.h"
#include "level.h"
#include "liverows.h"
#include "longlines.h"
#include "parallel.h"
#include "progress.h"
#include "resultrows.h"
#include "spillfile.h"
#include "spilllevel.h"
#include "spillsources.h"

namespace {

constexpr std::size_t kOutputBlock = 1 << 20;       // Bytes of rows handed out at once.
constexpr std::size_t kBatchBytes = 64 << 10;       // Bytes of probes a worker takes at once.
constexpr std::size_t kWaitingPerWorker = 4 << 20;  // Bytes of rows waiting for their turn.
constexpr std::size_t kFileBuffer = 128 << 10;      // Buffer of a temporary file in use.
// A level whose plan did not fit what was really free is planned again
// within three quarters of the budget, down to this.
constexpr std::uint64_t kLeastBudget = 1 << 20;
constexpr std::uint64_t kChunksPerWorker = 8;         // Chunks of the result rows per worker,
constexpr std::uint64_t kChunkInput = 32 << 20;       // and of the query's table bytes.
constexpr std::uint64_t kChunkMarkCost = 16;          // Bytes a part notes of each chunk,
constexpr std::uint64_t kChunkMarkShare = 8;          // at most an eighth of the budget in all.
constexpr std::uint64_t kLeastRecordLimit = 1 << 20;  // Records a level may write at least,
constexpr std::uint64_t kRecordsReported = 4096;      // and a worker counts before it reports.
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

// Where a level's records lie: in one file, in order; or in one file per
// part, each part's records ordered by place, with a route of one byte per
// place of the level before that names the part holding that place's
// records.
//
// The first table's rows are taken in chunks, so that the result rows can
// be put together a chunk at a time; `starts[c]` is the place of the
// level's first record that descends from chunk c, and `offsets[p][c]`
// where in part p's file the records of chunk c begin. Both have an entry
// more than there are chunks: the level's records and the parts' ends.
struct SpillJoin::LevelRows {
  std::vector<const SpillFile*> files;  // Each part's.
  const SpillFile* routes = nullptr;    // Where there are several parts,
  std::uint64_t routeBegin = 0;         // from this byte on.
  std::vector<std::uint64_t> starts;
  std::vector<std::vector<std::uint64_t>> offsets;
};

// The chunks of the first table's rows: the place of each chunk's first
// row, and where it lies in the input; each with an entry for the end.
struct SpillJoin::Chunks {
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> offsets;
};

// The files that hold every level's records until the result rows are put
// together: one each worker writes parts' records to, one for records
// written in order, and one for routes. Few files, whatever the levels.
struct SpillJoin::Store {
  explicit Store(std::size_t workers) : ordered(kFileBuffer), routes(kFileBuffer) {
    for (std::size_t w = 0; w < workers; ++w) {
      byWorker.push_back(std::make_unique<SpillFile>(kFileBuffer));
    }
  }
  std::vector<std::unique_ptr<SpillFile>> byWorker;
  SpillFile ordered;
  SpillFile routes;
};

// What the workers of a level held whole count of each chunk's records:
// their bytes and their number. Thread-safe.
struct SpillJoin::ChunkTally {
  explicit ChunkTally(std::size_t chunks) : bytes(chunks), counts(chunks) {}
  void add(std::size_t chunk, std::uint64_t chunkBytes, std::uint64_t records) {
    const std::lock_guard<std::mutex> lock(mutex);
    bytes[chunk] += chunkBytes;
    counts[chunk] += records;
  }
  std::vector<std::uint64_t> bytes;
  std::vector<std::uint64_t> counts;
  std::mutex mutex;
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

SpillJoin::LevelRows SpillJoin::joinLevel(std::size_t level, const SourceMaker& from,
                                          const std::vector<std::uint64_t>& starts, Store& store) {
  for (;;) {
    records_ = 0;
    overLimit_ = false;
    try {
      const SpillLevel step(setting(), level);
      const std::size_t parts = step.parts();
      if (parts == 1) return joinWhole(step, from(), starts, store);
      return joinInParts(step, parts, from(), starts, store);
    } catch (const TooManyRecords&) {
      // The level is joined again, and every level after it, with only the
      // rows that lead to a result row; what it wrote is left behind.
      progress::Begin("finding the rows that lead to a result through temporary files", 0);
      live_ = std::make_unique<LiveRows>(input_, file_, hasher_, budget_);
    } catch (const std::bad_alloc&) {
      // Less was free than the budget said: the level is planned again in
      // smaller parts; what it wrote is left behind.
      if (budget_ <= kLeastBudget) throw;
      budget_ -= budget_ / 4;
    }
  }
}

void SpillJoin::countRecords(std::uint64_t& unreported) {
  if (++unreported < kRecordsReported) return;
  const std::uint64_t total = records_.fetch_add(unreported) + unreported;
  unreported = 0;
  if (live_ == nullptr && total > recordLimit_) overLimit_ = true;
  if (overLimit_) throw TooManyRecords();
}

SpillJoin::LevelRows SpillJoin::joinWhole(const SpillLevel& step,
                                          std::unique_ptr<PartialSource> from,
                                          const std::vector<std::uint64_t>& starts, Store& store) {
  IndexedRows rows;
  rows.reset(step.extent().rows, step.extent().rowsEnd - step.extent().rowsBegin);
  step.forEachRow([&rows](std::uint64_t hash, std::string_view line) { rows.add(hash, line); });
  // The workers take batches of probes in turn; their records reach the
  // file in batch order. Each chunk's bytes and records are counted.
  const std::size_t chunks = starts.size() - 1;
  ChunkTally tally(chunks);
  const std::uint64_t begin = store.ordered.size();
  PartialBatches batches(std::move(from), starts, kBatchBytes);
  RunOrderedWorkers(
      workers_, kWaitingPerWorker * workers_,
      [&store](std::size_t, std::string_view records) { store.ordered.putEncoded(records); },
      [&](OrderedOutput& output) { joinBatches(step, rows, batches, output, tally); });
  store.ordered.flush();
  LevelRows level{{&store.ordered}, nullptr, 0, ChunkStarts({tally.counts}, chunks), {{begin}}};
  for (std::size_t c = 0; c < chunks; ++c) {
    level.offsets[0].push_back(level.offsets[0][c] + tally.bytes[c]);
  }
  return level;
}

void SpillJoin::joinBatches(const SpillLevel& step, const IndexedRows& rows,
                            PartialBatches& batches, OrderedOutput& output, ChunkTally& tally) {
  std::string batch, block;
  BatchWork work;
  std::size_t job = 0;
  std::size_t chunk = 0;
  std::uint64_t unreported = 0;
  while (batches.take(batch, job, chunk)) {
    std::uint64_t jobBytes = 0;
    std::uint64_t jobRecords = 0;
    step.joinBatch(rows, batch, work,
                   [&](std::uint64_t place, std::string_view payload, std::string_view probe) {
                     SpillFile::Encode(place, payload, probe, block);
                     ++jobRecords;
                     countRecords(unreported);
                     if (block.size() >= kOutputBlock) {
                       jobBytes += block.size();
                       output.add(job, block);
                     }
                   });
    jobBytes += block.size();
    if (!block.empty()) output.add(job, block);
    tally.add(chunk, jobBytes, jobRecords);
    output.finish(job);
  }
}

// A level's table and the partial rows of the level before, cut alike
// into parts by key hash.
struct SpillJoin::Parts {
  std::vector<std::unique_ptr<SpillFile>> table;
  std::vector<std::unique_ptr<SpillFile>> probes;              // Each tagged with its place.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;  // Table rows and bytes.
  std::uint64_t routeBegin = 0;  // Where the level's route starts in store.routes.
};

SpillJoin::Parts SpillJoin::cutIntoParts(const SpillLevel& step, std::size_t count,
                                         std::unique_ptr<PartialSource> from, Store& store) {
  // The table and the probes are cut side by side where there are two
  // workers; each probe's part is noted in the route.
  Parts parts;
  const std::size_t buffer = step.partBuffer(count);
  for (std::size_t p = 0; p < count; ++p) {
    parts.table.push_back(std::make_unique<SpillFile>(buffer));
    parts.probes.push_back(std::make_unique<SpillFile>(buffer));
  }
  parts.sizes.resize(count);
  parts.routeBegin = store.routes.size();
  const auto partOf = [count](std::uint64_t hash) { return hash % count; };
  const auto cutTable = [&] {
    step.forEachRow([&](std::uint64_t hash, std::string_view line) {
      const std::size_t part = partOf(hash);
      parts.table[part]->put(hash, line, {});
      ++parts.sizes[part].first;
      parts.sizes[part].second += line.size();
    });
  };
  const auto cutProbes = [&] {
    SpillRecord record;
    for (std::uint64_t place = 0; from->next(record); ++place) {
      const std::size_t part = partOf(step.hashOf(record.probe));
      parts.probes[part]->put(place, {}, record.probe);
      store.routes.putByte(static_cast<unsigned char>(part));
    }
    from.reset();
  };
  RunOnWorkers(std::min<std::size_t>(2, workers_), [&](std::size_t worker) {
    if (worker == 0) cutProbes();
    if (worker == 1 || workers_ == 1) cutTable();
  });
  store.routes.flush();
  return parts;
}

SpillJoin::LevelRows SpillJoin::joinInParts(const SpillLevel& step, std::size_t parts,
                                            std::unique_ptr<PartialSource> from,
                                            const std::vector<std::uint64_t>& starts,
                                            Store& store) {
  Parts cut = cutIntoParts(step, parts, std::move(from), store);
  // Each worker joins whole parts, one at a time, into its own file, each
  // part's records ordered by place.
  LevelRows level{std::vector<const SpillFile*>(parts),
                  &store.routes,
                  cut.routeBegin,
                  {},
                  std::vector<std::vector<std::uint64_t>>(parts)};
  std::vector<std::vector<std::uint64_t>> counts(parts);
  std::atomic<std::size_t> nextPart{0};
  RunOnWorkers(std::min(workers_, parts), [&](std::size_t worker) {
    BatchWork work;
    IndexedRows rows;
    SpillFile& output = *store.byWorker[worker];
    std::uint64_t unreported = 0;
    for (std::size_t p = nextPart++; p < parts; p = nextPart++) {
      const ChunkMarks marks = joinPart(step, cut, p, starts, rows, work, output, unreported);
      level.files[p] = &output;
      level.offsets[p] = marks.offsets();
      counts[p] = marks.counts();
    }
  });
  level.starts = ChunkStarts(counts, starts.size() - 1);
  return level;
}

ChunkMarks SpillJoin::joinPart(const SpillLevel& step, Parts& cut, std::size_t p,
                               const std::vector<std::uint64_t>& starts, IndexedRows& rows,
                               BatchWork& work, SpillFile& output, std::uint64_t& unreported) {
  rows.reset(cut.sizes[p].first, cut.sizes[p].second);
  cut.table[p]->finishWriting();
  for (std::string_view records; !(records = cut.table[p]->getRecords(kBatchBytes)).empty();) {
    rows.addAll(records, work);
  }
  cut.table[p].reset();
  ChunkMarks marks(starts, output.size());
  cut.probes[p]->finishWriting();
  for (std::string_view records; !(records = cut.probes[p]->getRecords(kBatchBytes)).empty();) {
    step.joinBatch(rows, records, work,
                   [&](std::uint64_t place, std::string_view payload, std::string_view probe) {
                     countRecords(unreported);
                     marks.note(place, output.size());
                     output.put(place, payload, probe);
                   });
  }
  cut.probes[p].reset();
  output.flush();
  marks.finish(output.size());
  return marks;
}

std::unique_ptr<PartialSource> SpillJoin::SourceOf(const LevelRows& rows,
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

void SpillJoin::writeResults(const Chunks& chunks, const std::vector<LevelRows>& levels,
                             const std::function<void(std::string_view)>& write) {
  const std::size_t count = chunks.starts.size() - 1;
  std::size_t readers = 0;
  for (const LevelRows& rows : levels) readers += rows.files.size() + 1;
  // A quarter of the budget buffers the reading, between 16 KB and
  // kFileBuffer a file.
  const auto buffer = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(budget_ / 4 / (readers * workers_), 16 << 10, kFileBuffer));
  // Each worker puts together whole chunks in turn; their rows reach the
  // output in chunk order. The rows of a chunk that is not yet due may
  // take half the budget, as nothing else is held by now.
  std::atomic<std::size_t> nextChunk{0};
  RunOrderedWorkers(
      std::min(workers_, count), std::max<std::uint64_t>(kWaitingPerWorker * workers_, budget_ / 2),
      [&write](std::size_t, std::string_view rows) { write(rows); },
      [&](OrderedOutput& output) {
        for (std::size_t c = nextChunk++; c < count; c = nextChunk++) {
          std::vector<std::unique_ptr<PartialSource>> sources(1);
          std::vector<std::uint64_t> places(1);
          const std::vector<std::uint64_t>* starts = &chunks.starts;
          for (const LevelRows& rows : levels) {
            sources.push_back(SourceOf(rows, *starts, c, c + 1, buffer));
            places.push_back(rows.starts[c]);
            starts = &rows.starts;
          }
          ResultRows results(std::move(sources), std::move(places), file_, lineEnd_, kOutputBlock,
                             [&output, c](std::string& block) { output.add(c, block); });
          FirstTableSource first(file_, chunks.offsets[c], chunks.offsets[c + 1],
                                 ShapeOf(input_.plan, 0));
          SpillRecord record;
          for (std::uint64_t place = chunks.starts[c]; first.next(record); ++place) {
            results.extend(record.text, place);
          }
          results.finish();
          output.finish(c);
        }
      });
}

void SpillJoin::writeFirstTable(const std::function<void(std::string_view)>& write) {
  const TableExtent& table = input_.extentOf(0);
  FirstTableSource first(file_, table.rowsBegin, table.rowsEnd, ShapeOf(input_.plan, 0));
  std::string block;
  const std::function<void(std::string&)> emit = [&write](std::string& rows) {
    write(rows);
    rows.clear();
  };
  for (SpillRecord record; first.next(record);) {
    ResultRows::AppendRow(record.text, HoldsReference(record.text), lineEnd_, file_, block,
                          kOutputBlock, emit);
  }
  if (!block.empty()) write(block);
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
      budget_ / (kChunkMarkShare * kChunkMarkCost * SpillLevel::kMaxParts * last);
  const std::uint64_t wanted =
      std::min(affordable, std::max(kChunksPerWorker * workers_, tableBytes / kChunkInput));
  const std::uint64_t rows = input_.extentOf(0).rows;
  const std::uint64_t count =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(rows, workers_ == 1 ? 1 : wanted));
  Chunks chunks;
  for (std::uint64_t c = 0; c <= count; ++c) chunks.starts.push_back(rows * c / count);
  return chunks;
}

void SpillJoin::writeRows(std::string_view lineEnd,
                          const std::function<void(std::string_view)>& write) {
  lineEnd_ = lineEnd;
  const std::size_t last = input_.plan.tables.size() - 1;
  if (last == 0) return writeFirstTable(write);
  Chunks chunks = cutIntoChunks();
  // A level that writes more records than the rows of every table, twice
  // over, builds partial rows that die: it is joined again with only the
  // rows that lead to a result row, as is every level after it.
  std::uint64_t rows = 0;
  for (std::size_t level = 0; level <= last; ++level) rows += input_.extentOf(level).rows;
  recordLimit_ = 2 * rows + kLeastRecordLimit;
  live_.reset();
  Store store(workers_);
  const std::vector<LevelRows> levels = joinLevels(chunks, store);
  progress::Begin("writing the rows from temporary files", 0);
  writeResults(chunks, levels, write);
}

std::vector<SpillJoin::LevelRows> SpillJoin::joinLevels(Chunks& chunks, Store& store) {
  const std::size_t last = input_.plan.tables.size() - 1;
  const TableExtent& firstTable = input_.extentOf(0);
  const std::size_t chunkCount = chunks.starts.size() - 1;
  std::vector<LevelRows> levels;
  levels.reserve(last);  // `starts` points into the one before.
  const auto first = [&]() -> std::unique_ptr<PartialSource> {
    chunks.offsets.clear();
    auto source = std::make_unique<FirstTableSource>(file_, firstTable.rowsBegin,
                                                     firstTable.rowsEnd, ShapeOf(input_.plan, 0));
    source->noteOffsets(chunks.starts, chunks.offsets);
    return source;
  };
  BeginLevel(1, last);
  levels.push_back(joinLevel(1, first, chunks.starts, store));
  // A join that took every row without asking for more noted no end.
  chunks.offsets.resize(chunks.starts.size(), firstTable.rowsEnd);
  const std::vector<std::uint64_t>* starts = &chunks.starts;
  for (std::size_t level = 2; level <= last; ++level) {
    const LevelRows& before = levels.back();
    const std::vector<std::uint64_t>& beforeStarts = *starts;
    starts = &before.starts;
    BeginLevel(level, last);
    levels.push_back(joinLevel(
        level, [&] { return SourceOf(before, beforeStarts, 0, chunkCount, kFileBuffer); }, *starts,
        store));
  }
  return levels;
}
