// The chained join: the result rows of a query plan.
#ifndef CHAINJOIN_JOIN_H_
#define CHAINJOIN_JOIN_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keyindex.h"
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
  // `write` throws.
  void writeRows(std::string_view lineEnd, const std::function<void(std::string_view)>& write);

 private:
  // What joining one query table takes.
  struct Stage {
    const Table* table = nullptr;
    const char* rowsEnd = nullptr;    // Where the table's row text ends.
    std::size_t rowReach = 0;         // From a row's start to its typical end.
    const KeyIndex* index = nullptr;  // Null for the first table.
    std::ptrdiff_t keyLast = -1;      // The key's last field in this table's rows.
    std::size_t payloadFirst = 0;     // Fields this level adds to a result
    std::size_t payloadLast = 0;      // row; all of the first table's row.
    bool hasPayload = false;
    // Whether the next level looks rows of this one up, and the field from
    // which their key runs to the last attribute (payloadLast + 1 when the
    // next level does not look them up).
    bool probed = false;
    std::size_t probedFrom = 0;
  };
  class Walker;

  void buildIndexes();

  std::size_t workers_;
  KeyHasher hasher_;
  std::map<std::pair<const Table*, std::ptrdiff_t>, std::unique_ptr<KeyIndex>>
      indexes_;                // One per distinct table and link column.
  std::vector<Stage> stages_;  // One per query table.
};

#endif  // CHAINJOIN_JOIN_H_
