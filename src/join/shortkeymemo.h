// Candidates of recently looked-up short keys.
#ifndef CHAINJOIN_SHORTKEYMEMO_H_
#define CHAINJOIN_SHORTKEYMEMO_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "keyindex.h"
#include "parallel.h"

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
