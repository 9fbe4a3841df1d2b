// The records of a level of the join through temporary files, read back
// in result order: from the input's first table, from one file in order,
// or from one file per part put back in order by a route; where each chunk
// of the first table's rows begins among them; and their probes handed to
// the workers of the next level in batches.
#ifndef CHAINJOIN_SPILLSOURCES_H_
#define CHAINJOIN_SPILLSOURCES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "filelines.h"
#include "level.h"
#include "spillfile.h"

// Throws the error of an input that cannot be read again: exit code 1.
[[noreturn]] void InputReadFailed();

// The records of a level in result order, one at a time: each row's
// payload, its probe for the next level, and the place in the level before
// of the row it extends. The first table's rows are its payloads.
class PartialSource {
 public:
  virtual ~PartialSource() = default;
  // Sets `record`, valid until the next call, and returns true; false
  // after the last.
  virtual bool next(SpillRecord& record) = 0;
};

// A run of bytes that a SpillFile has sent.
struct Segment {
  const SpillFile* file = nullptr;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// The rows of the first table, or of a run of them, read from the input
// file; a row too long to hold as its stand-in.
class FirstTableSource : public PartialSource {
 public:
  FirstTableSource(int file, std::uint64_t begin, std::uint64_t end, const LevelLinks& links)
      : links_(links), kept_(links.keptFields()), lines_(file, begin, end, &kept_) {}
  bool next(SpillRecord& record) override {
    std::string_view line;
    if (!lines_.next(line)) {
      if (lines_.failed()) InputReadFailed();
      return false;
    }
    record.text = line;
    record.probe = links_.probe(line);
    return true;
  }

 private:
  LevelLinks links_;
  KeptFields kept_;
  FileLines lines_;
};

// Where each chunk's records begin in one part's file and how many there
// are, noted as the part's records are written in place order; the chunks
// begin at the places `starts` of the level before.
class ChunkMarks {
 public:
  ChunkMarks(const std::vector<std::uint64_t>& starts, std::uint64_t begin)
      : starts_(starts), offsets_(starts.size(), begin), counts_(starts.size()) {}
  // Notes a record of place `place` about to be written at `offset`.
  void note(std::uint64_t place, std::uint64_t offset) {
    while (place >= starts_[chunk_ + 1]) offsets_[++chunk_] = offset;
    ++counts_[chunk_];
  }
  // Notes that the part's records end at `end`.
  void finish(std::uint64_t end) {
    while (chunk_ + 1 < offsets_.size()) offsets_[++chunk_] = end;
  }
  const std::vector<std::uint64_t>& offsets() const { return offsets_; }
  const std::vector<std::uint64_t>& counts() const { return counts_; }

 private:
  const std::vector<std::uint64_t>& starts_;
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint64_t> counts_;
  std::size_t chunk_ = 0;
};

// The places at which each chunk's records begin, from how many each part
// holds of each chunk.
std::vector<std::uint64_t> ChunkStarts(const std::vector<std::vector<std::uint64_t>>& counts,
                                       std::size_t chunks);

// A reader of `segment` with a buffer of `bufferBytes`, or less where the
// segment is smaller.
SpillReader ReaderOf(const Segment& segment, std::size_t bufferBytes);

// Records kept in order in one segment.
class SegmentSource : public PartialSource {
 public:
  SegmentSource(const Segment& segment, std::size_t bufferBytes)
      : reader_(ReaderOf(segment, bufferBytes)) {}
  bool next(SpillRecord& record) override { return reader_.get(record); }

 private:
  SpillReader reader_;
};

// Records kept in parts, put back in result order by their route: for each
// place of the level before in turn, the part whose records extend that
// place, if it has any, hands them out in order.
class RoutedSource : public PartialSource {
 public:
  // The route's first byte is that of place `firstPlace`.
  RoutedSource(const std::vector<Segment>& parts, const Segment& route, std::uint64_t firstPlace,
               std::size_t bufferBytes)
      : heads_(parts.size()),
        held_(parts.size()),
        route_(ReaderOf(route, bufferBytes)),
        nextPlace_(firstPlace) {
    for (const Segment& part : parts) parts_.push_back(ReaderOf(part, bufferBytes));
    for (std::size_t p = 0; p < parts_.size(); ++p) advance(p);
  }
  bool next(SpillRecord& record) override {
    if (taken_) advance(part_);
    taken_ = false;
    for (;;) {
      if (held_[part_] && heads_[part_].place == place_) {
        record = heads_[part_];
        taken_ = true;
        return true;
      }
      unsigned char part = 0;
      if (!route_.getByte(part)) return false;
      part_ = part;
      place_ = nextPlace_++;
    }
  }

 private:
  void advance(std::size_t p) { held_[p] = parts_[p].get(heads_[p]) ? 1 : 0; }

  std::vector<SpillReader> parts_;
  std::vector<SpillRecord> heads_;  // Each part's next record,
  std::vector<char> held_;          // where there is one.
  SpillReader route_;
  std::size_t part_ = 0;                     // The part of place_.
  std::uint64_t place_ = ~std::uint64_t{0};  // The place whose records are handed out.
  std::uint64_t nextPlace_ = 0;
  bool taken_ = false;  // Whether heads_[part_] was handed out.
};

// Hands the probes of a level's records out in batches, each record
// encoded with its place and probe, numbered in order, to workers that take
// them in turn; a batch holds records of one chunk, whose records begin at
// the places `starts`, and about `batchBytes` bytes.
class PartialBatches {
 public:
  PartialBatches(std::unique_ptr<PartialSource> from, const std::vector<std::uint64_t>& starts,
                 std::size_t batchBytes)
      : from_(std::move(from)), starts_(starts), batchBytes_(batchBytes) {}

  // Sets `batch` to the next records, `job` to their number and `chunk` to
  // theirs; false when none are left. Thread-safe.
  bool take(std::string& batch, std::size_t& job, std::size_t& chunk) {
    const std::lock_guard<std::mutex> lock(mutex_);
    batch.clear();
    while (chunk_ + 2 < starts_.size() && nextPlace_ >= starts_[chunk_ + 1]) ++chunk_;
    SpillRecord record;
    while (batch.size() < batchBytes_ && nextPlace_ < starts_[chunk_ + 1] && from_->next(record)) {
      SpillFile::Encode(nextPlace_++, {}, record.probe, batch);
    }
    if (batch.empty()) return false;
    job = nextJob_++;
    chunk = chunk_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<PartialSource> from_;
  const std::vector<std::uint64_t>& starts_;
  const std::size_t batchBytes_;
  std::size_t chunk_ = 0;
  std::uint64_t nextPlace_ = 0;
  std::size_t nextJob_ = 0;
};

#endif  // CHAINJOIN_SPILLSOURCES_H_
