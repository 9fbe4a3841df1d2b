// Building a key index: each row's key hashed and its entry put in its
// bucket, the buckets' entries sorted, on every worker.
#include <algorithm>
#include <atomic>

#include "fields.h"
#include "keyindex.h"
#include "linereader.h"
#include "parallel.h"

namespace {

using Entry = std::uint64_t;

// The power-of-two exponent of the bucket count: a table that fits in a
// cache gets about two buckets a row, so that most lookups meet one entry;
// a larger one about one bucket for 8 rows, so that a lookup reads a
// bucket's entries (one or two cache lines) whole and the bucket starts take
// half a byte a row. A bucket that skewed keys make large is searched from
// the place where the key's hash part would stand.
unsigned BucketBits(std::size_t rows) {
  unsigned bits = 0;
  if (rows <= KeyIndex::kSmallTable) {
    while ((std::size_t{1} << bits) < 2 * rows) ++bits;
  } else {
    while ((std::size_t{8} << bits) < rows) ++bits;
  }
  return bits;
}

// Sorts the entries of one bucket, which are few unless keys are skewed.
template <class Entry>
void SortBucket(Entry* first, Entry* last) {
  if (last - first < 2) return;  // Also when the table has no rows at all.
  if (last - first > static_cast<std::ptrdiff_t>(KeyIndex::kCountedUpTo)) {
    std::sort(first, last);
    return;
  }
  // Each entry goes where as many entries as are below it put it; the
  // entries differ, as their positions do, so no two share a place. The
  // comparisons do not branch on what the entries hold.
  const auto count = static_cast<std::size_t>(last - first);
  Entry sorted[KeyIndex::kCountedUpTo];
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t below = 0;
    for (std::size_t j = 0; j < count; ++j) below += first[j] < first[i];
    sorted[below] = first[i];
  }
  std::copy(sorted, sorted + count, first);
}

// `text` cut at line starts into a stretch for each of `workers`, or for
// as many as it has lines.
std::vector<std::string_view> Stretches(std::string_view text, std::size_t workers) {
  const std::vector<std::size_t> cuts = CutAtLineStarts(text, std::max<std::size_t>(1, workers));
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    parts.push_back(text.substr(cuts[i], cuts[i + 1] - cuts[i]));
  }
  return parts;
}

// Adds 1 to `count` and returns what it held: on one stretch as it is,
// on several at once, where their workers share the count, atomically.
inline std::uint32_t CountUp(std::uint32_t& count, bool shared) {
  if (!shared) return count++;
  return std::atomic_ref<std::uint32_t>(count).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::string_view KeyIndex::keyOf(std::string_view row) const {
  // The table's text after the line may be read, so the line is read in
  // blocks.
  const char* const keyEnd = FieldEnd(row, link_.lastKeyField(), rowsEnd_);
  return {row.data(), static_cast<std::size_t>(keyEnd - row.data())};
}

template <class OnRun>
void KeyIndex::InRuns(std::string_view part, OnRun onRun) const {
  HashedRow run[kBuildRun];
  std::size_t count = 0;
  ForEachLine(part, [&](std::string_view row, const char*, std::size_t) {
    run[count++] =
        HashedRow{hasher_(keyOf(row)), static_cast<std::uint64_t>(row.data() - rowsBegin_)};
    if (count == kBuildRun) {
      onRun(run, count);
      count = 0;
    }
  });
  if (count > 0) onRun(run, count);
}

KeyIndex::KeyIndex(const Table& table, const LinkKey& link, const KeyHasher& hasher, bool wide,
                   std::size_t workers)
    : rowsBegin_(table.getRowsText().data()),
      rowsEnd_(rowsBegin_ + table.getRowsText().size()),
      link_(link),
      hasher_(hasher) {
  const std::string_view text = table.getRowsText();
  if (wide || text.size() > 0xFFFFFFFFu) {
    buildFromText(text, table.getRowCount(), workers, wide_,
                  [](std::uint64_t part, std::uint64_t position) {
                    return WideEntry{part, position};
                  });
  } else {
    buildFromText(text, table.getRowCount(), workers, narrow_,
                  [](std::uint64_t part, std::uint64_t position) { return part << 32 | position; });
  }
}

KeyIndex::KeyIndex(const Table& table, const LinkKey& link, const KeyHasher& hasher,
                   const std::vector<HashedRow>& rows)
    : rowsBegin_(nullptr), rowsEnd_(nullptr), link_(link), hasher_(hasher) {
  reindex(table, rows);
}

void KeyIndex::reindex(const Table& table, const std::vector<HashedRow>& rows) {
  rowsBegin_ = table.getRowsText().data();
  rowsEnd_ = rowsBegin_ + table.getRowsText().size();
  const auto fill = [&](auto& entries, auto makeEntry) {
    entries.resize(rows.size());  // Unset until each entry is placed below.
    if (matchesAll()) {
      for (std::size_t at = 0; at < rows.size(); ++at) {
        entries[at] = makeEntry(0, rows[at].position);
      }
      return;
    }
    const auto forEachRun = [&rows](std::size_t, auto onRun) {
      for (std::size_t at = 0; at < rows.size(); at += kBuildRun) {
        onRun(rows.data() + at, std::min(kBuildRun, rows.size() - at));
      }
    };
    build(rows.size(), 1, entries, makeEntry, forEachRun, counts_);
    sortBuckets(1, entries);
  };
  if (table.getRowsText().size() > 0xFFFFFFFFu) {
    narrow_.clear();
    fill(wide_, [](std::uint64_t part, std::uint64_t position) {
      return WideEntry{part, position};
    });
  } else {
    wide_.clear();
    fill(narrow_, [](std::uint64_t part, std::uint64_t position) { return part << 32 | position; });
  }
}

KeyIndex::KeyIndex(const KeyIndex& from, const std::vector<bool>& keep)
    : rowsBegin_(from.rowsBegin_),
      rowsEnd_(from.rowsEnd_),
      link_(from.link_),
      hasher_(from.hasher_),
      bucketShift_(from.bucketShift_),
      bucketStart_(from.bucketStart_) {
  // Each bucket keeps its kept entries in order, so the buckets stay sorted.
  const auto copyKept = [&](const auto& entries, auto& kept) {
    kept.reserve(static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true)));
    for (std::size_t at = 0; at < entries.size(); ++at) {
      if (keep[at]) kept.push_back(entries[at]);
    }
  };
  if (from.wide_.empty()) {
    copyKept(from.narrow_, narrow_);
  } else {
    copyKept(from.wide_, wide_);
  }
  std::uint32_t kept = 0;
  std::size_t at = 0;
  for (std::uint32_t& start : bucketStart_) {
    for (; at < start; ++at) kept += keep[at] ? 1 : 0;
    start = kept;
  }
}

