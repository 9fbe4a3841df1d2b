#include "keyindex.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "fields.h"
#include "inputlayout.h"
#include "platform.h"

namespace {

constexpr std::size_t kSmallTable = 1 << 15;  // Rows of a table that fits in a cache.
constexpr std::size_t kCountedUpTo = 16;      // Larger buckets are searched from a guess...
constexpr std::size_t kWalkedUpTo = 16;       // ...walking this far, then bisecting.
constexpr std::size_t kGuessSpread = 4;       // Entries either side of a guess read ahead.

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
  const std::uint64_t middle = (lowLow >> 32) + (lowHigh & 0xFFFFFFFFu) + (highLow & 0xFFFFFFFFu);
  a = (lowLow & 0xFFFFFFFFu) | (middle << 32);
  b = aHigh * bHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32);
#endif
}

std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  Multiply(a, b);
  return a ^ b;
}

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

// The power-of-two exponent of the bucket count: a table that fits in a
// cache gets about two buckets a row, so that most lookups meet one entry;
// a larger one about one bucket for 8 rows, so that a lookup reads a
// bucket's entries (one or two cache lines) whole and the bucket starts take
// half a byte a row. A bucket that skewed keys make large is searched from
// the place where the key's hash part would stand.
unsigned BucketBits(std::size_t rows) {
  unsigned bits = 0;
  if (rows <= kSmallTable) {
    while ((std::size_t{1} << bits) < 2 * rows) ++bits;
  } else {
    while ((std::size_t{8} << bits) < rows) ++bits;
  }
  return bits;
}

// Where in [begin, end) a hash part would stand if the parts, which are
// spread evenly, were evenly spaced.
std::size_t Guess(std::size_t begin, std::size_t end, std::uint32_t part) {
  return begin + static_cast<std::size_t>((static_cast<std::uint64_t>(part) * (end - begin)) >> 32);
}

}  // namespace

std::uint32_t KeyIndex::HashPart(std::uint64_t entry) {
  return static_cast<std::uint32_t>(entry >> 32);
}
std::uint32_t KeyIndex::HashPart(const WideEntry& entry) {
  return static_cast<std::uint32_t>(entry.hashPart);
}

KeyHasher::KeyHasher() : KeyHasher(RandomSeed()) {}

KeyHasher::KeyHasher(std::uint64_t seed) {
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
    a = Read64(at + left - 16);
    b = Read64(at + left - 8);
  }
  a ^= secret_[1];
  b ^= state;
  Multiply(a, b);
  return Mix(a ^ secret_[2] ^ length, b ^ secret_[1]);
}

KeyIndex::KeyIndex(const Table& table, std::ptrdiff_t lastKeyColumn, const KeyHasher& hasher,
                   bool wide)
    : rowsBegin_(table.getRowsText().data()), lastKeyColumn_(lastKeyColumn), hasher_(hasher) {
  const std::string_view text = table.getRowsText();
  if (wide || text.size() > 0xFFFFFFFFu) {
    build(text, table.getRowCount(), wide_, [](std::uint64_t part, std::uint64_t position) {
      return WideEntry{part, position};
    });
  } else {
    build(text, table.getRowCount(), narrow_,
          [](std::uint64_t part, std::uint64_t position) { return part << 32 | position; });
  }
}

template <class Entry, class MakeEntry>
void KeyIndex::build(std::string_view text, std::size_t rows, Array<Entry>& entries,
                     MakeEntry makeEntry) {
  entries.resize(rows);
  if (matchesAll()) {
    std::size_t next = 0;
    ForEachLine(text, [&](std::string_view row, const char*, std::size_t) {
      entries[next++] = makeEntry(0, static_cast<std::uint64_t>(row.data() - text.data()));
    });
    return;
  }
  // Count the rows of each bucket, then place each row at its bucket's
  // cursor; rows go in in table order, so each bucket is in table order.
  // Both passes work in runs of rows whose memory reads overlap.
  const unsigned bits = BucketBits(rows);
  bucketShift_ = 64 - bits;
  bucketStart_.assign((std::size_t{1} << bits) + 1, 0);
  InRuns(text, [&](const Hashed* run, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) Prefetch(&bucketStart_[bucketOf(run[i].hash) + 1]);
    for (std::size_t i = 0; i < count; ++i) ++bucketStart_[bucketOf(run[i].hash) + 1];
  });
  for (std::size_t b = 1; b < bucketStart_.size(); ++b) bucketStart_[b] += bucketStart_[b - 1];
  InRuns(text, [&](const Hashed* run, std::size_t count) {
    std::uint32_t slots[kBuildRun];
    for (std::size_t i = 0; i < count; ++i) Prefetch(&bucketStart_[bucketOf(run[i].hash)]);
    for (std::size_t i = 0; i < count; ++i) {
      slots[i] = bucketStart_[bucketOf(run[i].hash)]++;
      Prefetch(&entries[slots[i]]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      entries[slots[i]] = makeEntry(static_cast<std::uint32_t>(run[i].hash), run[i].position);
    }
  });
  // Every cursor now stands at the start of the next bucket.
  for (std::size_t b = bucketStart_.size() - 1; b > 0; --b) bucketStart_[b] = bucketStart_[b - 1];
  bucketStart_[0] = 0;
  for (std::size_t b = 0; b + 1 < bucketStart_.size(); ++b) {
    Entry* const first = entries.data() + bucketStart_[b];
    Entry* const last = entries.data() + bucketStart_[b + 1];
    if (last - first < 2) continue;
    if (last - first <= static_cast<std::ptrdiff_t>(kCountedUpTo)) {
      for (Entry* at = first + 1; at != last; ++at) {
        const Entry entry = *at;
        Entry* hole = at;
        for (; hole != first && entry < hole[-1]; --hole) *hole = hole[-1];
        *hole = entry;
      }
    } else {
      std::sort(first, last);
    }
  }
}

