// Which rows of a chain's tables lead on to a result row, found without
// holding the tables.
#ifndef CHAINJOIN_LIVEROWS_H_
#define CHAINJOIN_LIVEROWS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "keyhash.h"
#include "plannedinput.h"

// For each level after the first of a chain whose tables lie in a file,
// which rows of its table are live: every row of the last level, and a row
// of an earlier level whose probe meets the key of a live row of the next
// level. A join that takes only live rows builds no partial row that dies
// (past the first level's own rows). Keys are compared by their keyed
// hash, so a live row is never taken for dead, and a dead row for live
// only when its probe's hash equals a live key's.
class LiveRows {
 public:
  // Reads the tables of `input`'s levels from `file`, from the last but one
  // to the second, each about twice, holding at most about `budget` bytes
  // of key hashes at once: more keys are taken in several passes, a range
  // of hashes each. Throws RunError (exit code 1) when the file cannot be
  // read. REQUIRES: `input` outlives the rows.
  LiveRows(const PlannedExtents& input, int file, const KeyHasher& hasher, std::uint64_t budget);

  // Whether row `row` (0-based) of level `level`'s table is live.
  // REQUIRES: 1 <= level < the chain's length, row < the table's rows.
  bool live(std::size_t level, std::size_t row) const {
    return level + 1 == live_.size() || live_[level][row];
  }

 private:
  // Marks the live rows of level `level`, from those of the level after.
  void markLevel(std::size_t level, int file, const KeyHasher& hasher, std::uint64_t budget);

  const PlannedExtents& input_;
  std::vector<std::vector<bool>> live_;  // By level; the first and last left empty.
};

#endif  // CHAINJOIN_LIVEROWS_H_
