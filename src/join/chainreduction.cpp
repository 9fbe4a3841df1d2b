#include "chainreduction.h"

#include <algorithm>
#include <new>

#include "platform.h"

namespace {

// Partial rows tolerated beyond the count, so that small joins never pay
// for the cut.
constexpr std::uint64_t kSpentFloor = 1 << 16;
constexpr std::size_t kRun = 32;  // Rows whose lookups' memory reads overlap.

// Marks in `keep` the rows of the index of the level planned as `plan`
// whose probe `next` holds. The rows go in runs: the reads of the next
// run's rows and of this run's buckets are started before they are needed.
void KeepRowsLeadingOn(const LevelPlan& plan, const KeyIndex& next, std::vector<bool>& keep) {
  const KeyIndex& index = *plan.index;
  const std::size_t rows = index.size();
  std::string_view probes[kRun];
  std::uint64_t hashes[kRun];
  for (std::size_t at = 0; at < std::min(rows, kRun); ++at) Prefetch(index.rowAt(at));
  for (std::size_t first = 0; first < rows; first += kRun) {
    const std::size_t count = std::min(kRun, rows - first);
    for (std::size_t i = first + kRun; i < std::min(rows, first + 2 * kRun); ++i) {
      Prefetch(index.rowAt(i));
    }
    for (std::size_t i = 0; i < count; ++i) {
      probes[i] = plan.probeOf(index.rowAt(first + i), plan.rowsEnd);
      hashes[i] = next.hasher()(probes[i]);
      next.prefetchBucket(hashes[i]);
    }
    for (std::size_t i = 0; i < count; ++i) next.prefetchCandidates(hashes[i]);
    for (std::size_t i = 0; i < count; ++i) keep[first + i] = next.holds(probes[i], hashes[i]);
  }
}

}  // namespace

ChainReduction::ChainReduction(const std::vector<LevelPlan>& plans) : levels_(plans.size()) {
  const std::size_t last = plans.size() - 1;
  if (last == 0) return;
  levels_[last].index = plans[last].index;
  for (std::size_t level = last - 1; level >= 1; --level) {
    const LevelPlan& plan = plans[level];
    const KeyIndex& next = *levels_[level + 1].index;
    const KeyIndex& index = *plan.index;
    std::vector<bool> keep(index.size(), true);
    if (next.matchesAll()) {
      if (next.size() == 0) keep.assign(index.size(), false);
    } else {
      KeepRowsLeadingOn(plan, next, keep);
    }
    const auto kept = static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true));
    Level& cut = levels_[level];
    if (kept == index.size()) {
      cut.index = &index;
      continue;
    }
    cut.cut = std::make_unique<KeyIndex>(index, keep);
    cut.index = cut.cut.get();
    cut.moved.resize(index.size() + 1);
    std::uint32_t before = 0;
    for (std::size_t at = 0; at < index.size(); ++at) {
      cut.moved[at] = before;
      before += keep[at] ? 1 : 0;
    }
    cut.moved[index.size()] = before;
  }
}

std::uint64_t ChainReduction::Memory(const std::vector<LevelPlan>& plans) {
  std::uint64_t bytes = 0;
  for (std::size_t level = 1; level + 1 < plans.size(); ++level) {
    const KeyIndex& index = *plans[level].index;
    bytes += index.memory() + (index.size() + 1) * sizeof(std::uint32_t) + index.size() / 8;
  }
  return bytes;
}

KeyIndex::Candidates ChainReduction::moved(std::size_t level,
                                           KeyIndex::Candidates candidates) const {
  const Level& cut = levels_[level];
  if (cut.moved.empty()) return candidates;
  return {cut.moved[candidates.begin], cut.moved[candidates.end]};
}

DeadRowWatch::DeadRowWatch(const std::vector<LevelPlan>& plans) : plans_(plans) {
  for (std::size_t level = 1; level + 1 < plans.size(); ++level) {
    cutRows_ += plans[level].index->size();
  }
}

void DeadRowWatch::report(std::uint64_t spent, std::uint64_t written) {
  const std::uint64_t spentSoFar = spent_ += spent;
  const std::uint64_t writtenSoFar = written_ += written;
  if (spentSoFar <= kSpentFloor + cutRows_ + plans_.size() * writtenSoFar) return;
  int watching = kWatching;
  if (!state_.compare_exchange_strong(watching, kCut)) return;
  // With no room for the cut, the walk goes on as it is.
  if (ChainReduction::Memory(plans_) > MemoryLeft()) return;
  try {
    reduction_ = std::make_unique<ChainReduction>(plans_);
  } catch (const std::bad_alloc&) {
    return;
  }
  // Pairs with the acquire in reduction(): a walker that sees the pointer
  // sees the reduction built.
  ready_.store(reduction_.get(), std::memory_order_release);
}
