// The passes of the join through temporary files: each level's table,
// held whole or cut into parts, joined with the records of the level
// before into the level's own records.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "heldrows.h"
#include "liverows.h"
#include "parallel.h"
#include "platform.h"
#include "progress.h"
#include "spilljoin.h"
#include "spilllevel.h"
#include "spillsources.h"
#include "spillstore.h"

namespace {

using spill::kOutputBlock;
using spill::kWaitingPerWorker;

constexpr std::size_t kBatchBytes = 64 << 10;  // Bytes of probes a worker takes at once.
// A level whose plan did not fit what was really free is planned again
// within three quarters of the budget, down to this.
constexpr std::uint64_t kLeastBudget = 1 << 20;
constexpr std::uint64_t kRecordsReported = 4096;  // Records a worker counts before it reports.
// Of the files the process may hold open, the share that cutting a level
// into parts may keep open at once where it has more cutters than one.
constexpr std::size_t kFilesPerCutShare = 4;
constexpr std::size_t kRouteBlock = 64 << 10;  // Bytes of route a cutter writes at once.

}  // namespace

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

LevelRecords SpillJoin::joinLevel(std::size_t level, const SourceMaker& from,
                                  const std::vector<std::uint64_t>& starts, SpillStore& store) {
  for (;;) {
    records_ = 0;
    overLimit_ = false;
    try {
      const SpillLevel step(setting(), level);
      const std::size_t parts = step.parts();
      if (parts == 1) return joinWhole(step, from(0, starts.size() - 1, 1), starts, store);
      return joinInParts(step, parts, from, starts, store);
    } catch (const TooManyRecords&) {
      // The level is joined again, and every level after it, with only the
      // rows that lead to a result row; what it wrote is left behind.
      findLiveRows();
    } catch (const std::bad_alloc&) {
      // Less was free than the budget said: the level is planned again in
      // smaller parts; what it wrote is left behind.
      if (budget_ <= kLeastBudget) throw;
      budget_ -= budget_ / 4;
    }
  }
}

void SpillJoin::findLiveRows() {
  progress::Begin("finding the rows that lead to a result through temporary files", 0);
  live_ = std::make_unique<LiveRows>(input_, file_, hasher_, budget_);
}

void SpillJoin::countRecords(std::uint64_t& unreported) {
  if (++unreported < kRecordsReported) return;
  const std::uint64_t total = records_.fetch_add(unreported) + unreported;
  unreported = 0;
  if (live_ == nullptr && total > recordLimit_) overLimit_ = true;
  if (overLimit_) throw TooManyRecords();
}

LevelRecords SpillJoin::joinWhole(const SpillLevel& step, std::unique_ptr<PartialSource> from,
                                  const std::vector<std::uint64_t>& starts, SpillStore& store) {
  HeldRows rows = step.heldRows();
  step.holdWhole(rows);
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
  LevelRecords level{{&store.ordered}, nullptr, 0, ChunkStarts({tally.counts}, chunks), {{begin}}};
  for (std::size_t c = 0; c < chunks; ++c) {
    level.offsets[0].push_back(level.offsets[0][c] + tally.bytes[c]);
  }
  return level;
}

