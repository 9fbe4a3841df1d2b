// The chained join.
//
// The query names tables T0, T1, ..., Tn in order, and the plan gives each
// adjacent pair its link column L (queryplan.h): the right table's first
// L + 1 columns pair with the left table's last L + 1 attributes.
//
// A result row is T0's row as its line reads, then for each later table the
// fields of its matching row after the overlap, up to its last attribute.
// Rows come out depth-first, exactly as nested loops in query order produce
// them. Example, L = 1 for (Enrol, Offer) and -1 for (Offer, Shift):
//
//   Enrol 'ann,db,fall'   Offer 'db,fall,r1'   Shift 'am,4'
//                         Offer 'db,fall,r4'   Shift 'pm,3'
//   gives 'ann,db,fall,r1,am,4', 'ann,db,fall,r1,pm,3',
//         'ann,db,fall,r4,am,4', 'ann,db,fall,r4,pm,3'.
//
// Instead of trying every right row, each right table is indexed once by its
// first L + 1 fields (KeyIndex); a left row looks up the bytes of its last
// L + 1 fields and walks the candidate right rows in ascending order, which
// is the order in which the nested loops would have met them, keeping those
// whose key equals its own. A cross product (L = -1) walks all right rows.
//
// The first table is cut into chunks of its text, which the workers take in
// turn; their rows reach the output in chunk order. Within a chunk the walk
// goes depth-first over batches rather than single rows: a batch of
// first-table rows is extended by every level in turn, each level holding a
// bounded batch of partial rows (an entry: its parent in the level above and
// its own row; at most 512 a level, fewer in a long query, so that a
// worker's levels together hold at most 4096). Entries stay in (parent, row)
// order, so the last level, written straight out, emits rows in exactly the
// nested-loop order. Looking up a whole batch at once lets the memory reads
// of many lookups overlap, the walk needs no recursion however long the
// query, and finished rows go out in blocks, so memory does not grow with
// the result.
#include "join.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

#include "fields.h"
#include "linereader.h"
#include "platform.h"

namespace {

constexpr std::size_t kBlockSize = 1 << 20;         // Bytes of rows handed out at once.
constexpr std::size_t kWaitingPerWorker = 4 << 20;  // Bytes of rows waiting for their turn.
constexpr std::size_t kBatchSize = 512;             // Partial rows per level and batch...
constexpr std::size_t kEntriesPerWorker = 4096;     // ...while the levels hold no more than this.
constexpr std::size_t kMinChunk = 4 << 10;          // Bytes of first-table text per chunk.
constexpr std::size_t kMaxChunk = 64 << 10;
constexpr std::size_t kLookupRun = 32;               // Lookups whose reads overlap.
constexpr std::size_t kParallelIndexRows = 1 << 16;  // Fewer are indexed on one thread.

// True when the bytes from `begin` to `end` are those of `key`.
bool SameBytes(const char* begin, const char* end, std::string_view key) {
  const auto length = static_cast<std::size_t>(end - begin);
  if (length != key.size()) return false;
  if (length > 16) return std::memcmp(begin, key.data(), length) == 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (begin[i] != key[i]) return false;
  }
  return true;
}

}  // namespace

// The state of one worker: a batch of partial rows per level, and the
// result row being built.
class ChainedJoin::Walker {
 public:
  Walker(const ChainedJoin& join, std::string_view lineEnd, OrderedOutput& output)
      : stages_(join.stages_),
        batchSize_(std::clamp<std::size_t>(kEntriesPerWorker / stages_.size(), 1, kBatchSize)),
        levels_(stages_.size()),
        chain_(stages_.size()),
        partialLength_(stages_.size()),
        lineEnd_(lineEnd),
        output_(output) {}

  // Produces every result row that starts with a row of `rows`, the text of
  // chunk `chunk` of the first table, and hands them to the output.
  void walkChunk(std::size_t chunk, std::string_view rows);

 private:
  // A partial result row that ends at some level: the entry of the level
  // above that it extends, what its row adds to the result row, and the key
  // it offers the next level.
  struct Entry {
    std::uint32_t parent;
    std::string_view piece;
    std::string_view probe;
  };
  struct Level {
    std::vector<Entry> entries;  // The current batch.
    // The candidate rows of every entry of the level above not yet taken
    // into a batch, and the first entry with some left.
    std::vector<KeyIndex::Candidates> matches;
    std::size_t nextParent = 0;
  };

