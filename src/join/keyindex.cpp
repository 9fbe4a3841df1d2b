#include "keyindex.h"

#include <algorithm>

#include "fields.h"
#include "platform.h"

namespace {

constexpr std::size_t kWalkedUpTo = 16;  // Entries a search from a guess walks, then bisects.
constexpr std::size_t kGuessSpread = 4;  // Entries either side of a guess read ahead.

// Where in [begin, end) a hash part would stand if the parts, which are
// spread evenly, were evenly spaced.
std::size_t Guess(std::size_t begin, std::size_t end, std::uint32_t part) {
  return begin + static_cast<std::size_t>((static_cast<std::uint64_t>(part) * (end - begin)) >> 32);
}

}  // namespace

bool KeyIndex::holds(std::string_view key, std::uint64_t hash) const {
  if (matchesAll()) return size() > 0;
  const auto keyLast = static_cast<std::ptrdiff_t>(link_.lastKeyField());
  for (Candidates candidates = find(hash); !candidates.empty(); ++candidates.begin) {
    const char* const row = rowAt(candidates.begin);
    const char* const keyEnd = ScanRow(row, rowsEnd_, keyLast, link_.columns, keyLast).keyEnd;
    if (std::string_view(row, static_cast<std::size_t>(keyEnd - row)) == key) return true;
  }
  return false;
}

KeyIndex::Candidates KeyIndex::find(std::uint64_t hash) const {
  if (matchesAll()) return {0, wide_.empty() ? narrow_.size() : wide_.size()};
  const std::size_t bucket = bucketOf(hash);
  const auto part = static_cast<std::uint32_t>(hash);
  return wide_.empty() ? findInBucket(narrow_, bucket, part) : findInBucket(wide_, bucket, part);
}

// The first position in [begin, end) whose entry's hash part is not below
// `part`: found by walking from the guess, which is near it, and bisecting
// what is left if it is not. HashPart(entry) gives an entry's hash part.
// REQUIRES: the entries are sorted; begin < end.
template <class Entry, class PartOf>
std::size_t FirstNotBelow(const Entry* entries, std::size_t begin, std::size_t end,
                          std::uint32_t part, PartOf HashPart) {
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
  return low;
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
  const std::size_t low = FirstNotBelow(entries.data(), begin, end, part,
                                        [](const Entry& entry) { return HashPart(entry); });
  if (low == end || HashPart(entries[low]) != part) return {low, low};
  // The run's end is found in steps that double, then by bisection, so that
  // looking up a key held by many rows takes a few reads, not one a row.
  std::size_t inside = low;    // The last entry known to be in the run...
  std::size_t past = low + 1;  // ...and the first not known to be.
  for (std::size_t step = 1; past != end && HashPart(entries[past]) == part; step *= 2) {
    inside = past;
    past = inside + std::min(step, end - inside);
  }
  while (past - inside > 1) {
    const std::size_t middle = inside + (past - inside) / 2;
    if (HashPart(entries[middle]) == part) {
      inside = middle;
    } else {
      past = middle;
    }
  }
  return {low, past};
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
