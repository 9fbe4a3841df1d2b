// The chain cut down to the rows that lead to a result row, and the watch
// that decides when cutting it down pays.
//
// A row of a later level leads to a result row when it is a row of the last
// level, or when its probe meets at the next level a row that leads to one.
// A walk that looks rows up only among such rows builds no partial row that
// dies, so its work is bounded by the input and the output whatever the
// data: without the cut, a cross product whose rows all die one level on
// would build every pair.
#ifndef CHAINJOIN_CHAINREDUCTION_H_
#define CHAINJOIN_CHAINREDUCTION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "keyindex.h"
#include "level.h"

class ChainReduction {
 public:
  // Cuts down the indexes of the levels of `plans` from the last but one to
  // the second, right to left. REQUIRES: `plans` and their indexes outlive
  // the reduction.
  explicit ChainReduction(const std::vector<LevelPlan>& plans);

  // The memory that cutting down the levels of `plans` takes at most.
  static std::uint64_t Memory(const std::vector<LevelPlan>& plans);

  // The index of level `level` (from 1) cut down: that of its plan when
  // every row there leads to a result row.
  const KeyIndex* index(std::size_t level) const { return levels_[level].index; }

  // Where `candidates` of the index of level `level` in its plan stand in
  // the index cut down: the same rows, less those that lead nowhere.
  KeyIndex::Candidates moved(std::size_t level, KeyIndex::Candidates candidates) const;

 private:
  struct Level {
    const KeyIndex* index = nullptr;
    std::unique_ptr<KeyIndex> cut;     // Null when nothing was cut.
    std::vector<std::uint32_t> moved;  // For each position of the plan's index.
  };
  std::vector<Level> levels_;
};

// Counts, for the walkers of one join, the partial rows built or dead and
// the result rows written. A walk whose partial rows all lead to a result
// builds fewer than the levels times the rows written; once the count
// passes that by more than the rows the cut looks up, the first walker to
// report it cuts the chain down, if the memory left holds the cut, for
// every walker to take up. The cut then costs less than the walk has
// already lost, and a walk whose partial rows mostly live never pays for
// it.
class DeadRowWatch {
 public:
  // REQUIRES: `plans` outlive the watch.
  explicit DeadRowWatch(const std::vector<LevelPlan>& plans);

  // Adds a walker's counts since its last report: partial rows built
  // before the last level or dead, and result rows written. May cut the
  // chain down on the caller's thread.
  void report(std::uint64_t spent, std::uint64_t written);

  // The chain cut down, once it is; null until then.
  const ChainReduction* reduction() const { return ready_.load(std::memory_order_acquire); }

 private:
  enum : int { kWatching, kCut };

  const std::vector<LevelPlan>& plans_;
  std::uint64_t cutRows_ = 0;  // The rows of the levels that the cut looks up.
  std::atomic<std::uint64_t> spent_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<int> state_{kWatching};
  std::unique_ptr<ChainReduction> reduction_;
  std::atomic<const ChainReduction*> ready_{nullptr};
};

#endif  // CHAINJOIN_CHAINREDUCTION_H_
