/*
 * Answers short-key lookups from a direct-mapped table, asking the index only on a miss.
 */
#include "shortkeymemo.h"

KeyIndex::Candidates ShortKeyMemo::find(const KeyIndex& index, std::string_view key) {
  if (key.empty() || key.size() > kLongestKey) return index.find(index.hasher()(key));
  if (slots_.empty()) slots_.resize(std::size_t{1} << slotBits_);
  const std::uint64_t bits = ShortKeyBits(key);
  Slot& slot = slots_[ShortKeySlot(bits, key.size(), slotBits_)];
  // Length also rules out a fresh slot, whose zero bits a NUL key shares.
  if (slot.bits != bits || slot.length != key.size()) {
    slot = {bits, key.size(), index.find(index.hasher()(key))};
  }
  return slot.found;
}
