// The input of an export, read from a file as often as the export needs it
// rather than held: its query planned, and the rows of its tables.
#ifndef CHAINJOIN_SQLINPUT_H_
#define CHAINJOIN_SQLINPUT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "errors.h"
#include "filelines.h"
#include "plannedinput.h"
#include "progress.h"

class SqlInput {
 public:
  // Opens the input at `path` and plans its query, holding no more of it
  // than a block and its longest line. An input that cannot be read twice
  // (a pipe, a device) is first copied into a temporary file. Throws
  // RunError: exit code 1 when the input cannot be opened or read, exit
  // code 5 when the temporary file fails, and the input errors of
  // ReadAndPlan.
  explicit SqlInput(const char* path);
  SqlInput(const SqlInput&) = delete;
  SqlInput& operator=(const SqlInput&) = delete;
  ~SqlInput();

  const JoinPlan& plan() const { return planned_.plan; }

  // The input's size in bytes.
  std::uint64_t size() const { return size_; }

  // Calls `visit(line)` for each row of `table`, one of the plan's tables,
  // in order; `line` lasts until the next call. Throws RunError (exit code
  // 1) when a read fails.
  template <class Visit>
  void forEachRow(const Table& table, Visit visit) const {
    const TableExtent& extent = extentOf(table);
    forEachLine(extent.rowsBegin, extent.rowsEnd, visit);
  }

  // Where the rows of `table`, one of the plan's tables, lie in the input.
  const TableExtent& extentOf(const Table& table) const { return planned_.extentOf(table); }

  // Calls `visit(line)` for each line of the input's bytes [begin, end), in
  // order, as forEachRow does. Safe to call from several threads at once.
  template <class Visit>
  void forEachLine(std::uint64_t begin, std::uint64_t end, Visit visit) const {
    FileLines lines(file_, begin, end);
    std::uint64_t counted = begin;  // Read up to here, for the progress line.
    for (std::string_view line; lines.next(line);) {
      visit(line);
      if (lines.offset() - counted >= kProgressStep) {
        progress::AddInputRead(lines.offset() - counted);
        counted = lines.offset();
      }
    }
    progress::AddInputRead(lines.offset() - counted);
    if (lines.failed()) throw RunError(kExitUsageOrCopy, messages::kReadFailed);
  }

 private:
  static constexpr std::uint64_t kProgressStep = 1 << 20;

  int file_ = -1;
  std::uint64_t size_ = 0;
  PlannedExtents planned_;
};

#endif  // CHAINJOIN_SQLINPUT_H_
