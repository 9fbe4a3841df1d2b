// The work of a join in memory whose first table has too few rows to
// share among the workers, cut below the first table.
#ifndef CHAINJOIN_FIRSTTABLECUT_H_
#define CHAINJOIN_FIRSTTABLECUT_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "keyindex.h"
#include "level.h"
#include "rowreading.h"

// The work of a join whose first table has too few rows to share among
// the workers: the partial rows that end at level depth - 1, and pieces of
// their candidates at level `depth`, in result order.
struct WorkBelowFirstTable {
  struct Piece {
    std::size_t path;  // In `paths`.
    KeyIndex::Candidates candidates;
  };
  std::size_t depth = 0;
  std::vector<std::vector<WalkEntry>> paths;  // One entry a level.
  std::vector<Piece> pieces;
};

// Cuts the join of the first-table rows `rows` at the first later level at
// which the partial rows before it have `target` candidates or more, or at
// the last, or at the first past which their paths would hold more than
// 65,536 entries, into pieces of about an equal number of those
// candidates. No piece when no partial row reaches that level. REQUIRES:
// more than one level.
WorkBelowFirstTable CutBelowFirstTable(const std::vector<LevelPlan>& plans, std::string_view rows,
                                       std::size_t target);

#endif  // CHAINJOIN_FIRSTTABLECUT_H_
