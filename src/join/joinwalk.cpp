#include "joinwalk.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "chainreduction.h"
#include "fields.h"
#include "heldrows.h"
#include "platform.h"

namespace {

// Entries per level and batch: few enough that the rows a batch's lookups
// read ahead (kRowsReadAhead each) are still in the cache when they are
// read...
constexpr std::size_t kBatchSize = 128;
constexpr std::size_t kEntriesPerWorker = 4096;  // ...while the levels hold no more than this.
constexpr std::size_t kLookupRun = 32;           // Lookups whose reads overlap.
constexpr std::size_t kRowsReadAhead = 8;        // Candidate rows read ahead per lookup.
constexpr std::uint64_t kReportEvery = 4096;     // Rows counted between reports to the watch.
// The levels, from the first, whose small tables a walker remembers keys
// and rows of: bounded, so that a chain of many small tables takes no more
// memory a level.
constexpr std::size_t kRememberedLevels = 8;

// The entries a level's batch holds at most, for a chain of `levels`.
std::size_t BatchSize(std::size_t levels) {
  return std::clamp<std::size_t>(kEntriesPerWorker / levels, 1, kBatchSize);
}

}  // namespace

JoinWalker::JoinWalker(const std::vector<LevelPlan>& plans, std::string_view lineEnd,
                       OrderedOutput& output, DeadRowWatch* watch)
    : plans_(plans),
      batchSize_(BatchSize(plans.size())),
      batches_(plans.size()),
      prefix_(plans.size()),
      memos_(std::min(plans.size(), kRememberedLevels)),
      lineEnd_(lineEnd),
      block_(output),
      watch_(watch) {}

std::uint64_t JoinWalker::Memory(std::size_t levels) {
  // Each of a level's two batch vectors is a block of its own, on cache
  // lines of its own.
  const std::uint64_t batch =
      CacheLineAllocator<WalkEntry>::Footprint(BatchSize(levels)) +
      CacheLineAllocator<KeyIndex::Candidates>::Footprint(BatchSize(levels));
  const std::uint64_t prefix = sizeof(std::uint32_t) + sizeof(std::size_t);
  const std::uint64_t memo = sizeof(LevelMemo) + CacheLineAllocator<char>::Footprint(
                                                     ShortKeyMemo::Memory() + ReadRows::Memory());
  return levels * (sizeof(LevelPlan) + sizeof(LevelBatch) + batch + prefix) +
         std::min(levels, kRememberedLevels) * memo +
         CacheLineAllocator<char>::Footprint(TailMemo::Memory());
}

void JoinWalker::walkChunk(std::size_t chunk, std::string_view rows) {
  block_.start(chunk);
  LineReader reader(rows);
  while (loadFirstRows(reader)) walkFirstBatch();
  block_.finishChunk();
}

void JoinWalker::walkFirstBatch() {
  if (batches_.size() == 1) {
    writeFirstLevel();
  } else {
    lookUpMatches(1);
    walkDown(1);
  }
}

void JoinWalker::walkPiece(std::size_t job, const std::vector<WalkEntry>& path,
                           KeyIndex::Candidates candidates) {
  block_.start(job);
  const std::size_t depth = path.size();
  prefix_.forgetFrom(0);
  for (std::size_t level = 0; level < depth; ++level)
    batches_[level].entries.assign(1, path[level]);
  LevelBatch& batch = batches_[depth];
  batch.matches.assign(1, cut_ == nullptr ? candidates : cut_->moved(depth, candidates));
  batch.nextParent = 0;
  walkDown(depth);
  block_.finishChunk();
}

// Depth-first over batches from level `top`, whose candidates are looked
// up: refill the deepest level that still has partial rows to extend; the
// last level is written out directly.
void JoinWalker::walkDown(std::size_t top) {
  const std::size_t last = batches_.size() - 1;
  std::size_t level = top;
  while (level >= top) {
    takeUpCut(level);
    if (level == last) {
      writeLastLevel();
      --level;
    } else if (fillBatch(level)) {
      lookUpMatches(++level);
    } else {
      --level;
    }
  }
}

void JoinWalker::takeUpCut(std::size_t level) {
  if (watch_ == nullptr || cut_ != nullptr) return;
  if (spent_ + written_ >= kReportEvery) {
    watch_->report(spent_, written_);
    spent_ = 0;
    written_ = 0;
  }
  cut_ = watch_->reduction();
  if (cut_ == nullptr) return;
  // Levels 1 to `level` hold candidates still to walk; deeper levels look
  // theirs up afresh. The last level's index is never cut, so the tails
  // remembered of it still stand.
  const std::size_t last = plans_.size() - 1;
  for (std::size_t at = 1; at <= last; ++at) {
    plans_[at].index = cut_->index(at);
    if (at < memos_.size()) memos_[at].keys.clear();
  }
  for (std::size_t at = 1; at <= std::min(level, last); ++at) {
    for (KeyIndex::Candidates& candidates : batches_[at].matches) {
      candidates = cut_->moved(at, candidates);
    }
  }
}