  bool loadFirstRows(LineReader& rows);
  void lookUpMatches(std::size_t depth);
  bool fillBatch(std::size_t depth);
  void writeFirstLevel();
  void writeLastLevel();
  void handOut();
  // The partial row that ends with entry `entry` of level `depth`.
  std::string_view buildPartialRow(std::size_t depth, std::uint32_t entry);
  bool extend(std::size_t depth, std::uint32_t parent, const char* row, Entry& entry) const;
  void appendPayload(const Stage& stage, std::string_view payload, std::string& out) const;

  const std::vector<Stage>& stages_;
  const std::size_t batchSize_;
  std::vector<Level> levels_;
  // The partial row of the entries chain_[0..validLevels_), and its length
  // after each level.
  std::string partialRow_;
  std::vector<std::uint32_t> chain_;
  std::vector<std::size_t> partialLength_;
  std::size_t validLevels_ = 0;
  std::vector<std::uint64_t> hashes_;  // Of the probes of a batch.
  std::string resultRows_;             // Finished rows waiting to be handed out.
  std::string_view lineEnd_;
  OrderedOutput& output_;
  std::size_t chunk_ = 0;
};

ChainedJoin::ChainedJoin(const JoinPlan& plan, std::size_t workers) : workers_(workers) {
  const std::size_t count = plan.tables.size();
  stages_.resize(count);
  stages_[0].table = plan.tables[0];
  stages_[0].payloadLast = plan.tables[0]->getAttributeCount() - 1;
  for (std::size_t depth = 1; depth < count; ++depth) {
    indexes_[{plan.tables[depth], plan.linkColumns[depth - 1]}] = nullptr;
  }
  buildIndexes();
  for (std::size_t depth = 1; depth < count; ++depth) {
    const Table& right = *plan.tables[depth];
    const std::ptrdiff_t link = plan.linkColumns[depth - 1];
    Stage& stage = stages_[depth];
    stage.table = &right;
    stage.rowsEnd = right.getRowsText().data() + right.getRowsText().size();
    stage.rowReach = std::min<std::size_t>(
        kCacheLine - 1, right.getRowsText().size() / std::max<std::size_t>(1, right.getRowCount()));
    stage.index = indexes_.at({&right, link}).get();
    stage.keyLast = link;
    stage.payloadFirst = plan.sharedColumns(depth);
    stage.payloadLast = right.getAttributeCount() - 1;
    stage.hasPayload = stage.payloadFirst <= stage.payloadLast;
  }
  for (std::size_t depth = 0; depth < count; ++depth) {
    Stage& stage = stages_[depth];
    stage.probed = depth + 1 < count && !stages_[depth + 1].index->matchesAll();
    stage.probedFrom = stage.payloadLast + 1;
    if (stage.probed) {
      stage.probedFrom = plan.leftColumn(depth + 1, 0);
    }
  }
}

ChainedJoin::~ChainedJoin() = default;

void ChainedJoin::buildIndexes() {
  std::vector<decltype(indexes_)::value_type*> pending;
  std::size_t rows = 0;
  for (auto& entry : indexes_) {
    pending.push_back(&entry);
    rows += entry.first.first->getRowCount();
  }
  const std::size_t workers = rows < kParallelIndexRows ? 1 : workers_;
  std::atomic<std::size_t> next{0};
  RunOnWorkers(std::min(workers, pending.size()), [&](std::size_t) {
    for (std::size_t i = next++; i < pending.size(); i = next++) {
      auto& [key, index] = *pending[i];
      index = std::make_unique<KeyIndex>(*key.first, key.second, hasher_);
    }
  });
}

void ChainedJoin::writeRows(std::string_view lineEnd,
                            const std::function<void(std::string_view)>& write) {
  const std::string_view text = stages_[0].table->getRowsText();
  const std::size_t chunkSize = std::clamp(text.size() / (workers_ * 64), kMinChunk, kMaxChunk);
  const std::vector<std::size_t> starts =
      CutAtLineStarts(text, (text.size() + chunkSize - 1) / chunkSize);
  const std::size_t chunks = starts.size() - 1;
  const std::size_t workers = std::max<std::size_t>(1, std::min(workers_, chunks));
  OrderedOutput output(write, kWaitingPerWorker * workers);
  std::atomic<std::size_t> nextChunk{0};
  RunOnWorkers(workers, [&](std::size_t) {
    try {
      Walker walker(*this, lineEnd, output);
      for (std::size_t chunk = nextChunk++; chunk < chunks; chunk = nextChunk++) {
        walker.walkChunk(chunk, text.substr(starts[chunk], starts[chunk + 1] - starts[chunk]));
      }
    } catch (const OrderedOutput::Abandoned&) {
      // Another worker failed; its error is reported.
    } catch (...) {
      output.fail(std::current_exception());
    }
  });
  output.rethrowFailure();
}

