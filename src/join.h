// The chained join: query parsing, join plan, result header and rows.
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
#include "table.h"

// The tables of a query in query order, and for each adjacent pair the link
// column: the index, in the right table, of the first attribute named like
// the left table's last attribute, or -1 when there is none.
struct JoinPlan {
  std::vector<const Table*> tables;
  std::vector<std::ptrdiff_t> linkColumns;
};

// The plan of the query on `queryLine` over `tables`: each name finds the
// first table of that name. Throws RunError (exit code 3) naming the line
// and table when the query cannot be evaluated (see ParseQueryTableNames
// and CheckJoinLimits, and a name that no table bears).
// REQUIRES: `tables` outlives the plan.
JoinPlan PlanQuery(std::string_view queryLine, const std::vector<Table>& tables);

// Appends to `names` the table names of a query line: the text between its
// first "(" and the last ")" after it, cut at ",". Names keep their blanks;
// the word before "(" and the text after ")" are ignored.
//   'result(R,S)' gives "R", "S";  'x(R, S) y' gives "R", " S";
//   'result(R)' gives "R";  'R,S)' gives "R", "S".
// Throws RunError (exit code 3) when the ")" is missing or no name is given.
void ParseQueryTableNames(std::string_view queryLine, std::vector<std::string_view>& names);

// The link column of the pair (left, right); -1 when `left` has no
// attribute or `right` none of its last attribute's name.
std::ptrdiff_t LinkColumn(const Table& left, const Table& right);

// Throws RunError (exit code 3) naming the input line when the plan cannot
// be evaluated: a query table without attributes, a pair sharing more
// columns than its left table has, or a row of a query table with fewer
// fields than its table has attributes.
void CheckJoinLimits(const JoinPlan& plan);

// 'result(' then one "name type" entry per result column, ", " between
// them, then ')'. REQUIRES: CheckJoinLimits(plan) passed.
std::string ResultHeader(const JoinPlan& plan);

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
