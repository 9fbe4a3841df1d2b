#include "keyindex.h"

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
std::size_t KeyIndex::findSlot(std::string_view key, std::uint64_t hash,
                               RowOfValue rowOf) const {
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

  // Number the distinct keys in order of first appearance; while building,
  // a slot holds a key number.
  std::vector<std::uint32_t> rowKey(rowCount);
  std::vector<std::uint32_t> keyFirstRow;
  std::vector<std::uint32_t> keySlot;
  std::vector<std::uint32_t> keyRows;
  auto rowOfKey = [&keyFirstRow](std::uint32_t key) { return keyFirstRow[key]; };
  for (std::uint32_t row = 0; row < rowCount; ++row) {
    std::string_view key = keyOf(row);
    const std::uint64_t hash = HashBytes(key);
    const std::size_t at = findSlot(key, hash, rowOfKey);
    if (slots_[at].value == kEmpty) {
      slots_[at] = Slot{Tag(hash), static_cast<std::uint32_t>(keyFirstRow.size())};
      keyFirstRow.push_back(row);
      keySlot.push_back(static_cast<std::uint32_t>(at));
      keyRows.push_back(0);
    }
    rowKey[row] = slots_[at].value;
    ++keyRows[rowKey[row]];
  }

  // A key of one row keeps that row in its slot; the others become groups
  // laid out one after another, rows ascending within each.
  std::vector<std::uint32_t> keyGroup(keyFirstRow.size(), kEmpty);
  groupStart_.push_back(0);
  for (std::uint32_t key = 0; key < keyFirstRow.size(); ++key) {
    if (keyRows[key] == 1) {
      slots_[keySlot[key]].value = keyFirstRow[key];
      continue;
    }
    keyGroup[key] = static_cast<std::uint32_t>(groupStart_.size() - 1);
    slots_[keySlot[key]].value = kGroupBit | keyGroup[key];
    groupStart_.push_back(groupStart_.back() + keyRows[key]);
  }
  rows_.resize(groupStart_.back());
  std::vector<std::uint32_t> cursor(groupStart_.begin(), groupStart_.end() - 1);
  for (std::uint32_t row = 0; row < rowCount; ++row) {
    const std::uint32_t group = keyGroup[rowKey[row]];
    if (group != kEmpty) rows_[cursor[group]++] = row;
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

std::span<const std::uint32_t> KeyIndex::find(std::string_view key,
                                              std::uint64_t hash) const {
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
