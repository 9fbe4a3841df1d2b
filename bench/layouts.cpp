// Times random lookups of keys in tables of fixed-width rows under three
// layouts of a hash index, to weigh a layout before building it into the
// join. Each table has `rows` rows, row r holding key r; the lookups ask for
// keys drawn at random, each held by one row, and go in batches and runs as
// the join's walk does, each run's reads started a step before they are
// needed.
//
//   entries    bucket starts, then 8-byte entries (hash part, row position)
//              sorted by bucket, then the row in table order: the join's
//              layout. The row's address is known only once its entry is.
//   clustered  bucket starts as byte offsets into a copy of the rows sorted
//              by bucket; a lookup reads its bucket's rows and compares
//              keys. No entries.
//   both       the entries and the clustered rows: a bucket's entries and
//              the rows near where the key's would stand are read at once.
//
// Usage: chainjoin-layouts ROWS TABLES LOOKUPS THREADS
// Prints, per layout, the seconds taken and the nanoseconds per lookup, and
// the number of lookups that found their key, which must equal
// TABLES x LOOKUPS (the exit status is 1 when it does not).
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kRowBytes = 18;  // Key of 8 bytes, then filler.
constexpr std::size_t kRun = 32;       // Lookups whose reads overlap.
constexpr std::size_t kBatch = 512;    // Lookups a table takes in turn.
constexpr std::size_t kRowsPerBucket = 8;

// The empty statement after the hint keeps the compiler from taking a step
// that only reads ahead for one without effect, and dropping it.
void Prefetch(const void* address) {
  __builtin_prefetch(address);
  asm volatile("" : : "r"(address));
}

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

std::uint64_t KeyAt(const char* row) {
  std::uint64_t key = 0;
  std::memcpy(&key, row, sizeof key);
  return key;
}

// An array on huge pages, as the join's large arrays are.
template <class T>
struct HugeAllocator {
  using value_type = T;
  HugeAllocator() = default;
  template <class U>
  HugeAllocator(const HugeAllocator<U>&) {}
  T* allocate(std::size_t n) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t bytes = (n * sizeof(T) + kHuge - 1) / kHuge * kHuge;
    void* block = std::aligned_alloc(kHuge, bytes);
    if (block == nullptr) throw std::bad_alloc();
    madvise(block, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) { std::free(block); }
  template <class U>
  bool operator==(const HugeAllocator<U>&) const {
    return true;
  }
};
template <class T>
using Array = std::vector<T, HugeAllocator<T>>;

struct Table {
  unsigned shift = 64;
  Array<std::uint32_t> bucketStart;   // In entries, and in clustered rows.
  Array<std::uint64_t> bucketOffset;  // In bytes of the clustered rows.
  Array<std::uint64_t> entries;       // Hash part << 32 | byte position.
  Array<char> text;                   // Rows in table order.
  Array<char> clustered;              // Rows in entry order.

  std::size_t bucketOf(std::uint64_t hash) const { return shift >= 64 ? 0 : hash >> shift; }
};

Table MakeTable(std::size_t rows) {
  Table table;
  unsigned bits = 0;
  while ((kRowsPerBucket << bits) < rows) ++bits;
  table.shift = 64 - bits;
  const std::size_t buckets = std::size_t{1} << bits;
  std::vector<std::uint32_t> count(buckets + 1, 0);
  for (std::uint64_t r = 0; r < rows; ++r) ++count[table.bucketOf(Mix(r))];
  table.bucketStart.resize(buckets + 1);
  table.bucketOffset.resize(buckets + 1);
  std::uint32_t start = 0;
  for (std::size_t b = 0; b <= buckets; ++b) {
    table.bucketStart[b] = start;
    table.bucketOffset[b] = std::uint64_t{start} * kRowBytes;
    start += count[b];
  }
  table.entries.resize(rows);
  table.text.assign(rows * kRowBytes, ',');
  table.clustered.assign(rows * kRowBytes, ',');
  std::vector<std::uint32_t> next(table.bucketStart.begin(), table.bucketStart.end() - 1);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint64_t hash = Mix(r);
    const std::uint32_t at = next[table.bucketOf(hash)]++;
    table.entries[at] = (hash & 0xFFFFFFFFu) << 32 | (r * kRowBytes);
    std::memcpy(&table.text[r * kRowBytes], &r, sizeof r);
    std::memcpy(&table.clustered[std::uint64_t{at} * kRowBytes], &r, sizeof r);
  }
  return table;
}

