#include "firsttablecut.h"

#include <algorithm>
#include <optional>

#include "linereader.h"

namespace {

constexpr std::size_t kMaxPathEntries = 1 << 16;  // Held by the paths of a cut.

// Cuts the candidates `found` of each path, `total` in all, into pieces of
// about `total / target` each, in result order.
void CutIntoPieces(const std::vector<KeyIndex::Candidates>& found, std::size_t total,
                   std::size_t target, std::vector<WorkBelowFirstTable::Piece>& pieces) {
  const std::size_t share = std::max<std::size_t>(1, total / target);
  for (std::size_t path = 0; path < found.size(); ++path) {
    for (std::size_t begin = found[path].begin; begin < found[path].end; begin += share) {
      pieces.push_back({path, {begin, std::min(found[path].end, begin + share)}});
    }
  }
}

// The paths that extend `paths` by one of their candidates `found` at the
// level that `plan` reads, in result order. A path goes on through its
// last match and is copied for the others: a chain of single matches is
// extended, not copied.
std::vector<std::vector<WalkEntry>> ExtendPaths(const LevelPlan& plan,
                                                std::vector<std::vector<WalkEntry>>& paths,
                                                const std::vector<KeyIndex::Candidates>& found) {
  ReadRows read;
  const RowReading reading(plan, &read);
  std::vector<std::vector<WalkEntry>> longer;
  for (std::size_t path = 0; path < paths.size(); ++path) {
    std::optional<WalkEntry> last;
    for (std::size_t at = found[path].begin; at < found[path].end; ++at) {
      WalkEntry entry;
      if (!Extend(reading, 0, paths[path].back().probe, plan.index->rowAt(at), entry)) continue;
      if (last) longer.emplace_back(paths[path]).push_back(*last);
      last = entry;
    }
    if (last) longer.emplace_back(std::move(paths[path])).push_back(*last);
  }
  return longer;
}

}  // namespace

WorkBelowFirstTable CutBelowFirstTable(const std::vector<LevelPlan>& plans, std::string_view rows,
                                       std::size_t target) {
  WorkBelowFirstTable work;
  std::vector<std::vector<WalkEntry>>& paths = work.paths;
  LineReader reader(rows);
  for (std::string_view line; reader.next(line);) {
    WalkEntry entry{0, line, {}};
    if (plans[0].probed()) entry.probe = plans[0].probeOf(line.data(), line.data() + line.size());
    paths.push_back({entry});
  }
  for (std::size_t level = 1; level < plans.size() && !paths.empty(); ++level) {
    const KeyIndex& index = *plans[level].index;
    std::vector<KeyIndex::Candidates> found;
    std::size_t total = 0;
    for (const std::vector<WalkEntry>& path : paths) {
      found.push_back(index.find(index.matchesAll() ? 0 : index.hasher()(path.back().probe)));
      total += found.back().end - found.back().begin;
    }
    // Every path carries an entry a level: a long chain whose candidates
    // stay few is cut where going further would hold too many.
    const bool tooLong = (paths.size() + total) * (level + 1) > kMaxPathEntries;
    if (total >= target || level + 1 == plans.size() || tooLong) {
      work.depth = level;
      CutIntoPieces(found, total, target, work.pieces);
      return work;
    }
    paths = ExtendPaths(plans[level], paths, found);
  }
  return work;  // No partial row reached the last level: no piece.
}
