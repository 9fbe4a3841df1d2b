// What an SQL engine cannot take of a join plan's tables.
#ifndef CHAINJOIN_SQLLIMITS_H_
#define CHAINJOIN_SQLLIMITS_H_

#include <string>
#include <vector>

#include "queryplan.h"

// Throws RunError (exit code 3) naming the first line of a query table that
// holds a NUL byte, which neither SQL text nor every engine's CSV reader can
// hold.
void RejectNul(const JoinPlan& plan);

// One note per limit of a named engine that the plan's tables break, each
// naming the line and table: rows that are not UTF-8 (DuckDB, PostgreSQL),
// more than 64 tables in the query (SQLite), tables of more than 2,000
// columns (SQLite) or 1,600 (PostgreSQL). Empty when every engine can run
// the join.
std::vector<std::string> EngineNotes(const JoinPlan& plan);

#endif  // CHAINJOIN_SQLLIMITS_H_
