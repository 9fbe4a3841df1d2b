#include "keyindex.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "prefetch.h"

namespace {

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;

std::uint64_t Mix(std::uint64_t value) {
  value ^= value >> 32;
  value *= 0xD6E8FEB86659FD93ULL;
  value ^= value >> 32;
  return value;
}

// Smallest power of two that keeps the table at most two thirds full.
std::size_t SlotCount(std::size_t rows) {
  std::size_t count = 16;
  while (count / 3 * 2 < rows) count *= 2;
  return count;
}

constexpr std::uint32_t kLookupRun = 32;  // Inserts whose slot reads overlap.

std::uint32_t Tag(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

}  // namespace

std::uint64_t HashBytes(std::string_view bytes) {
  std::uint64_t hash = bytes.size() * kMultiplier;
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= 8; left -= 8, data += 8) {
    std::uint64_t word;
    std::memcpy(&word, data, 8);
    hash = (hash ^ Mix(word)) * kMultiplier;
  }
  if (left > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, data, left);
    hash = (hash ^ Mix(word)) * kMultiplier;
  }
  return Mix(hash);
}

KeyIndex::KeyIndex(const Table& table, std::ptrdiff_t lastKeyColumn)
    : table_(table), lastKeyColumn_(lastKeyColumn) {
  if (matchesAll()) {
    rows_.resize(table.getRowCount());
    std::iota(rows_.begin(), rows_.end(), 0U);
  } else {
    build();
  }
}

template <class RowOfValue>
std::size_t KeyIndex::findSlot(std::string_view key, std::uint64_t hash, RowOfValue rowOf) const {
  const std::uint32_t tag = Tag(hash);
  for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
    const Slot& slot = slots_[at];
    if (slot.value == kEmpty) return at;
    if (slot.tag == tag && keyOf(rowOf(slot.value)) == key) return at;
  }
}

void KeyIndex::build() {
  const auto rowCount = static_cast<std::uint32_t>(table_.getRowCount());
  slots_.assign(SlotCount(rowCount), Slot{0, kEmpty});
  mask_ = slots_.size() - 1;

  // A key's first row goes into its slot. A later row with the same key
  // turns the slot into a group, numbered in order of appearance.
  std::vector<std::uint32_t> rowGroup(rowCount, kEmpty);
  std::vector<std::uint32_t> groupFirstRow;
  std::vector<std::uint32_t> groupSize;
  auto rowOf = [&groupFirstRow](std::uint32_t value) {
    return (value & kGroupBit) == 0 ? value : groupFirstRow[value & ~kGroupBit];
  };
  std::string_view keys[kLookupRun];
  std::uint64_t hashes[kLookupRun];
  for (std::uint32_t start = 0; start < rowCount; start += kLookupRun) {
    const std::uint32_t run = std::min<std::uint32_t>(kLookupRun, rowCount - start);
    for (std::uint32_t i = 0; i < run; ++i) {
      keys[i] = keyOf(start + i);
      hashes[i] = HashBytes(keys[i]);
      prefetchSlot(hashes[i]);
    }
    for (std::uint32_t i = 0; i < run; ++i) {
      Slot& slot = slots_[findSlot(keys[i], hashes[i], rowOf)];
      if (slot.value == kEmpty) {
        slot = Slot{Tag(hashes[i]), start + i};
        continue;
      }
      if ((slot.value & kGroupBit) == 0) {
        groupFirstRow.push_back(slot.value);
        groupSize.push_back(1);
        slot.value = kGroupBit | static_cast<std::uint32_t>(groupSize.size() - 1);
      }
      rowGroup[start + i] = slot.value & ~kGroupBit;
      ++groupSize[rowGroup[start + i]];
    }
  }

  // Lay the groups out one after another, rows ascending within each.
  groupStart_.resize(groupSize.size() + 1);
  groupStart_[0] = 0;
  for (std::size_t group = 0; group < groupSize.size(); ++group) {
    groupStart_[group + 1] = groupStart_[group] + groupSize[group];
  }
  rows_.resize(groupStart_.back());
  std::vector<std::uint32_t> cursor(groupStart_.begin(), groupStart_.end() - 1);
  for (std::size_t group = 0; group < groupFirstRow.size(); ++group) {
    rows_[cursor[group]++] = groupFirstRow[group];
  }
  for (std::uint32_t row = 0; row < rowCount; ++row) {
    if (rowGroup[row] != kEmpty) rows_[cursor[rowGroup[row]]++] = row;
  }
}

std::string_view KeyIndex::keyOf(std::uint32_t row) const {
  return table_.getFields(row, 0, static_cast<std::size_t>(lastKeyColumn_));
}

std::uint32_t KeyIndex::firstRow(const Slot& slot) const {
  if ((slot.value & kGroupBit) == 0) return slot.value;
  return rows_[groupStart_[slot.value & ~kGroupBit]];
}

std::span<const std::uint32_t> KeyIndex::rowsOf(const Slot& slot) const {
  if ((slot.value & kGroupBit) == 0) return {&slot.value, 1};
  const std::uint32_t group = slot.value & ~kGroupBit;
  return {rows_.data() + groupStart_[group], rows_.data() + groupStart_[group + 1]};
}

std::span<const std::uint32_t> KeyIndex::find(std::string_view key, std::uint64_t hash) const {
  if (matchesAll()) return rows_;
  const Slot& slot = slots_[findSlot(key, hash, [this](std::uint32_t value) {
    return firstRow(Slot{0, value});
  })];
  if (slot.value == kEmpty) return {};
  return rowsOf(slot);
}

std::span<const std::uint32_t> KeyIndex::find(std::string_view key) const {
  return find(key, matchesAll() ? 0 : HashBytes(key));
}

void KeyIndex::prefetchSlot(std::uint64_t hash) const {
  if (!matchesAll()) Prefetch(&slots_[hash & mask_]);
}

void KeyIndex::prefetchCandidate(std::uint64_t hash) const {
  if (matchesAll()) return;
  const Slot& slot = slots_[hash & mask_];
  if (slot.value == kEmpty || slot.tag != Tag(hash)) return;
  if ((slot.value & kGroupBit) == 0) {
    table_.prefetchRow(slot.value);
  } else {
    Prefetch(&groupStart_[slot.value & ~kGroupBit]);
  }
}

void KeyIndex::prefetchCandidateText(std::uint64_t hash) const {
  if (matchesAll()) return;
  const Slot& slot = slots_[hash & mask_];
  if (slot.value == kEmpty || slot.tag != Tag(hash)) return;
  table_.prefetchRowText(firstRow(slot));
}
