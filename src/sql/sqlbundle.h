// Export of a join plan as a folder that database engines bulk-load.
#ifndef CHAINJOIN_SQLBUNDLE_H_
#define CHAINJOIN_SQLBUNDLE_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "sqlinput.h"

// The most data files a table may be split into.
inline constexpr std::size_t kMaxBundleParts = 1000;

// Writes the bundle of `input`'s query into `folder`, which is created
// when missing and must be empty, whole or not at all (see StagedFolder):
//   data/N.csv         the rows of distinct query table N (N = 1, 2, ... in
//                      order of first use), or data/N-P.csv for P = 1 ... parts,
//                      consecutive rows each; empty parts are left out. Each
//                      line: the row number, every attribute field, then the
//                      fields past the attributes with their leading ",", all
//                      quoted with '"' (doubled inside), so that every byte
//                      passes; LF line ends.
//   schema.sql         CREATE TABLE for each table (see CreateTable).
//   query.sql          the SELECT of the result rows (FlatSelect).
//   query-duckdb.sql   query.sql's SELECT in DuckDB's COPY, which writes
//                      the rows as they are to rows.txt.
//   query-nested.sql   the same rows, one JOIN per SELECT (NestedSelect).
//   query-clickhouse.sql  the result rows from every ClickHouse shard's part
//                      of the join, merged in order, in the raw tab format
//                      (ClickHouseQuery). query-nested.sql only for
//                      queries of at most 1,000 tables, this one for at
//                      most kClickHouseMaxTables.
//   load-sqlite.sql, load-duckdb.sql, load-postgresql.sql: each creates the
//                      tables and loads the data files with that engine's
//                      CSV reader, set to keep every byte or fail.
//   load-clickhouse.sql  the tables of one ClickHouse shard and, with the
//                      query, the view of its part of the join
//                      (ClickHouseTables);
//   load-clickhouse.sh   runs it on every shard and loads the data files:
//                      the first table's into the shards in turn, every
//                      other table's into every shard.
// Every file is read from the bundle's folder. Returns the EngineNotes of
// the tables. Throws RunError, leaving `folder` as it was: exit code 1 when
// `folder` holds anything; exit code 3 when a table holds a NUL byte; exit
// code 4 when a file cannot be written; and as SqlInput's reads do. Throws
// Interrupted when an interrupt comes before the bundle is complete.
// REQUIRES: 1 <= parts <= kMaxBundleParts.
std::vector<std::string> WriteSqlBundle(const SqlInput& input, const std::filesystem::path& folder,
                                        std::size_t parts);

#endif  // CHAINJOIN_SQLBUNDLE_H_
