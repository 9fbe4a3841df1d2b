#include "bundlefiles.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "datalines.h"
#include "errors.h"
#include "fields.h"
#include "parallel.h"
#include "progress.h"
#include "stagedfolder.h"

namespace {

namespace fs = std::filesystem;

// A worker hands on its lines in blocks of about this size.
constexpr std::size_t kBlockBytes = 256 << 10;
constexpr std::size_t kWaitingPerWorker = 4 << 20;
// What a worker may map, with its thread's stack, its read buffer and its
// blocks; a worker is started only with this much memory left for it.
constexpr std::uint64_t kMemoryPerWorker = 32 << 20;

[[noreturn]] void WriteFailed() { throw RunError(kExitWrite, messages::kBundleWriteFailed); }

// A new file of the bundle; close() reports whether every byte reached it.
class BundleFile {
 public:
  explicit BundleFile(const fs::path& path) : file_(std::fopen(path.string().c_str(), "wb")) {
    if (file_ == nullptr) WriteFailed();
  }
  BundleFile(const BundleFile&) = delete;
  BundleFile& operator=(const BundleFile&) = delete;
  ~BundleFile() {
    if (file_ != nullptr) std::fclose(file_);
  }

  void write(std::string_view bytes) {
    CheckInterrupts();
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) WriteFailed();
  }

  void close() {
    std::FILE* const file = std::exchange(file_, nullptr);
    if (std::fclose(file) != 0) WriteFailed();
  }

 private:
  std::FILE* file_;
};

// Rows [firstRow, endRow) of a table (0-based), bound for data file `file`.
struct DataJob {
  std::size_t firstRow;
  std::size_t endRow;
  std::size_t file;
};

// The rows of a table between two of its marks, which one worker reads:
// bytes [begin, end) of the input, from row `firstRow` on, covered by jobs
// [firstJob, endJob).
struct Stretch {
  std::uint64_t begin;
  std::uint64_t end;
  std::size_t firstRow;
  std::size_t firstJob;
  std::size_t endJob;
};

// The first row past part `part` (0-based) of `rows` rows cut into `parts`.
std::size_t PartEnd(std::size_t rows, std::size_t parts, std::size_t part) {
  return rows / parts * (part + 1) + std::min(part + 1, rows % parts);
}

// The work of writing one table's data files: its stretches, each cut
// into jobs where a part ends, and the files the jobs go to.
struct TableWork {
  std::vector<Stretch> stretches;
  std::vector<DataJob> jobs;
  DataFiles files;
};

TableWork PlanTableWork(const TableExtent& extent, std::size_t number, std::size_t parts) {
  TableWork work;
  std::size_t part = 0;
  std::size_t filePart = std::numeric_limits<std::size_t>::max();
  for (std::size_t mark = 0; mark < extent.marks.size(); ++mark) {
    const bool last = mark + 1 == extent.marks.size();
    Stretch stretch{extent.marks[mark].offset,
                    last ? extent.rowsEnd : extent.marks[mark + 1].offset, extent.marks[mark].row,
                    work.jobs.size(), 0};
    const std::size_t endRow = last ? extent.rows : extent.marks[mark + 1].row;
    for (std::size_t row = stretch.firstRow; row < endRow;) {
      while (PartEnd(extent.rows, parts, part) <= row) ++part;
      if (part != filePart) {
        filePart = part;
        std::string name = "data/" + std::to_string(number);
        if (parts > 1) name.append("-").append(std::to_string(part + 1));
        work.files.push_back(name + ".csv");
      }
      const std::size_t end = std::min(endRow, PartEnd(extent.rows, parts, part));
      work.jobs.push_back({row, end, work.files.size() - 1});
      row = end;
    }
    stretch.endJob = work.jobs.size();
    if (stretch.endJob > stretch.firstJob) work.stretches.push_back(stretch);
  }
  return work;
}

// Writes one table's data files, its stretches formatted on several
// workers at once and their lines written in order.
class TableWriter {
 public:
  TableWriter(const SqlInput& input, const Table& table, const fs::path& folder, TableWork work)
      : input_(input),
        table_(table),
        folder_(folder),
        work_(std::move(work)),
        errors_(work_.stretches.size()),
        stop_(work_.stretches.size()) {
    checks_.reserve(work_.stretches.size());
    for (const Stretch& stretch : work_.stretches) checks_.emplace_back(table, stretch.firstRow);
  }