void ChainedJoin::Walker::walkChunk(std::size_t chunk, std::string_view rows) {
  chunk_ = chunk;
  LineReader reader(rows);
  const std::size_t last = levels_.size() - 1;
  while (loadFirstRows(reader)) {
    if (last == 0) {
      writeFirstLevel();
      continue;
    }
    // Depth-first over batches: refill the deepest level that still has
    // partial rows to extend; the last level is written out directly.
    std::size_t depth = 1;
    lookUpMatches(1);
    while (depth > 0) {
      if (depth == last) {
        writeLastLevel();
        --depth;
      } else if (fillBatch(depth)) {
        lookUpMatches(++depth);
      } else {
        --depth;
      }
    }
  }
  output_.add(chunk_, resultRows_);
  output_.finish(chunk_);
}

bool ChainedJoin::Walker::loadFirstRows(LineReader& rows) {
  Level& first = levels_[0];
  first.entries.clear();
  validLevels_ = 0;
  const Stage& stage = stages_[0];
  std::string_view line;
  while (first.entries.size() < batchSize_ && rows.next(line)) {
    Entry entry{0, line, {}};
    if (stage.probed) {
      const RowScan scan =
          ScanRow(line.data(), line.data() + line.size(), -1, stage.probedFrom, stage.payloadLast);
      entry.probe =
          std::string_view(scan.markStart, static_cast<std::size_t>(scan.lastEnd - scan.markStart));
    }
    first.entries.push_back(entry);
  }
  return !first.entries.empty();
}

void ChainedJoin::Walker::lookUpMatches(std::size_t depth) {
  Level& level = levels_[depth];
  const KeyIndex& index = *stages_[depth].index;
  const Level& above = levels_[depth - 1];
  const std::size_t count = above.entries.size();
  level.matches.resize(count);
  level.nextParent = 0;
  if (index.matchesAll()) {
    std::fill(level.matches.begin(), level.matches.end(), index.find(0));
    return;
  }
  const KeyHasher& hasher = index.hasher();
  if (index.fitsInCache()) {
    for (std::size_t i = 0; i < count; ++i) {
      level.matches[i] = index.find(hasher(above.entries[i].probe));
    }
    return;
  }
  // The lookups go in runs, each in three steps that each start a memory
  // read for a later step; the steps of three consecutive runs are
  // interleaved, so every read has a run's work to arrive in, and the reads
  // of many lookups overlap.
  const std::size_t reach = stages_[depth].rowReach;
  hashes_.resize(count);
  const std::size_t runs = (count + kLookupRun - 1) / kLookupRun;
  auto each = [count](std::size_t run, auto step) {
    const std::size_t end = std::min(count, (run + 1) * kLookupRun);
    for (std::size_t i = run * kLookupRun; i < end; ++i) step(i);
  };
  for (std::size_t run = 0; run < runs + 2; ++run) {
    if (run < runs) {
      each(run, [&](std::size_t i) {
        hashes_[i] = hasher(above.entries[i].probe);
        index.prefetchBucket(hashes_[i]);
      });
    }
    if (run >= 1 && run - 1 < runs) {
      each(run - 1, [&](std::size_t i) { index.prefetchCandidates(hashes_[i]); });
    }
    if (run >= 2) {
      each(run - 2, [&](std::size_t i) {
        const KeyIndex::Candidates candidates = index.find(hashes_[i]);
        level.matches[i] = candidates;
        const std::size_t prefetched = std::min(candidates.end, candidates.begin + 4);
        for (std::size_t at = candidates.begin; at < prefetched; ++at) {
          const char* row = index.rowAt(at);
          Prefetch(row);
          Prefetch(row + reach);
        }
      });
    }
  }
}

