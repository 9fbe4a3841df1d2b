// Export of a join plan as an SQL script for a database engine.
#ifndef CHAINJOIN_SQLEXPORT_H_
#define CHAINJOIN_SQLEXPORT_H_

#include <iosfwd>

#include "sqlinput.h"

// Writes to `out` one SQL script, in the subset that SQLite, DuckDB and
// PostgreSQL all run, that loads the tables of `input`'s query and selects
// its result rows, one text column per row, in the tool's order: the tables
// of CreateTable (named by NameForSql), their rows as batched INSERT
// statements, then FlatSelect. Identifiers are double-quoted and literals
// single-quoted, quotes doubled, so no name or field can end them early.
// Throws RunError with exit code 4 as soon as a write to `out` fails, and
// as SqlInput's reads do.
// REQUIRES: CheckRows(input) passed, so that no name or field holds a NUL
// byte, which SQL text cannot hold.
void WriteSqlScript(const SqlInput& input, std::ostream& out);

#endif  // CHAINJOIN_SQLEXPORT_H_
