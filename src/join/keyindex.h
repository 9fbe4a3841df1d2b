// Lookup of a table's rows by the values of their leading columns.
#ifndef CHAINJOIN_KEYINDEX_H_
#define CHAINJOIN_KEYINDEX_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "keyhash.h"
#include "linkkey.h"
#include "platform.h"
#include "table.h"

// Groups the rows of a table by their key under a link (linkkey.h): the
// bytes of their first link.columns fields, joined with "," as in the row's
// line. Comparing keys byte for byte compares the fields pairwise, since no
// field holds a ",". Under a link without columns every row matches every
// key.
//
// A row is known by where its line starts in the table's row text. The
// index holds, for each row, that position and a 32-bit part of its key's
// hash, grouped into buckets by other bits of the hash and ordered within a
// bucket by (hash part, position). A lookup finds the run of rows whose
// hash part equals the key's: they include every row with the key, in table
// order, and rarely a row of another key, so the caller compares each
// candidate's key. Memory: about 8.5 bytes per row (16.5 for tables of
// 4 GiB of text or more); tables of up to 32,768 rows, which fit in a cache, get
// two buckets a row, for 16 bytes per row.
class KeyIndex {
 public:
  // Rows of a table that fits in a processor's cache.
  static constexpr std::size_t kSmallTable = 1 << 15;
  // Entries of a bucket sorted and searched one by one; a larger bucket is
  // searched from a guess.
  static constexpr std::size_t kCountedUpTo = 16;

  // Positions in the index of a run of candidate rows.
  struct Candidates {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const { return begin == end; }
  };

  // REQUIRES: every row of `table` has at least link.columns fields;
  // `table` and `hasher` outlive the index. `wide` keeps positions in 64
  // bits even for a small table, as tables of 4 GiB or more need. The rows
  // are indexed by `workers` workers, each taking a stretch of the table.
  KeyIndex(const Table& table, const LinkKey& link, const KeyHasher& hasher, bool wide = false,
           std::size_t workers = 1);
  // A row's key hash and where its line starts in the table's text.
  struct HashedRow {
    std::uint64_t hash;
    std::uint64_t position;
  };
  // The index of the rows of `table` whose key hashes and line starts are
  // `rows`, one for each row in table order, built on one worker without
  // reading a key. REQUIRES: as the constructor above; each hash is
  // hasher's of its row's key.
  KeyIndex(const Table& table, const LinkKey& link, const KeyHasher& hasher,
           const std::vector<HashedRow>& rows);
  // Makes this the index of `table`, as the constructor above, in the
  // memory that the rows indexed before took where it is large enough.
  void reindex(const Table& table, const std::vector<HashedRow>& rows);
  // The index of the rows of `from` whose candidate positions `keep`
  // marks, with from's buckets: a key's candidates are from's that are
  // kept, in from's order, so that from's position `at` stands here at
  // the number of positions before it that are kept. REQUIRES: keep.size() == from.size(); `from`'s
  // table and hasher outlive the index.
  KeyIndex(const KeyIndex& from, const std::vector<bool>& keep);
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;

  // True when every row matches every key (no key columns).
  bool matchesAll() const { return link_.matchesAll(); }

  // True when the index is small enough to stay in the processor's cache,
  // where reading ahead for its lookups costs more than it saves.
  bool fitsInCache() const;

  // The number of candidate positions: one per row.
  std::size_t size() const { return wide_.empty() ? narrow_.size() : wide_.size(); }

  // The bytes the index takes.
  std::uint64_t memory() const {
    return narrow_.size() * sizeof(narrow_[0]) + wide_.size() * sizeof(WideEntry) +
           bucketStart_.size() * sizeof(bucketStart_[0]);
  }

  // True when some row's key is `key`, of hash `hash`.
  bool holds(std::string_view key, std::uint64_t hash) const;
  bool holds(std::string_view key) const { return holds(key, hasher_(key)); }

