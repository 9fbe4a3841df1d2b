// The chained join: the result rows of a query plan.
#ifndef CHAINJOIN_JOIN_H_
#define CHAINJOIN_JOIN_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "joinwalk.h"
#include "keyindex.h"
#include "linkkey.h"
#include "parallel.h"
#include "queryplan.h"
#include "table.h"

// Produces the result rows of a plan in depth-first order: by row of the
// first query table, then of the second, and so on. Each row is the first
// table's row as its line reads, then for each later table its fields past
// the link column up to its last attribute, each after a ",".
class ChainedJoin {
 public:
  // Builds the indexes the join needs, on up to `workers` threads, which
  // then share the join. REQUIRES: CheckJoinLimits(plan) passed; the
  // plan's tables outlive the join; workers >= 1.
  explicit ChainedJoin(const JoinPlan& plan, std::size_t workers = WorkerCount());
  ~ChainedJoin();

  // Hands every result row, each followed by `lineEnd`, to `write`, in
  // order, in blocks of whole rows of about a megabyte. `write` is called
  // from one thread at a time, not always the caller's. Rethrows what
  // `write` throws. Shares the work among as many workers as the memory
  // left has room for (see WritingMemory), and as many as keep what the
  // workers beyond the first hold of every level within 64 MB, at least 1.
  void writeRows(std::string_view lineEnd, const std::function<void(std::string_view)>& write);

  // The query's tables.
  std::size_t levels() const { return levels_.size(); }

  // The memory that writeRows takes beside the indexes on `workers`
  // workers for a query of `levels` tables: their blocks of rows, what each
  // keeps of every level (JoinWalker::Memory) and the stacks of their
  // threads.
  static std::uint64_t WritingMemory(std::size_t workers, std::size_t levels);

 private:
  // Indexes every table that is looked up, several at once: a large table
  // on a share of the workers in proportion to its rows, the small ones
  // whole, each on one of the workers left.
  void buildIndexes();
  // Plans the lookups of level `level` (from 1) in its index.
  void planLookups(const JoinPlan& plan, std::size_t level);
  // The workers that write the rows of `jobs` jobs: no more than there are
  // jobs, than the levels' state of each lets share, or than the memory
  // left affords.
  std::size_t writingWorkers(std::size_t jobs) const;
  // The bytes of rows that may wait for their turn on `workers` workers.
  std::size_t waitingRoom(std::size_t workers) const;

  std::size_t workers_;
  KeyHasher hasher_;
  // The index of a table under a link, one per distinct table and number
  // of key columns.
  struct Lookup {
    LinkKey link;
    std::unique_ptr<KeyIndex> index;
  };
  using Indexes = std::map<std::pair<const Table*, std::size_t>, Lookup>;
  // A table to index, and the workers that index it.
  struct IndexJob {
    Indexes::value_type* table;
    std::size_t workers;
  };
  // Gives the first of `jobs`, largest first, as many of `workers` as their
  // share of the `rows` of all, rounded, while that is 2 or more and
  // workers are left; returns how many tables were given workers so, and
  // adds the workers given to `given`.
  static std::size_t ShareIndexWorkers(std::vector<IndexJob>& jobs, std::size_t rows,
                                       std::size_t workers, std::size_t& given);
  void buildIndex(Indexes::value_type& table, std::size_t workers);

  Indexes indexes_;
  std::vector<LevelPlan> levels_;  // One per query table.
};

#endif  // CHAINJOIN_JOIN_H_
