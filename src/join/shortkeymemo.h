// Candidates of recently looked-up short keys.
#ifndef CHAINJOIN_SHORTKEYMEMO_H_
#define CHAINJOIN_SHORTKEYMEMO_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "keyindex.h"
#include "parallel.h"

// Bits that, with its length, tell a key of 1 to 8 bytes from every other:
// two 4-byte reads that cover it, in the machine's byte order (either order
// tells keys apart), or its first, middle and last byte.
inline std::uint64_t ShortKeyBits(std::string_view key) {
  const char* at = key.data();
  const std::size_t length = key.size();
  if (length >= 4) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, at, 4);
    std::memcpy(&last, at + length - 4, 4);
    return first | (std::uint64_t{last} << 32);
  }
  return static_cast<std::uint64_t>(static_cast<unsigned char>(at[0])) |
         (static_cast<std::uint64_t>(static_cast<unsigned char>(at[length / 2])) << 8) |
         (static_cast<std::uint64_t>(static_cast<unsigned char>(at[length - 1])) << 16);
}

// A short key's slot of 2 to the power `slotBits`: the top bits of a
// product that mixes all of its bits, shifted twice since one shift by 64
// would be undefined for a single slot.
inline std::size_t ShortKeySlot(std::uint64_t bits, std::size_t length, unsigned slotBits) {
  const std::uint64_t mixed = (bits ^ length) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::size_t>(mixed >> 32 >> (32 - slotBits));
}

// Remembers the candidates that one index gave for keys of up to 8 bytes,
// so that a key met again is found with one comparison instead of a hash
// and a search. It pays for an index that stays in the cache, whose
// lookups are little more than that hash and search; keys that share a
// slot only push each other out, so no input makes a lookup cost more than
// one comparison over the index's own.
class ShortKeyMemo {
 public:
  static constexpr std::size_t kLongestKey = 8;
  static constexpr unsigned kSlotBits = 8;

  // A memo of 2 to the power `slotBits` keys. REQUIRES: slotBits <= 16.
  explicit ShortKeyMemo(unsigned slotBits = kSlotBits) : slotBits_(slotBits) {}

  // The memory a memo of kSlotBits holds once it has been used.
  static constexpr std::uint64_t Memory() {
    return (std::uint64_t{1} << kSlotBits) * sizeof(std::uint64_t) * 4;
  }

  // index.find(index.hasher()(key)). REQUIRES: the memo has been cleared
  // since it was last used with another index.
  KeyIndex::Candidates find(const KeyIndex& index, std::string_view key);

  // Forgets every key.
  void clear() { slots_.clear(); }

 private:
  struct Slot {
    std::uint64_t bits = 0;
    std::uint64_t length = 0;  // 0: no key, as the empty key is not kept.
    KeyIndex::Candidates found;
  };
  static_assert(sizeof(Slot) == 4 * sizeof(std::uint64_t));

  unsigned slotBits_;
  WorkerVector<Slot> slots_;  // Taken on first use.
};

#endif  // CHAINJOIN_SHORTKEYMEMO_H_