void SpillJoin::joinBatches(const SpillLevel& step, const HeldRows& rows, PartialBatches& batches,
                            OrderedOutput& output, ChunkTally& tally) {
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
// into parts by key hash, by several cutters at once: cutter c's files of
// part p, in the order of the cutters, hold the part's table rows in table
// order and its probes in place order.
struct SpillJoin::Parts {
  using Files = std::vector<std::unique_ptr<SpillFile>>;  // One for each part.
  std::vector<Files> table;
  std::vector<Files> probes;                 // Each tagged with its place.
  std::vector<std::vector<PartSize>> sizes;  // Each cutter's, of each part.
  std::uint64_t routeBegin = 0;              // Where the level's route starts in store.routes.

  // The table rows and bytes of part `p`.
  PartSize sizeOf(std::size_t p) const {
    PartSize size;
    for (const std::vector<PartSize>& cutter : sizes) {
      size.rows += cutter[p].rows;
      size.bytes += cutter[p].bytes;
    }
    return size;
  }
};

SpillJoin::Parts SpillJoin::cutIntoParts(const SpillLevel& step, std::size_t count,
                                         const SourceMaker& from,
                                         const std::vector<std::uint64_t>& starts,
                                         SpillStore& store) {
  // Each cutter takes a run of the chunks and a stretch of the table, with
  // files of its own, as many cutters as keep the files open at once few.
  const std::size_t chunks = starts.size() - 1;
  const std::size_t cutters =
      std::clamp<std::size_t>(OpenFilesAllowed() / kFilesPerCutShare / (2 * count), 1,
                              std::min({workers_, chunks, step.stretches()}));
  const std::size_t buffer = step.partBuffer(count * cutters);
  Parts parts;
  parts.table.resize(cutters);
  parts.probes.resize(cutters);
  parts.sizes.assign(cutters, std::vector<PartSize>(count));
  for (std::size_t c = 0; c < cutters; ++c) {
    for (std::size_t p = 0; p < count; ++p) {
      parts.table[c].push_back(std::make_unique<SpillFile>(buffer));
      parts.probes[c].push_back(std::make_unique<SpillFile>(buffer));
    }
  }
  // The route has a byte for each place, which each cutter writes for its
  // own places.
  parts.routeBegin = store.routes.reserve(starts.back());
  RunOnWorkers(cutters, [&](std::size_t c) {
    const std::size_t first = chunks * c / cutters;
    cutProbes(step, from(first, chunks * (c + 1) / cutters, cutters), starts[first],
              parts.probes[c], store.routes, parts.routeBegin);
    const std::size_t stretches = step.stretches();
    step.forEachRow(stretches * c / cutters, stretches * (c + 1) / cutters,
                    [&](std::uint64_t hash, std::string_view line) {
                      const std::size_t part = hash % count;
                      parts.table[c][part]->put(hash, line, {});
                      ++parts.sizes[c][part].rows;
                      parts.sizes[c][part].bytes += line.size();
                    });
  });
  return parts;
}

void SpillJoin::cutProbes(const SpillLevel& step, std::unique_ptr<PartialSource> from,
                          std::uint64_t place, std::vector<std::unique_ptr<SpillFile>>& probes,
                          const SpillFile& routes, std::uint64_t routeBegin) {
  const std::size_t count = probes.size();
  std::string route;
  std::uint64_t routeAt = routeBegin + place;
  SpillRecord record;
  for (; from->next(record); ++place) {
    const std::size_t part = step.hashOf(record.probe) % count;
    probes[part]->put(place, {}, record.probe);
    route.push_back(static_cast<char>(part));
    if (route.size() >= kRouteBlock) {
      routes.writeAt(routeAt, route);
      routeAt += route.size();
      route.clear();
    }
  }
  if (!route.empty()) routes.writeAt(routeAt, route);
}

LevelRecords SpillJoin::joinInParts(const SpillLevel& step, std::size_t parts,
                                    const SourceMaker& from,
                                    const std::vector<std::uint64_t>& starts, SpillStore& store) {
  Parts cut = cutIntoParts(step, parts, from, starts, store);
  // Each worker joins whole parts, one at a time, into its own file, each
  // part's records ordered by place.
  LevelRecords level{std::vector<const SpillFile*>(parts),
                     &store.routes,
                     cut.routeBegin,
                     {},
                     std::vector<std::vector<std::uint64_t>>(parts)};
  std::vector<std::vector<std::uint64_t>> counts(parts);
  std::atomic<std::size_t> nextPart{0};
  RunOnWorkers(std::min(workers_, parts), [&](std::size_t worker) {
    BatchWork work;
    HeldRows rows = step.heldRows();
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
                               const std::vector<std::uint64_t>& starts, HeldRows& rows,
                               BatchWork& work, SpillFile& output, std::uint64_t& unreported) {
  const PartSize size = cut.sizeOf(p);
  rows.reset(size.rows, size.bytes);
  for (Parts::Files& table : cut.table) {
    table[p]->finishWriting();
    for (std::string_view records; !(records = table[p]->getRecords(kBatchBytes)).empty();) {
      rows.addAll(records);
    }
    table[p].reset();
  }
  rows.index();
  ChunkMarks marks(starts, output.size());
  for (Parts::Files& probes : cut.probes) {
    probes[p]->finishWriting();
    for (std::string_view records; !(records = probes[p]->getRecords(kBatchBytes)).empty();) {
      step.joinBatch(rows, records, work,
                     [&](std::uint64_t place, std::string_view payload, std::string_view probe) {
                       countRecords(unreported);
                       marks.note(place, output.size());
                       output.put(place, payload, probe);
                     });
    }
    probes[p].reset();
  }
  output.flush();
  marks.finish(output.size());
  return marks;
}