  // The hash that `find` expects of a key.
  const KeyHasher& hasher() const { return hasher_; }

  // The candidates for a key of hash `hash`: every row, when matchesAll().
  Candidates find(std::uint64_t hash) const;

  // Where the row of candidate position `at` starts in the table's text.
  const char* rowAt(std::size_t at) const {
    return rowsBegin_ + (wide_.empty() ? narrow_[at] & 0xFFFFFFFFu : wide_[at].position);
  }

  // Hints for a batch of lookups: calling these, in this order, for many
  // hashes before calling `find` for them lets their memory reads overlap.
  // They change nothing.
  void prefetchBucket(std::uint64_t hash) const;
  void prefetchCandidates(std::uint64_t hash) const;

 private:
  friend class KeyIndexInspector;  // Tests' view of the buckets.

  struct WideEntry {
    std::uint64_t hashPart;
    std::uint64_t position;
    bool operator<(const WideEntry& other) const {
      return hashPart != other.hashPart ? hashPart < other.hashPart : position < other.position;
    }
  };
  template <class T>
  using Array = std::vector<T, LargeAllocator<T>>;

  std::size_t bucketOf(std::uint64_t hash) const {
    return bucketShift_ >= 64 ? 0 : static_cast<std::size_t>(hash >> bucketShift_);
  }
  static std::uint32_t HashPart(std::uint64_t entry) {
    return static_cast<std::uint32_t>(entry >> 32);
  }
  static std::uint32_t HashPart(const WideEntry& entry) {
    return static_cast<std::uint32_t>(entry.hashPart);
  }
  template <class Entry>
  Candidates findInBucket(const Array<Entry>& entries, std::size_t bucket,
                          std::uint32_t part) const;
  static constexpr std::size_t kBuildRun = 32;  // Rows whose reads overlap.
  // Calls onRun(rows, count) for the rows of `part`, a stretch of the
  // table's rows, in order, a run of HashedRow at a time.
  template <class OnRun>
  void InRuns(std::string_view part, OnRun onRun) const;
  // The key of the row line `row`.
  std::string_view keyOf(std::string_view row) const;
  // Indexes the rows of the table's text `text` on `workers` workers.
  template <class Entry, class MakeEntry>
  void buildFromText(std::string_view text, std::size_t rows, std::size_t workers,
                     Array<Entry>& entries, MakeEntry makeEntry);
  // Sizes the buckets for the keys of the rows of `stretches` stretches,
  // whose runs forEachRun(stretch, onRun) hands out, each on a worker of
  // its own, and sets each bucket's start, which `count` holds as well,
  // its memory reused.
  template <class ForEachRun>
  void countBuckets(std::size_t stretches, std::size_t rows, ForEachRun forEachRun,
                    Array<std::uint32_t>& count);
  // Places the entries of `rows` rows, keyed, in `stretches` stretches as
  // countBuckets reads them, with `counts` as its counts; the entries of a
  // bucket are in table order only once sorted (sortBuckets).
  template <class Entry, class MakeEntry, class ForEachRun>
  void build(std::size_t rows, std::size_t stretches, Array<Entry>& entries, MakeEntry makeEntry,
             ForEachRun forEachRun, Array<std::uint32_t>& counts);
  // Sorts each bucket of `entries`, the buckets shared out among `workers`.
  template <class Entry>
  void sortBuckets(std::size_t workers, Array<Entry>& entries);

  const char* rowsBegin_;
  const char* rowsEnd_;
  LinkKey link_;
  const KeyHasher& hasher_;
  unsigned bucketShift_ = 64;
  Array<std::uint32_t> bucketStart_;  // Bucket b holds [start[b], start[b + 1]).
  Array<std::uint64_t> narrow_;       // Hash part << 32 | position.
  Array<WideEntry> wide_;
  Array<std::uint32_t> counts_;  // Kept by reindex for the next.
};

#endif  // CHAINJOIN_KEYINDEX_H_
