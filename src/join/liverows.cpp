#include "liverows.h"

#include <algorithm>
#include <bit>
#include <string_view>

#include "errors.h"
#include "level.h"

namespace {

constexpr std::uint64_t kBytesPerKey = 16;     // A set's slot and the room beside it.
constexpr std::uint64_t kLeastKeys = 1 << 12;  // A pass takes at least this many.
constexpr int kMostRangeBits = 16;

// A set of 64-bit hashes by open addressing. Hashes that differ only in
// their lowest bit are taken for the same: a dead row may then pass for
// live, never the reverse.
class HashSet {
 public:
  explicit HashSet(std::uint64_t expected)
      : slots_(std::bit_ceil(std::max<std::uint64_t>(16, 2 * expected))),
        mask_(slots_.size() - 1) {}

  void insert(std::uint64_t hash) {
    hash |= 1;  // 0 marks an empty slot.
    std::uint64_t at = hash & mask_;
    for (; slots_[at] != 0; at = (at + 1) & mask_) {
      if (slots_[at] == hash) return;
    }
    slots_[at] = hash;
    if (++count_ * 4 > slots_.size() * 3) grow();
  }

  bool contains(std::uint64_t hash) const {
    hash |= 1;
    for (std::uint64_t at = hash & mask_; slots_[at] != 0; at = (at + 1) & mask_) {
      if (slots_[at] == hash) return true;
    }
    return false;
  }

 private:
  void grow() {
    std::vector<std::uint64_t> old(2 * slots_.size());
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    count_ = 0;
    for (const std::uint64_t hash : old) {
      if (hash != 0) insert(hash);
    }
  }

  std::vector<std::uint64_t> slots_;
  std::uint64_t mask_;
  std::uint64_t count_ = 0;
};

// ForEachRowOf a level of links `links`, for a file that must be read whole.
template <class Row>
void ForEachRow(int file, const TableExtent& table, const LevelLinks& links, Row row) {
  const KeptFields kept = links.keptFields();
  if (!ForEachRowOf(file, table, row, &kept)) {
    throw RunError(kExitUsageOrCopy, messages::kCopyFailed);
  }
}

// The bits of the range a hash's top bits name, when the keys are taken
// `keys` at a time, at most about `budget` bytes of them.
int RangeBits(std::uint64_t keys, std::uint64_t budget) {
  const std::uint64_t perPass = std::max(kLeastKeys, budget / kBytesPerKey);
  int bits = 0;
  while (bits < kMostRangeBits && (keys >> bits) > perPass) ++bits;
  return bits;
}

}  // namespace

LiveRows::LiveRows(const PlannedExtents& input, int file, const KeyHasher& hasher,
                   std::uint64_t budget)
    : input_(input), live_(input.plan.tables.size()) {
  for (std::size_t level = live_.size() - 1; level-- > 1;) markLevel(level, file, hasher, budget);
}

void LiveRows::markLevel(std::size_t level, int file, const KeyHasher& hasher,
                         std::uint64_t budget) {
  const TableExtent& table = input_.extentOf(level);
  const TableExtent& next = input_.extentOf(level + 1);
  std::vector<bool>& marks = live_[level];
  marks.assign(table.rows, false);
  std::uint64_t liveNext = 0;
  for (std::size_t row = 0; row < next.rows; ++row) liveNext += live(level + 1, row) ? 1 : 0;
  if (liveNext == 0) return;
  const LevelLinks links = LinksOf(input_.plan, level);
  const LevelLinks nextLinks = LinksOf(input_.plan, level + 1);
  if (!links.probed()) {  // A cross product: every row meets every live row.
    marks.assign(table.rows, true);
    return;
  }
  const int bits = RangeBits(liveNext, budget);
  const auto rangeOf = [bits](std::uint64_t hash) { return bits == 0 ? 0 : hash >> (64 - bits); };
  for (std::uint64_t range = 0; range < (std::uint64_t{1} << bits); ++range) {
    HashSet keys(liveNext >> bits);
    ForEachRow(file, next, nextLinks, [&](std::size_t row, std::string_view line) {
      if (!live(level + 1, row)) return;
      const std::uint64_t hash = hasher(nextLinks.key(line));
      if (rangeOf(hash) == range) keys.insert(hash);
    });
    ForEachRow(file, table, links, [&](std::size_t row, std::string_view line) {
      const std::uint64_t hash = hasher(links.probe(line));
      if (rangeOf(hash) == range && keys.contains(hash)) marks[row] = true;
    });
  }
}
