// Lookup of a table's rows by the values of its leading columns.
#ifndef CHAINJOIN_KEYINDEX_H_
#define CHAINJOIN_KEYINDEX_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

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

  // The rows whose key equals `key`, ascending; empty when there is none.
  std::span<const std::uint32_t> find(std::string_view key) const;

 private:
  struct Slot {
    std::uint32_t group;  // Group number + 1; 0 marks an empty slot.
    std::uint32_t tag;    // High half of the key's hash.
  };

  std::string_view keyOf(std::uint32_t row) const;
  std::span<const std::uint32_t> group(std::uint32_t number) const;
  // Position of the slot that holds `key`, or of the empty slot where it
  // would go. `firstRow(g)` gives a row of group g.
  template <class FirstRowOfGroup>
  std::size_t findSlot(std::string_view key, std::uint64_t hash,
                       FirstRowOfGroup firstRow) const;

  const Table& table_;
  std::ptrdiff_t lastKeyColumn_;
  std::vector<Slot> slots_;  // Open addressing, linear probing.
  std::size_t mask_ = 0;
  std::vector<std::uint32_t> groupStart_;  // Group g is rows_[start[g], start[g+1]).
  std::vector<std::uint32_t> rows_;
};

// 64-bit hash of a byte string.
std::uint64_t HashBytes(std::string_view bytes);

#endif  // CHAINJOIN_KEYINDEX_H_