KeyIndex::Candidates KeyIndex::find(std::uint64_t hash) const {
  if (matchesAll()) return {0, wide_.empty() ? narrow_.size() : wide_.size()};
  const std::size_t bucket = bucketOf(hash);
  const auto part = static_cast<std::uint32_t>(hash);
  return wide_.empty() ? findInBucket(narrow_, bucket, part) : findInBucket(wide_, bucket, part);
}

template <class Entry>
KeyIndex::Candidates KeyIndex::findInBucket(const Array<Entry>& entries, std::size_t bucket,
                                            std::uint32_t part) const {
  std::size_t begin = bucketStart_[bucket];
  const std::size_t end = bucketStart_[bucket + 1];
  if (end - begin <= kCountedUpTo) {
    // A small bucket is counted through without a branch on its contents.
    std::size_t below = 0;
    std::size_t equal = 0;
    for (std::size_t at = begin; at != end; ++at) {
      const std::uint32_t entryPart = HashPart(entries[at]);
      below += entryPart < part;
      equal += entryPart == part;
    }
    return {begin + below, begin + below + equal};
  }
  // Find the first entry whose hash part is not below the key's: walk from
  // the guess, which is near it, and bisect what is left if it is not.
  std::size_t low = begin;
  std::size_t high = end;
  std::size_t at = std::min(Guess(begin, end, part), end - 1);
  std::size_t steps = 0;
  if (HashPart(entries[at]) < part) {
    low = at + 1;
    while (low < high && steps++ < kWalkedUpTo && HashPart(entries[low]) < part) ++low;
    if (low < high && HashPart(entries[low]) >= part) high = low;
  } else {
    high = at;
    while (low < high && steps++ < kWalkedUpTo && HashPart(entries[high - 1]) >= part) --high;
    if (low < high && HashPart(entries[high - 1]) < part) low = high;
  }
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (HashPart(entries[middle]) < part) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  std::size_t stop = low;
  while (stop != end && HashPart(entries[stop]) == part) ++stop;
  return {low, stop};
}

bool KeyIndex::fitsInCache() const {
  return (wide_.empty() ? narrow_.size() : wide_.size()) <= kSmallTable;
}

void KeyIndex::prefetchBucket(std::uint64_t hash) const {
  if (!matchesAll()) Prefetch(&bucketStart_[bucketOf(hash)]);
}

void KeyIndex::prefetchCandidates(std::uint64_t hash) const {
  if (matchesAll()) return;
  const std::size_t bucket = bucketOf(hash);
  std::size_t first = bucketStart_[bucket];
  std::size_t last = bucketStart_[bucket + 1];
  if (last - first > kCountedUpTo) {
    // The entries sought lie a few places either side of the guess.
    const std::size_t guess = Guess(first, last, static_cast<std::uint32_t>(hash));
    first = std::max(first, guess - std::min(guess, kGuessSpread));
    last = std::min(last, guess + kGuessSpread + 1);
  }
  if (first == last) return;
  if (wide_.empty()) {
    PrefetchSpan(narrow_.data() + first, narrow_.data() + last);
  } else {
    PrefetchSpan(wide_.data() + first, wide_.data() + last);
  }
}

std::size_t KeyIndex::largestBucket() const {
  if (matchesAll()) return wide_.empty() ? narrow_.size() : wide_.size();
  std::size_t largest = 0;
  for (std::size_t b = 0; b + 1 < bucketStart_.size(); ++b) {
    largest = std::max<std::size_t>(largest, bucketStart_[b + 1] - bucketStart_[b]);
  }
  return largest;
}

std::string_view KeyIndex::keyOf(std::string_view row, const char* textEnd) const {
  // The text after the line may be read, so the line is read in blocks.
  const char* const keyEnd = FieldEnd(row, static_cast<std::size_t>(lastKeyColumn_), textEnd);
  return {row.data(), static_cast<std::size_t>(keyEnd - row.data())};
}

template <class OnRun>
void KeyIndex::InRuns(std::string_view text, OnRun onRun) const {
  Hashed run[kBuildRun];
  std::size_t count = 0;
  ForEachLine(text, [&](std::string_view row, const char*, std::size_t) {
    run[count++] = Hashed{hasher_(keyOf(row, text.data() + text.size())),
                          static_cast<std::uint64_t>(row.data() - text.data())};
    if (count == kBuildRun) {
      onRun(run, count);
      count = 0;
    }
  });
  if (count > 0) onRun(run, count);
}
