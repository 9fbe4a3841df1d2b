// The files of a bundle: the data files of its tables, written on several
// workers, and whole text files.
#ifndef CHAINJOIN_BUNDLEFILES_H_
#define CHAINJOIN_BUNDLEFILES_H_

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "sqlinput.h"
#include "sqllimits.h"
#include "sqlloaders.h"
#include "sqlnames.h"

// Writes `text` into a new file at `path`. Throws RunError (exit code 4)
// when it cannot be written whole; Interrupted when an interrupt came.
void WriteWholeFile(const std::filesystem::path& path, std::string_view text);

// Writes the rows of each of `names.tables` into data/N.csv under
// `folder`, N the table's number, or into `parts` files data/N-P.csv of
// consecutive rows, P = 1 ... parts, leaving out empty ones; returns each
// table's files, relative to `folder`, and passes each table's rows
// through its check, `checks[t]` for `names.tables[t]`. Each line: the row
// number, every attribute field, then the fields past the attributes with
// their leading ",", all in '"' (doubled inside); LF line ends. Throws
// RunError: exit code 3 at the first row, in table order, that holds a NUL
// byte; exit code 4 when a file cannot be written; exit code 1 when the
// input cannot be read; Interrupted when an interrupt came. REQUIRES:
// `checks` are fresh checks of `names.tables`; 1 <= parts.
std::vector<DataFiles> WriteDataFiles(const SqlInput& input, const SqlNames& names,
                                      const std::filesystem::path& folder, std::size_t parts,
                                      std::vector<RowCheck>& checks);

#endif  // CHAINJOIN_BUNDLEFILES_H_