// Runs steps one, two and three for each of `count` lookups, in runs: a
// run's second step comes a run after its first, its third a run after
// that, so that the reads each step starts have a run's work to arrive in.
template <class First, class Second, class Third>
void InSteps(std::size_t count, First first, Second second, Third third) {
  const std::size_t runs = (count + kRun - 1) / kRun;
  for (std::size_t run = 0; run < runs + 2; ++run) {
    if (run < runs) {
      for (std::size_t i = run * kRun; i < std::min(count, (run + 1) * kRun); ++i) first(i);
    }
    if (run >= 1 && run - 1 < runs) {
      for (std::size_t i = (run - 1) * kRun; i < std::min(count, run * kRun); ++i) second(i);
    }
    if (run >= 2) {
      for (std::size_t i = (run - 2) * kRun; i < std::min(count, (run - 1) * kRun); ++i) third(i);
    }
  }
}

// Starts reading the entries [begin, end).
void PrefetchEntries(const Table& t, std::uint32_t begin, std::uint32_t end) {
  if (begin == end) return;
  Prefetch(&t.entries[begin]);
  Prefetch(&t.entries[end - 1]);
}

// Calls visit(at) for each entry `at` of the bucket of `hash` that has its
// hash part, in order.
template <class Visit>
void ForEachOfPart(const Table& t, std::uint64_t hash, Visit visit) {
  const std::size_t b = t.bucketOf(hash);
  for (std::uint32_t at = t.bucketStart[b]; at < t.bucketStart[b + 1]; ++at) {
    if (static_cast<std::uint32_t>(t.entries[at] >> 32) == static_cast<std::uint32_t>(hash)) {
      visit(at);
    }
  }
}

// The row of entry `at` in table order.
const char* RowOf(const Table& t, std::uint32_t at) {
  return t.text.data() + (t.entries[at] & 0xFFFFFFFFu);
}

std::uint64_t ByEntries(const Table& t, const std::uint64_t* keys, std::size_t count) {
  std::uint64_t hashes[kBatch];
  std::uint64_t found = 0;
  // The rows are read once the batch's lookups are done, as the walk reads
  // them when it fills the next level.
  InSteps(
      count,
      [&](std::size_t i) {
        hashes[i] = Mix(keys[i]);
        Prefetch(&t.bucketStart[t.bucketOf(hashes[i])]);
      },
      [&](std::size_t i) {
        const std::size_t b = t.bucketOf(hashes[i]);
        PrefetchEntries(t, t.bucketStart[b], t.bucketStart[b + 1]);
      },
      [&](std::size_t i) {
        ForEachOfPart(t, hashes[i], [&](std::uint32_t at) {
          Prefetch(RowOf(t, at));
          Prefetch(RowOf(t, at) + kRowBytes - 1);
        });
      });
  for (std::size_t i = 0; i < count; ++i) {
    ForEachOfPart(t, hashes[i], [&](std::uint32_t at) { found += KeyAt(RowOf(t, at)) == keys[i]; });
  }
  return found;
}

std::uint64_t ByClusteredRows(const Table& t, const std::uint64_t* keys, std::size_t count) {
  std::uint64_t hashes[kBatch];
  std::uint64_t found = 0;
  InSteps(
      count,
      [&](std::size_t i) {
        hashes[i] = Mix(keys[i]);
        Prefetch(&t.bucketOffset[t.bucketOf(hashes[i])]);
      },
      [&](std::size_t i) {
        const std::size_t b = t.bucketOf(hashes[i]);
        const char* const begin = t.clustered.data() + t.bucketOffset[b];
        const char* const end = t.clustered.data() + t.bucketOffset[b + 1];
        for (const char* at = begin; at < end; at += 64) Prefetch(at);
        if (begin != end) Prefetch(end - 1);
      },
      [&](std::size_t i) {
        const std::size_t b = t.bucketOf(hashes[i]);
        for (std::uint64_t at = t.bucketOffset[b]; at < t.bucketOffset[b + 1]; at += kRowBytes) {
          found += KeyAt(t.clustered.data() + at) == keys[i];
        }
      });
  return found;
}

