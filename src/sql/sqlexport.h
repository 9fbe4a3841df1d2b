// Export of a join plan as an SQL script for a database engine.
#ifndef CHAINJOIN_SQLEXPORT_H_
#define CHAINJOIN_SQLEXPORT_H_

#include <iosfwd>

#include "queryplan.h"

// Writes to `out` one SQL script, in the subset that SQLite, DuckDB and
// PostgreSQL all run, that loads the plan's tables and selects the plan's
// result rows, one text column per row, in the tool's order: the tables of
// CreateTable (named by NameForSql), their rows as batched INSERT
// statements, then FlatSelect. Identifiers are double-quoted and literals
// single-quoted, quotes doubled, so no name or field can end them early.
// Throws RunError with exit code 3, before anything is written, when a name
// or field holds a NUL byte, which SQL text cannot hold; with exit code 4 as
// soon as a write to `out` fails.
// REQUIRES: CheckJoinLimits(plan) passed.
void WriteSqlScript(const JoinPlan& plan, std::ostream& out);

#endif  // CHAINJOIN_SQLEXPORT_H_
