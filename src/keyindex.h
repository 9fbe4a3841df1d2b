// Lookup of a table's rows by the values of its leading columns.
#ifndef CHAINJOIN_KEYINDEX_H_
#define CHAINJOIN_KEYINDEX_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "largealloc.h"
#include "table.h"

// Groups the rows of a table by their key: the bytes of fields 0 to
// `lastKeyColumn`, joined with "," as in the row's line. Comparing keys
// byte for byte compares the fields pairwise, since no field holds a ",".
// Each group lists its rows in ascending order, so walking a group visits
// the matching rows in table order. With `lastKeyColumn` -1 every row
// matches every key.
class KeyIndex {
 public:
  // REQUIRES: every row of `table` has more than `lastKeyColumn` fields;
  // `table` outlives the index.
  KeyIndex(const Table& table, std::ptrdiff_t lastKeyColumn);
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;

  // The rows whose key equals `key`, ascending; empty when there is none.
  // `hash` must be HashBytes(key).
  std::span<const std::uint32_t> find(std::string_view key, std::uint64_t hash) const;
  std::span<const std::uint32_t> find(std::string_view key) const;

  // True when every row matches every key (no key columns).
  bool matchesAll() const { return lastKeyColumn_ < 0; }

  // Hints for a batch of lookups: calling these, in this order, for many
  // keys before calling `find` for them lets their memory reads overlap.
  // They change nothing.
  void prefetchSlot(std::uint64_t hash) const;
  void prefetchCandidate(std::uint64_t hash) const;
  void prefetchCandidateText(std::uint64_t hash) const;

 private:
  // A slot holds a key's only row, or a group number with kGroupBit set.
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  static constexpr std::uint32_t kGroupBit = 0x80000000;
  struct Slot {
    std::uint32_t tag;    // High half of the key's hash.
    std::uint32_t value;  // kEmpty, a row, or kGroupBit | group.
  };

  std::string_view keyOf(std::uint32_t row) const;
  std::uint32_t firstRow(const Slot& slot) const;
  std::span<const std::uint32_t> rowsOf(const Slot& slot) const;
  // Position of the slot that holds `key`, or of the empty slot where it
  // would go. `rowOf(value)` gives a row of the key stored with `value`.
  template <class RowOfValue>
  std::size_t findSlot(std::string_view key, std::uint64_t hash, RowOfValue rowOf) const;
  void build();

  const Table& table_;
  std::ptrdiff_t lastKeyColumn_;
  template <class T>
  using Array = std::vector<T, LargeAllocator<T>>;

  Array<Slot> slots_;  // Open addressing, linear probing.
  std::size_t mask_ = 0;
  Array<std::uint32_t> groupStart_;  // Group g is rows_[start[g], start[g+1]).
  Array<std::uint32_t> rows_;        // Rows of keys held by two rows or more.
};

// 64-bit hash of a byte string.
std::uint64_t HashBytes(std::string_view bytes);

#endif  // CHAINJOIN_KEYINDEX_H_
