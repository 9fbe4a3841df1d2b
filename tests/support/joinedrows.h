// The rows of a chained join in memory, as the join writes them.
#ifndef CHAINJOIN_TESTS_JOINEDROWS_H_
#define CHAINJOIN_TESTS_JOINEDROWS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "join.h"
#include "linereader.h"
#include "queryplan.h"

// What the join of `plan` on `workers` workers writes, each row ended with
// `lineEnd`.
inline std::string JoinedText(const JoinPlan& plan, std::size_t workers, std::string_view lineEnd) {
  std::string out;
  ChainedJoin join(plan, workers);
  join.writeRows(lineEnd, [&out](std::string_view rows) { out.append(rows); });
  return out;
}

// The result rows of `plan` joined on `workers` workers, one a line.
inline std::vector<std::string> RunJoin(const JoinPlan& plan, std::size_t workers = 2) {
  const std::string out = JoinedText(plan, workers, "\n");
  std::vector<std::string> rows;
  LineReader reader(out);
  std::string_view line;
  while (reader.next(line)) rows.emplace_back(line);
  return rows;
}

#endif  // CHAINJOIN_TESTS_JOINEDROWS_H_
