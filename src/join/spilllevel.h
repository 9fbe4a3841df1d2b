// One level of the join through temporary files: its table's rows, read
// again from the input, and what the partial rows of the level before
// become through them.
#ifndef CHAINJOIN_SPILLLEVEL_H_
#define CHAINJOIN_SPILLLEVEL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "heldrows.h"
#include "inputextents.h"
#include "keyhash.h"
#include "level.h"
#include "liverows.h"
#include "plannedinput.h"
#include "spillfile.h"
#include "spillsources.h"

// What a worker keeps between batches.
struct BatchWork {
  std::vector<SpillRecord> records;
  std::vector<std::uint64_t> hashes;
};

// What each level of a join through temporary files is joined within: the
// input and the file it is read again from, the workers and the budget of
// memory for rows, the key hash, and, once they are known, the rows that
// lead to a result row (null before).
struct SpillSetting {
  const PlannedExtents& input;
  int file;
  std::size_t workers;
  std::uint64_t budget;
  const KeyHasher& hasher;
  const LiveRows* live;
};

class SpillLevel {
 public:
  static constexpr std::uint64_t kMaxParts = 256;  // Files open at once per cut; a byte each.

  // REQUIRES: `setting`'s input, file, hasher and live rows outlive the level.
  SpillLevel(const SpillSetting& setting, std::size_t level);

  // The parts the table must be cut into: 1 when it fits half the budget,
  // else as many that each worker's part fits its share of that half, and
  // the processor's cache where the files allow. A cross product is never
  // cut, as every row meets every partial row. Throws std::bad_alloc when
  // the parts that the workers hold at once would not fit the memory left.
  std::size_t parts() const;

  // The buffer of each of the files that `parts` parts are cut into: their
  // share of the other half of the budget, within bounds.
  std::size_t partBuffer(std::size_t parts) const;

  // The hash of a row's key or a partial row's probe: 0 for all of a cross
  // product.
  std::uint64_t hashOf(std::string_view key) const {
    return links_.link.matchesAll() ? 0 : hasher_(key);
  }

  // Calls row(hash of its key, line) for every row of the table, in
  // order, read from the input file, a row too long to hold as its
  // stand-in; once the rows that lead nowhere are known, for the others
  // only.
  template <class Row>
  void forEachRow(Row row) const {
    forEachRow(0, stretches(), row);
  }

  // The stretches the table's rows are cut into where several workers
  // read them at once: at least 1.
  std::size_t stretches() const { return std::max<std::size_t>(1, extent_.marks.size()); }

  // forEachRow for the rows of stretches `first` to `end`.
  template <class Row>
  void forEachRow(std::size_t first, std::size_t end, Row row) const {
    if (first >= end) return;
    const RowMark from =
        extent_.marks.empty() ? RowMark{extent_.rowsBegin, 0} : extent_.marks[first];
    const std::uint64_t to = end < stretches() ? extent_.marks[end].offset : extent_.rowsEnd;
    const bool read = ForEachRowIn(
        file_, from.offset, to, from.row,
        [&](std::size_t index, std::string_view line) {
          if (live_ == nullptr || live_->live(level_, index)) row(hashOf(links_.key(line)), line);
        },
        &kept_);
    if (!read) InputReadFailed();
  }

  // Calls emit(place, payload, probe) for each row of `rows` that meets
  // each probe of `batch`, records that SpillFile::Encode made of the level
  // before's places and probes, in batch order and table order, with the
  // place of the record it extends. `work` holds what the calls share.
  template <class Emit>
  void joinBatch(const HeldRows& rows, std::string_view batch, BatchWork& work, Emit emit) const;

  // An empty set of rows of this level's table, to be held.
  HeldRows heldRows() const { return HeldRows(links_, hasher_); }

  // Holds the table's rows in `rows`, indexed; once the rows that lead
  // nowhere are known, the others only; with `next`, the rows held of the
  // next level, only those whose probe meets one of them.
  // REQUIRES: `rows` of this level's links and hash.
  void holdWhole(HeldRows& rows, const HeldRows* next = nullptr) const {
    rows.reset(extent_.rows, extent_.rowsEnd - extent_.rowsBegin);
    forEachRow([&](std::uint64_t hash, std::string_view line) {
      if (next == nullptr || next->meets(links_.probe(line))) rows.add(hash, line);
    });
    rows.index();
  }

  const TableExtent& extent() const { return extent_; }

 private:
  // parts() for a table whose rows take `bytes` once held.
  std::size_t planParts(std::uint64_t bytes) const;

  const TableExtent& extent_;
  LevelLinks links_;
  KeptFields kept_;  // What a row too long to hold keeps.
  std::size_t level_;
  int file_;
  std::size_t workers_;
  std::uint64_t budget_;
  const KeyHasher& hasher_;
  const LiveRows* live_;
};

template <class Emit>
void SpillLevel::joinBatch(const HeldRows& rows, std::string_view batch, BatchWork& work,
                           Emit emit) const {
  work.records.clear();
  work.hashes.clear();
  for (SpillRecord record; SpillFile::Decode(batch, record);) {
    work.records.push_back(record);
    work.hashes.push_back(hashOf(record.probe));
  }
  // A lookup's bucket is fetched 2 * kAhead records ahead, its candidates
  // kAhead records ahead.
  constexpr std::size_t kAhead = 8;
  const std::size_t count = work.records.size();
  for (std::size_t i = 0; i < std::min(count, 2 * kAhead); ++i) rows.prefetch(work.hashes[i]);
  for (std::size_t i = 0; i < std::min(count, kAhead); ++i) rows.prefetchRow(work.hashes[i]);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + 2 * kAhead < count) rows.prefetch(work.hashes[i + 2 * kAhead]);
    if (i + kAhead < count) rows.prefetchRow(work.hashes[i + kAhead]);
    const SpillRecord& record = work.records[i];
    rows.forEachMatch(record.probe, work.hashes[i],
                      [&](std::string_view payload, std::string_view probe) {
                        emit(record.place, payload, probe);
                      });
  }
}

#endif  // CHAINJOIN_SPILLLEVEL_H_
