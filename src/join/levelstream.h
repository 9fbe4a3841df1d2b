// A level of the walk whose partial rows are not looked up but come, in
// result order, from the records of the join through temporary files: the
// walk's place in one chunk's records of that level.
#ifndef CHAINJOIN_LEVELSTREAM_H_
#define CHAINJOIN_LEVELSTREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rowreading.h"
#include "rowtext.h"
#include "spillfile.h"
#include "spillsources.h"

// The records of one level of one chunk, taken batch by batch. A record
// extends the partial row of the level before at its place; the records of
// a level are numbered by place in the order they come, from the place of
// the chunk's first.
class LevelStream {
 public:
  // The records of `source`, the first of which is at place `firstPlace`.
  LevelStream(std::unique_ptr<PartialSource> source, std::uint64_t firstPlace);

  // Fills `entries` with the next records, at most `most`: the rows of the
  // first table, which extend no partial row.
  void takeRows(std::size_t most, WorkerVector<WalkEntry>& entries);

  // Fills `batch` with the next records, at most `most`, that extend the
  // partial rows of `before`'s batch, which holds `parents`, from parent
  // batch.nextParent on, and moves batch.nextParent past the parents that
  // have none left.
  void takeRecords(const LevelStream& before, std::size_t parents, std::size_t most,
                   LevelBatch& batch);

  // Calls row(parent, payload) for each record, in order, that extends a
  // partial row of `before`'s batch, which holds `parents`; the payload
  // lasts until row returns.
  template <class Row>
  void forEachRecord(const LevelStream& before, std::size_t parents, Row row) {
    for (std::size_t parent = 0; parent < parents && held_; ++parent) {
      while (held_ && head_.place == before.batchBase_ + parent) {
        row(static_cast<std::uint32_t>(parent), head_.text);
        advance();
      }
    }
  }

 private:
  void advance();
  // Empties the batch's bytes for the next batch, whose first record is
  // the head.
  void startBatch();
  void append(std::string_view bytes);
  // Copies the head into the batch's bytes, its views set by pointTo.
  void keep(std::uint32_t parent, WorkerVector<WalkEntry>& entries);
  void pointTo(WorkerVector<WalkEntry>& entries);

  std::unique_ptr<PartialSource> source_;
  SpillRecord head_;             // The next record,
  bool held_ = false;            // where there is one,
  std::uint64_t nextPlace_;      // and its place.
  std::uint64_t batchBase_ = 0;  // The place of the batch's first record.
  std::vector<char> bytes_;      // The batch's payloads and probes,
  // where each entry's payload and probe lie in them, until the batch is
  // full.
  struct Spans {
    std::size_t payload;
    std::size_t payloadLength;
    std::size_t probe;
    std::size_t probeLength;
  };
  std::vector<Spans> spans_;
};

#endif  // CHAINJOIN_LEVELSTREAM_H_