  // Writes the files; passes the rows through `check`. Throws as
  // WriteDataFiles does.
  void run(std::size_t workers, RowCheck& check) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr unwritten;
    try {
      RunOrderedWorkers(
          workers, kWaitingPerWorker * workers,
          [this](std::size_t job, std::string_view lines) { write(job, lines); },
          [&](OrderedOutput& output) {
            std::string block;
            for (std::size_t stretch = next++; stretch < stop_.load(); stretch = next++) {
              if (!writeStretch(stretch, output, block)) return;
            }
          });
    } catch (...) {
      unwritten = std::current_exception();
    }
    // Of the stretches that failed, the first in the table's order speaks,
    // before a failure to write what was left.
    for (const std::exception_ptr& error : errors_) {
      if (error) std::rethrow_exception(error);
    }
    if (unwritten) std::rethrow_exception(unwritten);
    if (file_) file_->close();
    for (const RowCheck& stretchCheck : checks_) check.append(stretchCheck);
  }

  std::size_t stretches() const { return work_.stretches.size(); }
  const DataFiles& files() const { return work_.files; }

 private:
  // Formats the lines of stretch `index` into `block` and hands them on;
  // false when the output failed. When the stretch's rows fail, records
  // that, lets no later stretch begin, and completes the stretch's jobs.
  bool writeStretch(std::size_t index, OrderedOutput& output, std::string& block) {
    const Stretch& stretch = work_.stretches[index];
    const std::size_t last = table_.getAttributeCount() - 1;
    std::size_t job = stretch.firstJob;
    try {
      std::size_t row = stretch.firstRow;
      const std::size_t endRow = work_.jobs[stretch.endJob - 1].endRow;
      input_.forEachLine(stretch.begin, stretch.end, [&](std::string_view line) {
        if (row == endRow) return;  // The input grew since it was read.
        checks_[index].take(line);
        if (row == work_.jobs[job].endRow) {
          output.add(job, block);
          output.finish(job++);
        }
        AppendDataLine(++row, line, last, block);
        if (block.size() >= kBlockBytes) output.add(job, block);
      });
      output.add(job, block);
      progress::AddRowsWritten(row - stretch.firstRow);
    } catch (const OrderedOutput::Abandoned&) {
      return false;
    } catch (...) {
      errors_[index] = std::current_exception();
      for (std::size_t later = stop_.load(); later > index + 1;) {
        if (stop_.compare_exchange_weak(later, index + 1)) break;
      }
      block.clear();
    }
    try {
      for (; job < stretch.endJob; ++job) output.finish(job);
    } catch (const OrderedOutput::Abandoned&) {
      return false;
    }
    return true;
  }

  // Writes the lines of job `job` into its file.
  void write(std::size_t job, std::string_view lines) {
    const std::size_t file = work_.jobs[job].file;
    if (file != openFile_) {
      if (file_) file_->close();
      file_.emplace(folder_ / work_.files[file]);
      openFile_ = file;
    }
    file_->write(lines);
  }

  const SqlInput& input_;
  const Table& table_;
  const fs::path& folder_;
  const TableWork work_;
  std::vector<RowCheck> checks_;            // One per stretch.
  std::vector<std::exception_ptr> errors_;  // One per stretch.
  std::atomic<std::size_t> stop_;           // No stretch from here on begins.
  std::optional<BundleFile> file_;          // Used by one writer at a time.
  std::size_t openFile_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace

void WriteWholeFile(const fs::path& path, std::string_view text) {
  BundleFile file(path);
  file.write(text);
  file.close();
}

std::vector<DataFiles> WriteDataFiles(const SqlInput& input, const SqlNames& names,
                                      const fs::path& folder, std::size_t parts,
                                      std::vector<RowCheck>& checks) {
  const std::size_t workers = AffordableWorkers(kMemoryPerWorker);
  std::vector<DataFiles> files;
  for (std::size_t t = 0; t < names.tables.size(); ++t) {
    const SqlTable& sql = names.tables[t];
    TableWriter writer(input, *sql.table, folder,
                       PlanTableWork(input.extentOf(*sql.table), sql.number, parts));
    writer.run(std::max<std::size_t>(1, std::min(workers, writer.stretches())), checks[t]);
    files.push_back(writer.files());
  }
  return files;
}
