// The walk of one worker of the chained join over chunks of the first
// table's rows, and the parts whose state it keeps.
//
// A partial result row that ends at level L (level.h) is an entry of that
// level: the entry of level L - 1 that it extends (its parent)
// and a row of table L that matches it.
//
// The walk goes depth-first over batches rather than single rows: a batch
// of first-table rows is extended by every level in turn, each level holding
// a bounded batch of entries (at most 512 a level, fewer in a long query, so
// that a worker's levels together hold at most 4096). Entries stay in
// (parent, row) order, so the last level, written straight out, emits rows
// in exactly the nested-loop order. Looking up a whole batch at once lets
// the memory reads of many lookups overlap, the walk needs no recursion
// however long the query, and finished rows go out in blocks, so memory
// does not grow with the result.
#ifndef CHAINJOIN_JOINWALK_H_
#define CHAINJOIN_JOINWALK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keyindex.h"
#include "level.h"
#include "linereader.h"
#include "linkkey.h"
#include "parallel.h"
#include "rowreading.h"
#include "shortkeymemo.h"
#include "table.h"

// The batch of one level. Invariant: `entries` are partial rows in (parent,
// row) order; matches[p] holds the candidate rows of parent p of the batch
// before that are not yet taken into a batch, and no parent before
// `nextParent` has any left.
struct LevelBatch {
  std::vector<WalkEntry> entries;
  std::vector<KeyIndex::Candidates> matches;
  std::size_t nextParent = 0;
};

// Finished result rows of one chunk on their way to the ordered output, in
// blocks of a megabyte; a longer row spans blocks, so that no row, however
// long, is held whole.
class OutputBlock {
 public:
  static constexpr std::size_t kBlockSize = 1 << 20;

  explicit OutputBlock(OrderedOutput& output) : output_(output) { rows_.reserve(kBlockSize); }

  // Starts collecting the rows of chunk `chunk`.
  void start(std::size_t chunk) { chunk_ = chunk; }

  // Appends `bytes` to the rows.
  void append(std::string_view bytes) {
    if (rows_.size() + bytes.size() <= kBlockSize) {
      rows_.append(bytes);
    } else {
      appendAcrossBlocks(bytes);
    }
  }
  void append(char byte) { append(std::string_view(&byte, 1)); }

  // Hands out what is left and marks the chunk finished.
  void finishChunk();

 private:
  void appendAcrossBlocks(std::string_view bytes);
  // Adds the rows to the output and takes a room for the next.
  void handOut();

  OrderedOutput& output_;
  std::string rows_;
  std::size_t chunk_ = 0;
};

// The partial row that ends with a given entry, kept between calls: rows
// built one after another share their leading levels, which are not built
// again. Its text holds the payloads of the first levels, up to
// kMaxText bytes; the payloads past those are written from the entries
// themselves, so that a long row is never copied whole. Invariant: text_
// holds the payloads of the entries chain_[0 .. textLevels_) in order,
// lengths_[L] its length after level L, and chain_[0 .. valid_) stand.
class RowPrefix {
 public:
  static constexpr std::size_t kMaxText = 64 << 10;

  explicit RowPrefix(std::size_t levels) : chain_(levels), lengths_(levels) {}

  // Makes this the partial row that ends with entry `entry` of level `level`.
  void build(const std::vector<LevelPlan>& plans, const std::vector<LevelBatch>& batches,
             std::size_t level, std::uint32_t entry);

  // Appends the partial row last built, which ends at level `level`, to
  // `out`. REQUIRES: the batches have not changed since it was built.
  void writeTo(const std::vector<LevelPlan>& plans, const std::vector<LevelBatch>& batches,
               std::size_t level, OutputBlock& out) const;

  // To be called when the batch of `level` is replaced: the prefixes it
  // held no longer stand.
  void forgetFrom(std::size_t level) {
    valid_ = std::min(valid_, level);
    textLevels_ = std::min(textLevels_, level);
  }

 private:
  std::string text_;
  std::vector<std::uint32_t> chain_;
  std::vector<std::size_t> lengths_;
  std::size_t valid_ = 0;
  std::size_t textLevels_ = 0;
};

class ChainReduction;
class DeadRowWatch;

// One worker's walk: every result row that starts with a row of a chunk.
class JoinWalker {
 public:
  // REQUIRES: `plans` has a plan per level; `output` and `watch` outlive
  // the walker. With a watch, the walker reports to it the partial rows
  // that die and takes up the chain cut down once it is
  // (chainreduction.h).
  JoinWalker(const std::vector<LevelPlan>& plans, std::string_view lineEnd, OrderedOutput& output,
             DeadRowWatch* watch = nullptr);

  // The memory a walker over `levels` levels holds beside its output block:
  // its copy of the plans, a batch and a place in the partial row a level.
  static std::uint64_t Memory(std::size_t levels);

  // Produces every result row that starts with a row of `rows`, the text of
  // chunk `chunk` of the first table, and hands them to the output as that
  // chunk's rows.
  void walkChunk(std::size_t chunk, std::string_view rows);

  // Produces every result row that extends the partial row `path`, one
  // entry a level, with a row of `candidates` at the next level, and hands
  // them to the output as job `job`'s rows.
  void walkPiece(std::size_t job, const std::vector<WalkEntry>& path,
                 KeyIndex::Candidates candidates);

 private:
  bool loadFirstRows(LineReader& rows);
  void walkDown(std::size_t top);
  void takeUpCut(std::size_t level);
  void lookUpMatches(std::size_t level);
  void lookUpInRuns(std::size_t level);
  bool fillBatch(std::size_t level);
  void writeFirstLevel();
  void writeLastLevel();

  std::vector<LevelPlan> plans_;  // Their indexes cut down once the watch has cut them.
  const std::size_t batchSize_;
  std::vector<LevelBatch> batches_;
  RowPrefix prefix_;
  std::vector<std::uint64_t> hashes_;  // Of the probes of a batch.
  // What the first levels remember of tables small enough to stay in the cache.
  struct LevelMemo {
    ShortKeyMemo keys;
    ReadRows rows;
  };
  std::vector<LevelMemo> memos_;
  ReadRows* rowsMemo(std::size_t level) {
    return level < memos_.size() ? &memos_[level].rows : nullptr;
  }
  std::string_view lineEnd_;
  OutputBlock block_;
  DeadRowWatch* watch_;
  const ChainReduction* cut_ = nullptr;  // Once taken up.
  // Since the last report: partial rows built before the last level or
  // dead (no candidate, or one of another key), and result rows written.
  std::uint64_t spent_ = 0;
  std::uint64_t written_ = 0;
};

#endif  // CHAINJOIN_JOINWALK_H_
