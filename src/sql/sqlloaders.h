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
// MergeTree table per table, and a Distributed table over the cluster under
// the table's own name.
std::string ClickHouseTables(const SqlNames& names);

// A shell script that runs ClickHouseTables' statements on every shard
// given and loads the files into the shards in turn, several at once.
std::string ClickHouseLoader(const SqlNames& names, const std::vector<DataFiles>& files);

#endif  // CHAINJOIN_SQLLOADERS_H_
