/*
 * Keeps one slot per group of colliding short keys: slotOf finds a key's slot or empties it, then
 * a TailOut fills it until a tail does not fit, which clears `held`.
 */
#include "tailmemo.h"

#include <cstring>

void TailMemo::TailOut::append(std::string_view bytes) {
  if (!tails.held) return;
  // `used` never passes kText, so the subtraction cannot wrap: at 90, 6 bytes fit and 7 do not.
  if (bytes.size() > kText - used) {
    tails.held = false;
    return;
  }
  std::memcpy(tails.text + used, bytes.data(), bytes.size());
  used += bytes.size();
}

void TailMemo::TailOut::endTail() {
  if (tails.rows == kMostRows) tails.held = false;
  if (tails.held) tails.ends[tails.rows++] = static_cast<std::uint8_t>(used);
}

TailMemo::Tails& TailMemo::slotOf(std::string_view key, bool& known) {
  if (slots_.empty()) slots_.resize(std::size_t{1} << kSlotBits);
  const std::uint64_t bits = ShortKeyBits(key);
  Tails& slot = slots_[ShortKeySlot(bits, key.size(), kSlotBits)];
  known = slot.bits == bits && slot.length == key.size();
  if (!known) {
    slot.bits = bits;
    slot.length = key.size();
    slot.candidates = {};
    slot.held = true;
    slot.rows = 0;
    slot.dead = 0;
  }
  return slot;
}
