// What the join through temporary files keeps from one level to the next:
// where each level's records lie, and the few files that hold them all.
#ifndef CHAINJOIN_SPILLSTORE_H_
#define CHAINJOIN_SPILLSTORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "spillfile.h"

namespace spill {

inline constexpr std::size_t kOutputBlock = 1 << 20;       // Bytes of rows handed out at once.
inline constexpr std::size_t kWaitingPerWorker = 4 << 20;  // Bytes of rows waiting for their turn.
inline constexpr std::size_t kFileBuffer = 128 << 10;      // Buffer of a temporary file in use.

}  // namespace spill

// Where a level's records lie: in one file, in order; or in one file per
// part, each part's records ordered by place, with a route of one byte per
// place of the level before that names the part holding that place's
// records.
//
// The first table's rows are taken in chunks, so that the result rows can
// be put together a chunk at a time; `starts[c]` is the place of the
// level's first record that descends from chunk c, and `offsets[p][c]`
// where in part p's file the records of chunk c begin. Both have an entry
// more than there are chunks: the level's records and the parts' ends.
struct LevelRecords {
  std::vector<const SpillFile*> files;  // Each part's.
  const SpillFile* routes = nullptr;    // Where there are several parts,
  std::uint64_t routeBegin = 0;         // from this byte on.
  std::vector<std::uint64_t> starts;
  std::vector<std::vector<std::uint64_t>> offsets;
};

// The files that hold every level's records until the result rows are put
// together: one each worker writes parts' records to, one for records
// written in order, and one for routes. Few files, whatever the levels.
struct SpillStore {
  explicit SpillStore(std::size_t workers)
      : ordered(spill::kFileBuffer), routes(spill::kFileBuffer) {
    for (std::size_t w = 0; w < workers; ++w) {
      byWorker.push_back(std::make_unique<SpillFile>(spill::kFileBuffer));
    }
  }
  std::vector<std::unique_ptr<SpillFile>> byWorker;
  SpillFile ordered;
  SpillFile routes;
};

#endif  // CHAINJOIN_SPILLSTORE_H_