std::uint64_t ByBoth(const Table& t, const std::uint64_t* keys, std::size_t count) {
  std::uint64_t hashes[kBatch];
  std::uint64_t found = 0;
  InSteps(
      count,
      [&](std::size_t i) {
        hashes[i] = Mix(keys[i]);
        const std::size_t b = t.bucketOf(hashes[i]);
        Prefetch(&t.bucketStart[b]);
        Prefetch(&t.bucketOffset[b]);
      },
      [&](std::size_t i) {
        const std::size_t b = t.bucketOf(hashes[i]);
        PrefetchEntries(t, t.bucketStart[b], t.bucketStart[b + 1]);
        // The key's row stands about where its hash part would among the bucket's.
        const std::uint64_t low = t.bucketOffset[b];
        const std::uint64_t high = t.bucketOffset[b + 1];
        if (low == high) return;
        const std::uint64_t guess = low + (((high - low) * (hashes[i] & 0xFFFFFFFFu)) >> 32);
        Prefetch(t.clustered.data() + guess - std::min<std::uint64_t>(guess - low, kRowBytes));
        Prefetch(t.clustered.data() + std::min(high - 1, guess + kRowBytes));
      },
      [&](std::size_t i) {
        ForEachOfPart(t, hashes[i], [&](std::uint32_t at) {
          found += KeyAt(t.clustered.data() + std::uint64_t{at} * kRowBytes) == keys[i];
        });
      });
  return found;
}

using Layout = std::uint64_t (*)(const Table&, const std::uint64_t*, std::size_t);

// Each thread takes blocks of 4,096 lookups in turn; a block goes through
// every table in batches, as the walk's levels take a batch each.
std::uint64_t TimeLayout(const std::vector<Table>& tables, const std::vector<std::uint64_t>& keys,
                         std::size_t threads, Layout layout) {
  constexpr std::size_t kBlock = 4096;
  std::vector<std::uint64_t> found(threads, 0);
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      for (std::size_t at = w * kBlock; at < keys.size(); at += threads * kBlock) {
        const std::size_t block = std::min(kBlock, keys.size() - at);
        for (const Table& table : tables) {
          for (std::size_t i = 0; i < block; i += kBatch) {
            found[w] += layout(table, keys.data() + at + i, std::min(kBatch, block - i));
          }
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  std::uint64_t total = 0;
  for (std::uint64_t f : found) total += f;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: chainjoin-layouts ROWS TABLES LOOKUPS THREADS\n");
    return 2;
  }
  const std::size_t rows = std::strtoull(argv[1], nullptr, 10);
  const std::size_t tableCount = std::strtoull(argv[2], nullptr, 10);
  const std::size_t lookups = std::strtoull(argv[3], nullptr, 10);
  const std::size_t threads = std::strtoull(argv[4], nullptr, 10);
  if (rows == 0 || rows > 0xFFFFFFFFu / kRowBytes || tableCount == 0 || threads == 0) {
    std::fprintf(stderr,
                 "chainjoin-layouts: ROWS (1 to %zu), TABLES and THREADS must be positive\n",
                 static_cast<std::size_t>(0xFFFFFFFFu / kRowBytes));
    return 2;
  }
  std::vector<Table> tables;
  for (std::size_t i = 0; i < tableCount; ++i) tables.push_back(MakeTable(rows));
  std::vector<std::uint64_t> keys(lookups);
  std::mt19937_64 random(1);
  for (std::uint64_t& key : keys) key = random() % rows;
  const struct {
    const char* name;
    Layout layout;
  } layouts[] = {{"entries", ByEntries}, {"clustered", ByClusteredRows}, {"both", ByBoth}};
  int status = 0;
  for (const auto& [name, layout] : layouts) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t found = TimeLayout(tables, keys, threads, layout);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-9s %.3f s  %.1f ns a lookup  %llu found\n", name, seconds,
                seconds * 1e9 / static_cast<double>(lookups * tableCount),
                static_cast<unsigned long long>(found));
    if (found != lookups * tableCount) status = 1;
  }
  return status;
}