bool JoinWalker::loadFirstRows(LineReader& rows) {
  LevelBatch& first = batches_[0];
  first.entries.clear();
  prefix_.forgetFrom(0);
  const LevelPlan& plan = plans_[0];
  std::string_view line;
  while (first.entries.size() < batchSize_ && rows.next(line)) {
    WalkEntry entry{0, line, {}};
    if (plan.probed()) entry.probe = plan.probeOf(line.data(), line.data() + line.size());
    first.entries.push_back(entry);
  }
  return !first.entries.empty();
}

void JoinWalker::lookUpMatches(std::size_t level) {
  LevelBatch& batch = batches_[level];
  batch.nextParent = 0;
  if (level < streams_.size()) return;  // Its partial rows come in order.
  if (remembersTails(level)) {
    // Looked up as its rows are written, most from tails remembered.
    batch.matches.clear();
    return;
  }
  const KeyIndex& index = *plans_[level].index;
  const WorkerVector<WalkEntry>& parents = batches_[level - 1].entries;
  batch.matches.resize(parents.size());
  if (index.matchesAll()) {
    std::fill(batch.matches.begin(), batch.matches.end(), index.find(0));
  } else if (index.fitsInCache() && level < memos_.size()) {
    ShortKeyMemo& memo = memos_[level].keys;
    for (std::size_t i = 0; i < parents.size(); ++i) {
      batch.matches[i] = memo.find(index, parents[i].probe);
    }
  } else if (index.fitsInCache()) {
    for (std::size_t i = 0; i < parents.size(); ++i) {
      batch.matches[i] = index.find(index.hasher()(parents[i].probe));
    }
  } else {
    lookUpInRuns(level);
  }
  for (const KeyIndex::Candidates& candidates : batch.matches) spent_ += candidates.empty() ? 1 : 0;
}

bool JoinWalker::remembersTails(std::size_t level) const {
  const LevelPlan& plan = plans_[level];
  return level + 1 == plans_.size() && level >= streams_.size() && !plan.index->matchesAll() &&
         plan.index->fitsInCache() && plan.standIns == nullptr;
}

void JoinWalker::lookUpInRuns(std::size_t level) {
  // The lookups go in runs, each in three steps that each start a memory
  // read for a later step; the steps of three consecutive runs are
  // interleaved, so every read has a run's work to arrive in, and the reads
  // of many lookups overlap.
  LevelBatch& batch = batches_[level];
  const KeyIndex& index = *plans_[level].index;
  const std::size_t reach = plans_[level].rowReach;
  const WorkerVector<WalkEntry>& parents = batches_[level - 1].entries;
  const std::size_t count = parents.size();
  hashes_.resize(count);
  const std::size_t runs = (count + kLookupRun - 1) / kLookupRun;
  auto each = [count](std::size_t run, auto step) {
    const std::size_t end = std::min(count, (run + 1) * kLookupRun);
    for (std::size_t i = run * kLookupRun; i < end; ++i) step(i);
  };
  for (std::size_t run = 0; run < runs + 2; ++run) {
    if (run < runs) {
      each(run, [&](std::size_t i) {
        hashes_[i] = index.hasher()(parents[i].probe);
        index.prefetchBucket(hashes_[i]);
      });
    }
    if (run >= 1 && run - 1 < runs) {
      each(run - 1, [&](std::size_t i) { index.prefetchCandidates(hashes_[i]); });
    }
    if (run >= 2) {
      each(run - 2, [&](std::size_t i) {
        const KeyIndex::Candidates candidates = index.find(hashes_[i]);
        batch.matches[i] = candidates;
        const std::size_t readAhead = std::min(candidates.end, candidates.begin + kRowsReadAhead);
        for (std::size_t at = candidates.begin; at < readAhead; ++at) {
          Prefetch(index.rowAt(at));
          Prefetch(index.rowAt(at) + reach);
        }
      });
    }
  }
}

bool JoinWalker::fillBatch(std::size_t level) {
  if (level < streams_.size()) return fillFromStream(level);
  LevelBatch& batch = batches_[level];
  const LevelPlan& plan = plans_[level];
  const RowReading reading(plan, rowsMemo(level));
  const HeldRows* const standIns = plan.standIns;
  const WorkerVector<WalkEntry>& parents = batches_[level - 1].entries;
  batch.entries.clear();
  prefix_.forgetFrom(level);
  while (batch.entries.size() < batchSize_ && batch.nextParent < batch.matches.size()) {
    KeyIndex::Candidates& candidates = batch.matches[batch.nextParent];
    const auto parent = static_cast<std::uint32_t>(batch.nextParent);
    while (!candidates.empty() && batch.entries.size() < batchSize_) {
      WalkEntry entry;
      const char* const row = plan.index->rowAt(candidates.begin++);
      ++spent_;
      if (Extend(reading, parent, parents[parent].probe, row, entry)) {
        if (standIns != nullptr) entry.payload = standIns->payloadOf(row, entry.payload);
        batch.entries.push_back(entry);
      }
    }
    if (candidates.empty()) ++batch.nextParent;
  }
  return !batch.entries.empty();
}
