#include "keyindex.h"

#include <cstring>
#include <numeric>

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

template <class FirstRowOfGroup>
std::size_t KeyIndex::findSlot(std::string_view key, std::uint64_t hash,
                               FirstRowOfGroup firstRow) const {
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
    const Slot& slot = slots_[at];
    if (slot.group == 0) return at;
    if (slot.tag == tag && keyOf(firstRow(slot.group - 1)) == key) return at;
  }
}

KeyIndex::KeyIndex(const Table& table, std::ptrdiff_t lastKeyColumn)
    : table_(table), lastKeyColumn_(lastKeyColumn) {
  const auto rowCount = static_cast<std::uint32_t>(table.getRowCount());
  rows_.resize(rowCount);
  if (lastKeyColumn < 0) {
    std::iota(rows_.begin(), rows_.end(), 0U);
    groupStart_ = {0, rowCount};
    return;
  }

  // Number the distinct keys in order of first appearance.
  slots_.assign(SlotCount(rowCount), Slot{0, 0});
  mask_ = slots_.size() - 1;
  std::vector<std::uint32_t> rowGroup(rowCount);
  std::vector<std::uint32_t> firstRows;
  for (std::uint32_t row = 0; row < rowCount; ++row) {
    std::string_view key = keyOf(row);
    std::uint64_t hash = HashBytes(key);
    Slot& slot = slots_[findSlot(key, hash, [&firstRows](std::uint32_t g) {
      return firstRows[g];
    })];
    if (slot.group == 0) {
      firstRows.push_back(row);
      slot = Slot{static_cast<std::uint32_t>(firstRows.size()),
                  static_cast<std::uint32_t>(hash >> 32)};
    }
    rowGroup[row] = slot.group - 1;
  }

  // Lay the groups out one after another, rows ascending within each.
  const std::size_t groupCount = firstRows.size();
  groupStart_.assign(groupCount + 1, 0);
  for (std::uint32_t group : rowGroup) ++groupStart_[group + 1];
  std::partial_sum(groupStart_.begin(), groupStart_.end(), groupStart_.begin());
  std::vector<std::uint32_t> cursor(groupStart_.begin(), groupStart_.end() - 1);
  for (std::uint32_t row = 0; row < rowCount; ++row) {
    rows_[cursor[rowGroup[row]]++] = row;
  }
}

std::string_view KeyIndex::keyOf(std::uint32_t row) const {
  return table_.getFields(row, 0, static_cast<std::size_t>(lastKeyColumn_));
}

std::span<const std::uint32_t> KeyIndex::group(std::uint32_t number) const {
  return {rows_.data() + groupStart_[number],
          rows_.data() + groupStart_[number + 1]};
}

std::span<const std::uint32_t> KeyIndex::find(std::string_view key) const {
  if (lastKeyColumn_ < 0) return rows_;
  const Slot& slot = slots_[findSlot(key, HashBytes(key), [this](std::uint32_t g) {
    return group(g).front();
  })];
  if (slot.group == 0) return {};
  return group(slot.group - 1);
}
