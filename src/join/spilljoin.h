// The chained join of an input larger than the memory the process may use.
//
// The join goes level by level. The partial rows that end at a level, in
// result order, are a stream of records (the row's text so far and its probe
// for the next level). A level whose table fits in memory is read whole and
// indexed, and the stream passes through it. A larger table is cut by key
// hash into parts that each fit; the stream is cut the same way by probe
// hash, each record tagged with its place in the stream; each part joins its
// share, its output ordered by (place, row of the table); and a merge of the
// parts' outputs by (place, row) gives the next level's stream in result
// order. Every pass over the data reads and writes files in order.
#ifndef CHAINJOIN_SPILLJOIN_H_
#define CHAINJOIN_SPILLJOIN_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "keyhash.h"
#include "plannedinput.h"

class PartialSource;
class SpillFile;

class SpillJoin {
 public:
  // Joins the rows of `input`, planned by ScanAndPlan from the regular file
  // `file`, on `workers` threads, holding at most about `budget` bytes of
  // rows at once beyond a few megabytes of buffers.
  // REQUIRES: `input` and `file` outlive the join.
  SpillJoin(const PlannedExtents& input, int file, std::uint64_t budget, std::size_t workers);

  // Hands every result row, each followed by `lineEnd`, to `write`, in the
  // order of ChainedJoin, in blocks of whole rows. Throws RunError: exit
  // code 5 when the temporary files fail, 1 when the input cannot be read
  // again; rethrows what `write` throws.
  void writeRows(std::string_view lineEnd, const std::function<void(std::string_view)>& write);

 private:
  class Level;
  // Joins the partial rows `from` with level `level`'s rows: into the
  // partial rows of that level, or, at the last level, into result rows for
  // `out`.
  std::unique_ptr<PartialSource> joinLevel(std::size_t level, std::unique_ptr<PartialSource> from,
                                           const std::function<void(std::string_view)>* out);
  // joinLevel for a table that is held whole, and for one cut into
  // `parts` parts.
  std::unique_ptr<PartialSource> joinWhole(const Level& step, std::unique_ptr<PartialSource> from,
                                           const std::function<void(std::string_view)>* out);
  std::unique_ptr<PartialSource> joinInParts(const Level& step, std::size_t parts,
                                             std::unique_ptr<PartialSource> from,
                                             const std::function<void(std::string_view)>* out);

  const PlannedExtents& input_;
  int file_;
  std::size_t workers_;
  std::uint64_t budget_;  // For rows, after the workers' own needs.
  KeyHasher hasher_;
  std::string_view lineEnd_;
};

// How a join within `memory` bytes is run: on as many workers as the
// memory affords beside their threads' own needs (at least 1, at most
// `processors`), with the rest as the budget for rows.
struct SpillShare {
  std::size_t workers;
  std::uint64_t budget;
};
SpillShare ShareSpillMemory(std::uint64_t memory, std::size_t processors);

#endif  // CHAINJOIN_SPILLJOIN_H_
