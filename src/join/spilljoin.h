// The chained join of an input larger than the memory the process may use.
//
// The join goes level by level. A level's joined rows are records, in
// result order, of what each row adds to the result (its payload), the
// probe that the next level looks up, and the place in the level before of
// the row it extends. A level whose table fits in memory is read whole and
// indexed, and the probes of the level before pass through it. A larger
// table is cut by key hash into parts that each fit; the probes are cut
// the same way, each tagged with its place, and a route records each
// place's part; each part joins its share into records ordered by place,
// and the route reads them back in result order. Every pass reads and
// writes files in order. The result rows are then put together by the
// walk of the join in memory (joinwalk.h), which takes every level's
// records in order as its partial rows and looks up the last levels'
// tables, held, where they fit (heldlevels.h): those write no records.
#ifndef CHAINJOIN_SPILLJOIN_H_
#define CHAINJOIN_SPILLJOIN_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "keyhash.h"
#include "plannedinput.h"

struct BatchWork;
class ChunkMarks;
class HeldLevels;
class HeldRows;
struct LevelRecords;
class LevelStream;
class LiveRows;
class OrderedOutput;
class PartialBatches;
class PartialSource;
class SpillFile;
struct SpillStore;
class SpillLevel;
struct TableExtent;
struct SpillSetting;

class SpillJoin {
 public:
  // Joins the rows of `input`, planned by ScanAndPlan from the regular file
  // `file`, on `workers` threads, holding at most about `budget` bytes of
  // rows at once beyond a few megabytes of buffers.
  // REQUIRES: `input` and `file` outlive the join.
  SpillJoin(const PlannedExtents& input, int file, std::uint64_t budget, std::size_t workers);
  ~SpillJoin();

  // Joins every level into temporary files, handing nothing out: what
  // writeRows then puts together. It reads the input file and writes only
  // temporary files, so it may run before the output is open. Throws as
  // writeRows does.
  void joinLevels();

  // Hands every result row, each followed by `lineEnd`, to `write`, in the
  // order of ChainedJoin, in blocks of whole rows, after joinLevels() if it
  // has not run. Throws RunError: exit code 5 when the temporary files
  // fail, 1 when the input cannot be read again; rethrows what `write`
  // throws.
  void writeRows(std::string_view lineEnd, const std::function<void(std::string_view)>& write);

 private:
  struct Chunks;
  // Hands out the records of a level that descend from chunks `first` to
  // `end` of the first table, in result order, each call anew; `sources`
  // are read at once.
  using SourceMaker = std::function<std::unique_ptr<PartialSource>(
      std::size_t first, std::size_t end, std::size_t sources)>;
  // Thrown to the workers of a level once it has written more records than
  // recordLimit_, while the rows that lead nowhere are not yet known.
  struct TooManyRecords {};

