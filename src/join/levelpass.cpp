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

#include "indexedrows.h"
#include "liverows.h"
#include "parallel.h"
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
