#include "keyhash.h"

#include <chrono>
#include <cstring>
#include <random>

namespace {

std::uint64_t SplitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The 128-bit product of a and b, as its low and high halves.
void Multiply(std::uint64_t& a, std::uint64_t& b) {
#if defined(__SIZEOF_INT128__)
  __extension__ using Wide = unsigned __int128;
  const Wide product = static_cast<Wide>(a) * b;
  a = static_cast<std::uint64_t>(product);
  b = static_cast<std::uint64_t>(product >> 64);
#else
  const std::uint64_t aLow = a & 0xFFFFFFFFu, aHigh = a >> 32, bLow = b & 0xFFFFFFFFu,
                      bHigh = b >> 32;
  const std::uint64_t lowLow = aLow * bLow, lowHigh = aLow * bHigh, highLow = aHigh * bLow;
  // Three terms below 2^32 cannot overflow 64 bits; whatever passes 32 bits here is the carry into
  // the high half.
  const std::uint64_t middle = (lowLow >> 32) + (lowHigh & 0xFFFFFFFFu) + (highLow & 0xFFFFFFFFu);
  a = (lowLow & 0xFFFFFFFFu) | (middle << 32);
  b = aHigh * bHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32);
#endif
}

std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  Multiply(a, b);
  return a ^ b;
}

// Words are read through memcpy, as a key's bytes are not aligned, and in
// the machine's byte order: a hash seeded afresh each run decides where a
// key lands, never what is written, so neither changes the output.
std::uint64_t Read64(const char* at) {
  std::uint64_t value;
  std::memcpy(&value, at, 8);
  return value;
}

std::uint64_t Read32(const char* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

std::uint64_t RandomSeed() {
  std::uint64_t seed = static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  seed ^= reinterpret_cast<std::uintptr_t>(&seed);
  try {
    std::random_device device;
    seed ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // The clock and the stack's address still vary from run to run.
  }
  return seed;
}

}  // namespace

KeyHasher::KeyHasher() : KeyHasher(RandomSeed()) {}

KeyHasher::KeyHasher(std::uint64_t seed) {
  // SplitMix advances the local seed, so each secret comes from a new state; setting the low bit
  // keeps it from being zero.
  for (std::uint64_t& secret : secret_) secret = SplitMix(seed) | 1;
}

std::uint64_t KeyHasher::operator()(std::string_view bytes) const {
  const char* at = bytes.data();
  const std::size_t length = bytes.size();
  std::uint64_t state = secret_[0] ^ length;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (length <= 16) {
    if (length >= 4) {
      // The step is 0 for 4 to 7 bytes, 4 for 8 to 15 and 8 for 16, so the four reads cover every
      // byte and stay inside: 12 bytes are read at 0, 4, 8 and 4.
      const std::size_t step = (length >> 3) << 2;
      a = (Read32(at) << 32) | Read32(at + step);
      b = (Read32(at + length - 4) << 32) | Read32(at + length - 4 - step);
    } else if (length > 0) {
      a = (static_cast<std::uint64_t>(static_cast<unsigned char>(at[0])) << 16) |
          (static_cast<std::uint64_t>(static_cast<unsigned char>(at[length >> 1])) << 8) |
          static_cast<unsigned char>(at[length - 1]);
    }
  } else {
    std::size_t left = length;
    for (; left > 16; left -= 16, at += 16) {
      state = Mix(Read64(at) ^ secret_[1], Read64(at + 8) ^ state);
    }
    // The loop leaves 1 to 16 bytes, so these reads may overlap bytes already mixed: of 20 bytes,
    // one round takes 16 and the reads start at offset 4.
    a = Read64(at + left - 16);
    b = Read64(at + left - 8);
  }
  a ^= secret_[1];
  b ^= state;
  Multiply(a, b);
  return Mix(a ^ secret_[2] ^ length, b ^ secret_[1]);
}