bool ChainedJoin::Walker::fillBatch(std::size_t depth) {
  Level& level = levels_[depth];
  const KeyIndex& index = *stages_[depth].index;
  level.entries.clear();
  validLevels_ = std::min(validLevels_, depth);
  while (level.entries.size() < batchSize_ && level.nextParent < level.matches.size()) {
    KeyIndex::Candidates& candidates = level.matches[level.nextParent];
    const auto parent = static_cast<std::uint32_t>(level.nextParent);
    while (!candidates.empty() && level.entries.size() < batchSize_) {
      Entry entry;
      if (extend(depth, parent, index.rowAt(candidates.begin++), entry)) {
        level.entries.push_back(entry);
      }
    }
    if (candidates.empty()) ++level.nextParent;
  }
  return !level.entries.empty();
}

void ChainedJoin::Walker::writeFirstLevel() {
  for (const Entry& entry : levels_[0].entries) {
    resultRows_.append(entry.piece).append(lineEnd_);
    handOut();
  }
}

void ChainedJoin::Walker::writeLastLevel() {
  const std::size_t last = levels_.size() - 1;
  const Stage& stage = stages_[last];
  const KeyIndex& index = *stage.index;
  Level& level = levels_[last];
  const auto parents = static_cast<std::uint32_t>(levels_[last - 1].entries.size());
  for (std::uint32_t parent = 0; parent < parents; ++parent) {
    const KeyIndex::Candidates candidates = level.matches[parent];
    std::string_view partial;
    bool built = false;
    for (std::size_t at = candidates.begin; at != candidates.end; ++at) {
      Entry entry;
      if (!extend(last, parent, index.rowAt(at), entry)) continue;
      if (!built) {
        partial = buildPartialRow(last - 1, parent);
        built = true;
      }
      resultRows_.append(partial);
      appendPayload(stage, entry.piece, resultRows_);
      resultRows_.append(lineEnd_);
      handOut();
    }
  }
}

void ChainedJoin::Walker::handOut() {
  if (resultRows_.size() >= kBlockSize) output_.add(chunk_, resultRows_);
}

std::string_view ChainedJoin::Walker::buildPartialRow(std::size_t depth, std::uint32_t entry) {
  // A first-table row is its own partial row.
  if (depth == 0) return levels_[0].entries[entry].piece;
  // Walk up from the entry until the chain meets entries already in place.
  std::size_t first = 0;
  for (std::size_t level = depth + 1; level-- > 0;) {
    if (level < validLevels_ && chain_[level] == entry) {
      first = level + 1;
      break;
    }
    chain_[level] = entry;
    if (level > 0) entry = levels_[level].entries[entry].parent;
  }
  partialRow_.resize(first == 0 ? 0 : partialLength_[first - 1]);
  for (std::size_t level = first; level <= depth; ++level) {
    const std::string_view piece = levels_[level].entries[chain_[level]].piece;
    if (level == 0) {
      partialRow_.append(piece);
    } else {
      appendPayload(stages_[level], piece, partialRow_);
    }
    partialLength_[level] = partialRow_.size();
  }
  validLevels_ = depth + 1;
  return partialRow_;
}

bool ChainedJoin::Walker::extend(std::size_t depth, std::uint32_t parent, const char* row,
                                 Entry& entry) const {
  // One scan of the row finds its key, what it adds to the result row and
  // the key for the next level; all end by the table's last attribute.
  const Stage& stage = stages_[depth];
  const RowScan scan =
      ScanRow(row, stage.rowsEnd, stage.keyLast, stage.probedFrom, stage.payloadLast);
  if (stage.keyLast >= 0 &&
      !SameBytes(row, scan.keyEnd, levels_[depth - 1].entries[parent].probe)) {
    return false;
  }
  entry.parent = parent;
  const char* const payload = stage.keyLast >= 0 ? scan.keyEnd + 1 : row;
  entry.piece = stage.hasPayload
                    ? std::string_view(payload, static_cast<std::size_t>(scan.lastEnd - payload))
                    : std::string_view();
  entry.probe = stage.probed
                    ? std::string_view(scan.markStart,
                                       static_cast<std::size_t>(scan.lastEnd - scan.markStart))
                    : std::string_view();
  return true;
}

void ChainedJoin::Walker::appendPayload(const Stage& stage, std::string_view payload,
                                        std::string& out) const {
  if (!stage.hasPayload) return;
  out.push_back(',');
  out.append(payload);
}
