#include "shortkeymemo.h"

#include <cstring>

namespace {

// An unaligned read in the machine's byte order: BitsOf below tells keys
// apart in either order.
std::uint64_t Read32(const char* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// Bits that, with its length, tell a key of 1 to 8 bytes from every other:
// two 4-byte reads that cover it, or its first, middle and last byte.
std::uint64_t BitsOf(std::string_view key) {
  const char* at = key.data();
  const std::size_t length = key.size();
  if (length >= 4) return Read32(at) | (Read32(at + length - 4) << 32);
  return static_cast<std::uint64_t>(static_cast<unsigned char>(at[0])) |
         (static_cast<std::uint64_t>(static_cast<unsigned char>(at[length / 2])) << 8) |
         (static_cast<std::uint64_t>(static_cast<unsigned char>(at[length - 1])) << 16);
}

// A key's slot of 2 to the power `slotBits`: the top bits of a product
// that mixes all of its bits, shifted twice since one shift by 64 would
// be undefined for a single slot.
std::size_t SlotOf(std::uint64_t bits, std::size_t length, unsigned slotBits) {
  const std::uint64_t mixed = (bits ^ length) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::size_t>(mixed >> 32 >> (32 - slotBits));
}

}  // namespace

KeyIndex::Candidates ShortKeyMemo::find(const KeyIndex& index, std::string_view key) {
  if (key.empty() || key.size() > kLongestKey) return index.find(index.hasher()(key));
  if (slots_.empty()) slots_.resize(std::size_t{1} << slotBits_);
  const std::uint64_t bits = BitsOf(key);
  Slot& slot = slots_[SlotOf(bits, key.size(), slotBits_)];
  if (slot.bits != bits || slot.length != key.size()) {
    slot = {bits, key.size(), index.find(index.hasher()(key))};
  }
  return slot.found;
}
