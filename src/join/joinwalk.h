// The walk of one worker of the chained join over chunks of the first
// table's rows, and the parts whose state it keeps.
//
// A partial result row that ends at level L (level.h) is an entry of that
// level: the entry of level L - 1 that it extends (its parent)
// and a row of table L that matches it.
//
// The walk goes depth-first over batches rather than single rows: a batch
// of first-table rows is extended by every level in turn, each level holding
// a bounded batch of entries (at most 128 a level, fewer in a query of more
// than 32 levels, so that a worker's levels together hold at most 4096).
// Entries stay in (parent, row) order, so the last level, written straight
// out, emits rows in exactly the nested-loop order. Looking up a whole batch at once lets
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
#include "levelstream.h"
#include "linereader.h"
#include "linkkey.h"
#include "parallel.h"
#include "rowreading.h"
#include "rowtext.h"
#include "shortkeymemo.h"
#include "table.h"
#include "tailmemo.h"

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

  // Produces every result row that starts with a row of chunk `chunk` of
  // the first table, whose first levels' partial rows come from `streams`
  // (the first table's rows, then the records of each level after it) and
  // whose later levels, if any, are looked up; hands them to the output as
  // that chunk's rows.
  void walkStreams(std::size_t chunk, std::vector<LevelStream> streams);

  // Has the rows written with the bytes their references refer to, read
  // from `file` (OutputBlock::readReferencesFrom).
  void readReferencesFrom(int file) { block_.readReferencesFrom(file); }

  // Produces every result row that extends the partial row `path`, one
  // entry a level, with a row of `candidates` at the next level, and hands
  // them to the output as job `job`'s rows.
  void walkPiece(std::size_t job, const std::vector<WalkEntry>& path,
                 KeyIndex::Candidates candidates);

 private:
  bool loadFirstRows(LineReader& rows);
  void walkFirstBatch();
  bool fillFromStream(std::size_t level);
  void writeStreamedLevel();
  void walkDown(std::size_t top);
  void takeUpCut(std::size_t level);
  void lookUpMatches(std::size_t level);
  void lookUpInRuns(std::size_t level);
  bool fillBatch(std::size_t level);
  void writeFirstLevel();
  void writeLastLevel();
  // True when level `level` is the last and its table stays in the cache:
  // its candidates are then looked up as its rows are written, those of
  // short keys met before taken from the tails remembered.
  bool remembersTails(std::size_t level) const;
  // The result rows that extend the partial row of entry `parent` of the
  // level before the last with the last level's rows, written from
  // `candidates`, read and compared (writeCandidates), or, for a key looked
  // up as it is written (writeRemembered), from the tails remembered of
  // it (writeTails), which readTails reads in.
  void writeCandidates(const RowReading& reading, std::uint32_t parent,
                       KeyIndex::Candidates candidates);
  void writeRemembered(const RowReading& reading, std::uint32_t parent);
  void readTails(const RowReading& reading, std::uint32_t parent, KeyIndex::Candidates candidates,
                 TailMemo::Tails& tails);
  void writeTails(std::uint32_t parent, const TailMemo::Tails& tails);
  // Writes the result row that extends the partial row last built with a
  // row of the last level, `last`, whose payload is `payload`.
  void writeRow(std::size_t last, std::string_view payload);

  std::vector<LevelPlan> plans_;      // Their indexes cut down once the watch has cut them.
  std::vector<LevelStream> streams_;  // Of the levels that are not looked up, the first ones.
  const std::size_t batchSize_;
  std::vector<LevelBatch> batches_;
  RowPrefix prefix_;
  WorkerVector<std::uint64_t> hashes_;  // Of the probes of a batch.
  // What the first levels remember of tables small enough to stay in the cache.
  struct LevelMemo {
    ShortKeyMemo keys;
    ReadRows rows;
  };
  std::vector<LevelMemo> memos_;
  ReadRows* rowsMemo(std::size_t level) {
    return level < memos_.size() ? &memos_[level].rows : nullptr;
  }
  TailMemo tails_;  // Of the last level, while its table stays in the cache.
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
