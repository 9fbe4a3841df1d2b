// The files of a bundle that load its tables into each engine.
#ifndef CHAINJOIN_SQLLOADERS_H_
#define CHAINJOIN_SQLLOADERS_H_

#include <string>
#include <vector>

#include "sqlnames.h"
#include "sqlquery.h"

// The data files of one table, as paths relative to the bundle's folder.
using DataFiles = std::vector<std::string>;

// In each of these, files[t] are the data files of names.tables[t], and
// every path is read from the bundle's folder.

// The CREATE TABLE statements of every table, in `schema`'s form.
std::string Schema(const SqlNames& names, SqlSchema schema);

// A script for the sqlite3 shell: the tables, then .import of every file;
// stops at the first error.
std::string SqliteLoader(const SqlNames& names, const std::vector<DataFiles>& files);

// DuckDB statements: the tables, then read_csv of every table's files with
// explicit columns and nothing guessed, and room for the data line of a
// row of `longestRow` bytes.
std::string DuckDbLoader(const SqlNames& names, const std::vector<DataFiles>& files,
                         std::size_t longestRow);

// A psql script: the client encoding (UTF8 when `rowsAreUtf8`, else a
// check that the database is SQL_ASCII and that encoding), the tables with
// byte-ordered text columns, \copy of every file, then ANALYZE.
std::string PostgreSqlLoader(const SqlNames& names, const std::vector<DataFiles>& files,
                             bool rowsAreUtf8);

// Statements for every shard of the ClickHouse cluster "chainjoin": a
// MergeTree table for the shard's share of the first query table's rows,
// under the table's own name a Distributed table over the shares (or, when
// later query tables look rows up in it too, a view of its whole rows), a
// MergeTree table holding all the rows of each table that rows are looked
// up in, under its own name as a view; with `withChain` also the views of the
// shard's part of the join (ChainViews) and the Distributed table
// "chainjoin_result" that gathers every shard's part.
std::string ClickHouseTables(const JoinPlan& plan, const SqlNames& names, bool withChain);

// The query, for any shard, that gives the join's result rows in order from
// "chainjoin_result", printed as they are.
std::string ClickHouseQuery(const JoinPlan& plan);

// A shell script that runs ClickHouseTables' statements on every shard
// given, then loads the first table's files into the shards in turn and
// every looked-up table's files into every shard, several at once.
std::string ClickHouseLoader(const SqlNames& names, const std::vector<DataFiles>& files);

#endif  // CHAINJOIN_SQLLOADERS_H_
