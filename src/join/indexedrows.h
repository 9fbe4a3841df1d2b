// The rows of a table, or of a part of one, held in memory for the join
// through temporary files and looked up by key hash.
#ifndef CHAINJOIN_INDEXEDROWS_H_
#define CHAINJOIN_INDEXEDROWS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "spillfile.h"

// What a worker keeps between batches.
struct BatchWork {
  std::vector<SpillRecord> records;
  std::vector<std::uint64_t> hashes;
  std::string scratch;
};

// The rows of a table, or of one part of it, held and looked up by key
// hash: a table of slots, probed in turn from the hash's place, holds one
// slot per hash, which leads to its rows in the order they were added, so
// that many rows of one key cost no more to add or find than one.
class IndexedRows {
 public:
  // Lookups whose slots are fetched ahead.
  static constexpr std::size_t kLookAhead = 8;

  // Drops the rows held and makes room for `rows` rows of `bytes` bytes in
  // all, reusing the memory of earlier rows where it is large enough, and
  // else giving it back before taking more, so that no more is held than
  // the larger of the two; the slots are two-thirds full at most.
  void reset(std::uint64_t rows, std::uint64_t bytes) {
    const auto slots = static_cast<std::size_t>(rows + rows / 2 + 1);
    if (slots > slots_.capacity()) std::vector<Slot>().swap(slots_);
    slots_.assign(slots, Slot{0, kNone, kNone});
    const auto text = static_cast<std::size_t>(bytes + rows * sizeof(RowHeader));
    if (text > text_.capacity()) std::string().swap(text_);
    text_.clear();
    text_.reserve(text);
  }

  // REQUIRES: fewer rows added since reset() than it made room for.
  void add(std::uint64_t hash, std::string_view line) {
    const std::size_t row = text_.size();
    const RowHeader header{kNone, line.size()};
    text_.append(reinterpret_cast<const char*>(&header), sizeof header).append(line);
    Slot& slot = slotOf(hash);
    if (slot.first == kNone) {
      slot = Slot{hash, row, row};
    } else {
      const std::size_t next = row;
      std::memcpy(text_.data() + slot.last + offsetof(RowHeader, next), &next, sizeof next);
      slot.last = row;
    }
  }

  // Adds the rows of `batch`, records that SpillFile::Encode made of each
  // row's hash (as its place) and line, in order.
  void addAll(std::string_view batch, BatchWork& work) {
    std::vector<SpillRecord>& records = work.records;
    records.clear();
    for (SpillRecord record; SpillFile::Decode(batch, record);) records.push_back(record);
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i + kLookAhead < records.size()) prefetch(records[i + kLookAhead].place);
      add(records[i].place, records[i].text);
    }
  }

  // Starts loading the first slot that a lookup of `hash` reads.
  void prefetch(std::uint64_t hash) const { Prefetch(&slots_[placeOf(hash)]); }
  // Starts loading the first row of that slot, once the slot is at hand.
  void prefetchRow(std::uint64_t hash) const {
    const Slot& slot = slots_[placeOf(hash)];
    if (slot.first != kNone) Prefetch(text_.data() + slot.first);
  }

  // Calls match(line) for every row of hash `hash`, in order.
  template <class Match>
  void forEachOfHash(std::uint64_t hash, Match match) const {
    for (std::size_t row = findSlot(hash).first; row != kNone;) {
      RowHeader header;
      std::memcpy(&header, text_.data() + row, sizeof header);
      match(std::string_view(text_.data() + row + sizeof header, header.length));
      row = header.next;
    }
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // What precedes each row's text: where the next row of its hash starts.
  struct RowHeader {
    std::size_t next;
    std::size_t length;
  };
  struct Slot {
    std::uint64_t hash;
    std::size_t first;  // kNone for a free slot.
    std::size_t last;
  };
  // The hash scaled to the slots, from its high bits.
  std::size_t placeOf(std::uint64_t hash) const {
    __extension__ using Wide = unsigned __int128;
    return static_cast<std::size_t>((static_cast<Wide>(hash) * slots_.size()) >> 64);
  }
  // The slot of `hash`, or the free slot where it goes.
  std::size_t findIndex(std::uint64_t hash) const {
    std::size_t at = placeOf(hash);
    while (slots_[at].first != kNone && slots_[at].hash != hash) {
      at = at + 1 == slots_.size() ? 0 : at + 1;
    }
    return at;
  }
  const Slot& findSlot(std::uint64_t hash) const { return slots_[findIndex(hash)]; }
  Slot& slotOf(std::uint64_t hash) { return slots_[findIndex(hash)]; }

  std::string text_;  // Each row's header, then its text.
  std::vector<Slot> slots_;
};

#endif  // CHAINJOIN_INDEXEDROWS_H_
