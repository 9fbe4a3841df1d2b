// How the join in memory reads a row of a later level: where its key
// ends, what it adds to a result row and the probe it offers the next
// level, remembered for the rows of a small table, and the partial row
// that it makes of a parent it matches.
#ifndef CHAINJOIN_ROWREADING_H_
#define CHAINJOIN_ROWREADING_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fields.h"
#include "level.h"
#include "parallel.h"

// A partial result row that ends at some level: the index of its parent in
// the batch of the level before, what its row adds to the result row (its
// payload), and the probe it offers the next level.
struct WalkEntry {
  std::uint32_t parent;
  std::string_view payload;
  std::string_view probe;
};

// What a row of a later level offers a partial row: where its key ends,
// what it adds to the result row (its payload) and its probe for the next
// level.
struct RowParts {
  const char* keyEnd = nullptr;
  std::string_view payload;
  std::string_view probe;
};

// The parts of the rows of one level read last, so that a row of a small
// table met again is not read again. Rows that share a slot push each
// other out.
class ReadRows {
 public:
  static constexpr std::size_t kSlots = 64;

  // The memory it holds once it has been used.
  static constexpr std::uint64_t Memory() {
    return kSlots * (sizeof(const char*) + sizeof(RowParts));
  }

  // The parts of the row at `row`: read(row), unless they are remembered.
  template <class Read>
  RowParts partsOf(const char* row, Read read) {
    if (slots_.empty()) slots_.resize(kSlots);
    Slot& slot = slots_[SlotOf(row)];
    if (slot.row != row) slot = {row, read(row)};
    return slot.parts;
  }

 private:
  struct Slot {
    const char* row = nullptr;
    RowParts parts;
  };
  static std::size_t SlotOf(const char* row) {
    const auto mixed =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(row)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(mixed >> 58);  // 64 slots.
  }

  WorkerVector<Slot> slots_;  // Taken on first use.
};

// True when the bytes from `begin` to `end` are those of `key`.
inline bool SameBytes(const char* begin, const char* end, std::string_view key) {
  const auto length = static_cast<std::size_t>(end - begin);
  if (length != key.size()) return false;
  if (length > 16) return std::memcmp(begin, key.data(), length) == 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (begin[i] != key[i]) return false;
  }
  return true;
}

inline std::string_view Span(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

// How the rows of a later level are read, from its plan: made once for a
// batch and kept in registers while its rows are read.
struct RowReading {
  // `rows`, if any, remembers the level's rows when its table is small.
  RowReading(const LevelPlan& plan, ReadRows* rows)
      : rowsEnd(plan.rowsEnd),
        keyLast(static_cast<std::ptrdiff_t>(plan.link.columns) - 1),
        probeFirst(plan.next.probeFirst),
        payloadLast(plan.payloadLast),
        keyed(!plan.link.matchesAll()),
        hasPayload(plan.hasPayload()),
        probed(plan.probed()),
        remembered(plan.index != nullptr && plan.index->fitsInCache() ? rows : nullptr) {}

  const char* rowsEnd;
  std::ptrdiff_t keyLast;
  std::size_t probeFirst;
  std::size_t payloadLast;
  bool keyed;
  bool hasPayload;
  bool probed;
  ReadRows* remembered;  // Null unless its index fits in the cache.
};

// What the row at `row` of a later level, read as `reading` says, offers.
inline RowParts ReadRow(const RowReading& reading, const char* row) {
  // One scan of the row finds its key, what it adds to the result row and
  // the key for the next level; all end by the table's last attribute.
  const RowScan scan =
      ScanRow(row, reading.rowsEnd, reading.keyLast, reading.probeFirst, reading.payloadLast);
  const char* const payload = reading.keyed ? scan.keyEnd + 1 : row;
  return {scan.keyEnd, reading.hasPayload ? Span(payload, scan.lastEnd) : std::string_view(),
          reading.probed ? Span(scan.markStart, scan.lastEnd) : std::string_view()};
}

// Makes `entry` the partial row that extends a parent whose key is
// `parentProbe` with the row at `row` of a later level read as `reading`
// says; false when the row's key is not the parent's.
inline bool Extend(const RowReading& reading, std::uint32_t parent, std::string_view parentProbe,
                   const char* row, WalkEntry& entry) {
  const RowParts parts = reading.remembered == nullptr
                             ? ReadRow(reading, row)
                             : reading.remembered->partsOf(row, [&reading](const char* at) {
                                 return ReadRow(reading, at);
                               });
  if (reading.keyed && !SameBytes(row, parts.keyEnd, parentProbe)) return false;
  entry = {parent, parts.payload, parts.probe};
  return true;
}

#endif  // CHAINJOIN_ROWREADING_H_