template <class ForEachRun>
void KeyIndex::countBuckets(std::size_t stretches, std::size_t rows, ForEachRun forEachRun,
                            Array<std::uint32_t>& count) {
  const unsigned bits = BucketBits(rows);
  bucketShift_ = 64 - bits;
  const std::size_t buckets = std::size_t{1} << bits;
  count.resize(buckets);  // Unset until each worker clears its share below.
  bucketStart_.resize(buckets + 1);
  RunOnWorkers(stretches, [&](std::size_t stretch) {
    std::fill(count.begin() + static_cast<std::ptrdiff_t>(buckets * stretch / stretches),
              count.begin() + static_cast<std::ptrdiff_t>(buckets * (stretch + 1) / stretches), 0);
  });
  const bool shared = stretches > 1;
  RunOnWorkers(stretches, [&](std::size_t stretch) {
    forEachRun(stretch, [&](const HashedRow* run, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) Prefetch(&count[bucketOf(run[i].hash)]);
      for (std::size_t i = 0; i < n; ++i) CountUp(count[bucketOf(run[i].hash)], shared);
    });
  });
  std::uint32_t start = 0;
  for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
    bucketStart_[bucket] = start;
    start += std::exchange(count[bucket], start);
  }
  bucketStart_[buckets] = start;
}

template <class Entry, class MakeEntry>
void KeyIndex::buildFromText(std::string_view text, std::size_t rows, std::size_t workers,
                             Array<Entry>& entries, MakeEntry makeEntry) {
  entries.resize(rows);  // Unset until each entry is placed below.
  if (matchesAll()) {
    std::size_t next = 0;
    ForEachLine(text, [&](std::string_view row, const char*, std::size_t) {
      entries[next++] = makeEntry(0, static_cast<std::uint64_t>(row.data() - text.data()));
    });
    return;
  }
  const std::vector<std::string_view> parts = Stretches(text, workers);
  Array<std::uint32_t> counts;
  build(
      rows, parts.size(), entries, makeEntry,
      [&](std::size_t stretch, auto onRun) { InRuns(parts[stretch], onRun); }, counts);
  Array<std::uint32_t>().swap(counts);  // Given back before the sort.
  sortBuckets(workers, entries);
}

template <class Entry, class MakeEntry, class ForEachRun>
void KeyIndex::build(std::size_t rows, std::size_t stretches, Array<Entry>& entries,
                     MakeEntry makeEntry, ForEachRun forEachRun, Array<std::uint32_t>& counts) {
  // Each worker takes a stretch of rows. Count the rows of each bucket,
  // then place each row at its bucket's cursor: the workers share the
  // counts and the cursors, so a bucket's entries come in any order, which
  // its sort (sortBuckets) makes table order. Both passes work in runs of
  // rows whose memory reads overlap. Each pass's workers are joined before
  // the next reads what they wrote, which orders those writes before the
  // reads on any memory model, arm64's weaker one included.
  countBuckets(stretches, rows, forEachRun, counts);
  const bool shared = stretches > 1;
  Array<std::uint32_t>& cursor = counts;
  RunOnWorkers(stretches, [&](std::size_t stretch) {
    forEachRun(stretch, [&](const HashedRow* run, std::size_t count) {
      std::uint32_t slots[kBuildRun];
      for (std::size_t i = 0; i < count; ++i) Prefetch(&cursor[bucketOf(run[i].hash)]);
      for (std::size_t i = 0; i < count; ++i) {
        slots[i] = CountUp(cursor[bucketOf(run[i].hash)], shared);
        Prefetch(&entries[slots[i]]);
      }
      for (std::size_t i = 0; i < count; ++i) {
        entries[slots[i]] = makeEntry(static_cast<std::uint32_t>(run[i].hash), run[i].position);
      }
    });
  });
}

template <class Entry>
void KeyIndex::sortBuckets(std::size_t workers, Array<Entry>& entries) {
  const std::size_t buckets = bucketStart_.size() - 1;
  RunOnWorkers(workers, [&](std::size_t part) {
    const std::size_t last = buckets * (part + 1) / workers;
    for (std::size_t b = buckets * part / workers; b < last; ++b) {
      SortBucket(entries.data() + bucketStart_[b], entries.data() + bucketStart_[b + 1]);
    }
  });
}
