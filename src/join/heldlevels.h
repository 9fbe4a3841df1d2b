// The last levels of the join through temporary files, held in memory for
// the walk to look up (joinwalk.h) rather than joined into records: as
// many as fit half the budget together, loaded from the last back, each
// keeping only the rows that meet a row held at the next, so that every
// partial row the walk builds of held rows leads to a result row.
#ifndef CHAINJOIN_HELDLEVELS_H_
#define CHAINJOIN_HELDLEVELS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "heldrows.h"
#include "level.h"
#include "plannedinput.h"
#include "spilllevel.h"

class HeldLevels {
 public:
  // The first level of `input`'s chain whose table and those after it fit
  // half of `budget` together, and what is left of the process's memory:
  // past the last level where the last does not fit; never level 0.
  static std::size_t FirstHeld(const PlannedExtents& input, std::uint64_t budget);

  // Holds levels `first` to the last, read as `setting` says; holds none
  // and rethrows where they do not fit after all (std::bad_alloc).
  // REQUIRES: `setting`'s input and hasher outlive the levels.
  void hold(const SpillSetting& setting, std::size_t first);

  // Whether level `level` is held.
  bool holds(std::size_t level) const { return !rows_.empty() && level >= first_; }

  // How held level `level` is looked up. REQUIRES: holds(level).
  const LevelPlan& plan(std::size_t level) const { return rows_[level - first_]->plan(); }

 private:
  std::size_t first_ = 0;
  std::vector<std::unique_ptr<HeldRows>> rows_;  // Of levels first_ on.
};

#endif  // CHAINJOIN_HELDLEVELS_H_