  // Joins the records of the level before, handed out by `from`, whose
  // chunks begin at the places `starts`, with level `level`'s rows into
  // that level's records, kept in `store`. A level whose records pass the
  // limit is joined again with the rows that lead to a result row alone.
  LevelRecords joinLevel(std::size_t level, const SourceMaker& from,
                         const std::vector<std::uint64_t>& starts, SpillStore& store);
  // Finds the rows that lead to a result row, into live_.
  void findLiveRows();
  // Counts a record that a worker wrote, reporting to records_ every so
  // often; throws TooManyRecords once the level is over its limit.
  void countRecords(std::uint64_t& unreported);
  // joinLevel for a table that is held whole, and for one cut into
  // `parts` parts.
  LevelRecords joinWhole(const SpillLevel& step, std::unique_ptr<PartialSource> from,
                         const std::vector<std::uint64_t>& starts, SpillStore& store);
  struct ChunkTally;
  // One worker's share of joinWhole: the batches it takes from `batches`
  // joined with `rows`, their records handed to `output` in batch order and
  // counted in `tally`.
  void joinBatches(const SpillLevel& step, const HeldRows& rows, PartialBatches& batches,
                   OrderedOutput& output, ChunkTally& tally);
  struct Parts;
  struct PartSize {
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
  };
  // Cuts level `step`'s table and the records of `from`, whose chunks begin
  // at the places `starts`, alike into `count` parts by key hash, noting
  // each record's part in store.routes; on every worker, each cutting a run
  // of chunks and a stretch of the table into files of its own.
  Parts cutIntoParts(const SpillLevel& step, std::size_t count, const SourceMaker& from,
                     const std::vector<std::uint64_t>& starts, SpillStore& store);
  // One cutter's share of cutIntoParts: the records of `from`, whose first
  // is at place `place`, into `probes` by their probes' hash, each one's
  // part written to `routes` at routeBegin plus its place.
  static void cutProbes(const SpillLevel& step, std::unique_ptr<PartialSource> from,
                        std::uint64_t place, std::vector<std::unique_ptr<SpillFile>>& probes,
                        const SpillFile& routes, std::uint64_t routeBegin);
  LevelRecords joinInParts(const SpillLevel& step, std::size_t parts, const SourceMaker& from,
                           const std::vector<std::uint64_t>& starts, SpillStore& store);
  // Joins part `p` of `cut` into `output`, the part's table held in `rows`
  // and its probes passed through them; notes where each chunk's records
  // begin in `output`, chunks beginning at the places `starts`.
  ChunkMarks joinPart(const SpillLevel& step, Parts& cut, std::size_t p,
                      const std::vector<std::uint64_t>& starts, HeldRows& rows, BatchWork& work,
                      SpillFile& output, std::uint64_t& unreported);
  // The records of `rows` that descend from chunks `first` to `end` of the
  // first table, in result order, read through buffers of `bufferBytes`;
  // `starts` are the places of the level before at which chunks begin.
  static std::unique_ptr<PartialSource> SourceOf(const LevelRecords& rows,
                                                 const std::vector<std::uint64_t>& starts,
                                                 std::size_t first, std::size_t end,
                                                 std::size_t bufferBytes);
  // What the level being joined is joined within: the budget as it now
  // stands, and the live rows once they are known.
  SpillSetting setting() const;
  // The buffer of each of `readers` files of records read back at once: a
  // quarter of the budget as it stands, shared among them, from 4 KB to
  // 128 KB each.
  std::size_t readBuffer(std::size_t readers) const;
  // Joins every level after the first, in turn, into records kept in
  // `store`, but the last ones where holdLevels() holds them.
  std::vector<LevelRecords> joinEachLevel(const Chunks& chunks, SpillStore& store);
  // Holds levels `first` on in held_, for the walk to look up; false
  // where they do not fit after all.
  bool holdLevels(std::size_t first);
  // Where the first table's rows are cut into the chunks that the result
  // rows are put together by, and where each chunk begins in the input.
  Chunks cutIntoChunks() const;
  // The first table `first` cut into `count` chunks.
  Chunks chunksOf(const TableExtent& first, std::size_t count) const;
  // Puts the result rows together from the first table's rows and every
  // level's records, walking a chunk at a time on every worker.
  void writeResults(const Chunks& chunks, const std::vector<LevelRecords>& levels,
                    const std::function<void(std::string_view)>& write);
  // What the walk of chunk `chunk` takes its partial rows from: the first
  // table's rows, then each level's records, read through buffers of
  // `bufferBytes`.
  std::vector<LevelStream> streamsOf(const Chunks& chunks, const std::vector<LevelRecords>& levels,
                                     std::size_t chunk, std::size_t bufferBytes) const;

  const PlannedExtents& input_;
  int file_;
  std::size_t workers_;
  std::uint64_t budget_;  // For rows, after the workers' own needs.
  KeyHasher hasher_;
  std::string_view lineEnd_;
  std::unique_ptr<LiveRows> live_;  // Once the rows that lead nowhere are known.
  std::uint64_t recordLimit_ = 0;
  std::atomic<std::uint64_t> records_{0};  // Of the level being joined.
  std::atomic<bool> overLimit_{false};
  // What joinLevels() leaves for writeRows: null before it has run.
  std::unique_ptr<Chunks> chunks_;
  std::unique_ptr<SpillStore> store_;
  std::vector<LevelRecords> levels_;
  std::unique_ptr<HeldLevels> held_;  // The last levels, once joinLevels() has run.
};

// How a join within `memory` bytes is run: on as many workers as the
// memory affords beside their threads' own needs (at least 1, at most
// `processors`), with the rest as the budget for rows.
struct SpillShare {
  std::size_t workers;
  std::uint64_t budget;
};
SpillShare ShareSpillMemory(std::uint64_t memory, std::size_t processors);

#endif  // CHAINJOIN_SPILLJOIN_H_
