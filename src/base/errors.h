// The failures that end a run, their messages and exit codes.
#ifndef CHAINJOIN_ERRORS_H_
#define CHAINJOIN_ERRORS_H_

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

// Exit codes of the tool.
enum ExitCode : int {
  kExitOk = 0,
  kExitUsageOrCopy = 1,  // wrong parameters, same file twice, failed copy
  kExitOpen = 2,         // a file could not be opened after the copy
  kExitBadInput = 3,     // the input breaks a limit of the join
  kExitWrite = 4,        // appending to the output file or "Done." failed
  kExitOutOfMemory = 5,  // neither memory nor temporary space holds the input
};

// A failure that ends the run: the one-line message for standard error and
// the exit code. Thrown where the failure is found, caught only in main.
class RunError : public std::runtime_error {
 public:
  RunError(int exitCode, std::string_view message)
      : std::runtime_error(std::string(message)), exitCode_(exitCode) {}
  int exitCode() const { return exitCode_; }

 private:
  int exitCode_;
};

// An interrupt that was held back while the run undid its work; thrown
// where it is noticed, so that the objects on the way out can undo theirs.
struct Interrupted {
  int signal;
};

// Writes `message` and a line end to standard error; returns `exitCode`.
int Fail(int exitCode, std::string_view message);

// Runs `body` and returns kExitOk, or, when it throws a RunError or runs
// out of memory, reports that through Fail and returns its exit code. When
// it throws Interrupted, ends the process by that interrupt.
int RunReportingFailure(const std::function<void()>& body);

// The messages of the failures and notes, spelled as existing scripts
// expect them.
namespace messages {

inline constexpr std::string_view kUsage = "You must give 2 parameters.";
inline constexpr std::string_view kCopyFailed = "Error while copiing input file.";
inline constexpr std::string_view kOpenFailed =
    "File doesn't exsist or you have no permission to create the output file.";
inline constexpr std::string_view kSameFile = "Input and output must be different files.";
inline constexpr std::string_view kStdoutIsOutput =
    "Standard output and the output file must be different files.";
inline constexpr std::string_view kStderrIsOutput =
    "Standard error and the output file must be different files.";
inline constexpr std::string_view kStdoutFailed = "Error while writing standard output.";
inline constexpr std::string_view kWriteFailed = "Error while writing the output file.";
inline constexpr std::string_view kOutOfMemory = "Not enough memory to hold this input.";
inline constexpr std::string_view kTemporaryFailed =
    "Error while writing temporary files: give TMPDIR a folder with more room.";
inline constexpr std::string_view kDone = "Done.";
inline constexpr std::string_view kSqlUsage = "You must give 1 parameter.";
inline constexpr std::string_view kReadFailed = "Error while reading input file.";
inline constexpr std::string_view kBundleUsage =
    "Give --bundle FOLDER INPUT, or --bundle FOLDER --parts N INPUT with N from 1 to 1000.";
inline constexpr std::string_view kBundleFolderInUse = "The bundle folder must be new or empty.";
inline constexpr std::string_view kBundleWriteFailed = "Error while writing the bundle.";

// Builders for the input errors (exit code 3). Each names the input line
// and the table or name involved.

std::string QueryWithoutClosingParen();
std::string QueryNamesNoTable();
std::string UnknownTable(std::string_view name);
std::string TableWithoutAttributes(std::size_t line, std::string_view table);
std::string OverlapTooWide(std::size_t line, std::string_view left, std::size_t leftAttributes,
                           std::string_view right, std::size_t overlap);
std::string RowTooShort(std::size_t line, std::string_view table, std::size_t attributes,
                        std::size_t fields);
std::string TooManyRows(std::size_t line, std::string_view table);
std::string NulInSql(std::size_t line, std::string_view table);

// Notes of chainjoin-sql on what an engine cannot hold; they end no run.
std::string NotUtf8(std::size_t line, std::string_view table);
// With `nestedLimit`, the engine takes fewer tables in the nested form.
std::string TooManyTables(std::size_t tables, std::string_view engine, std::size_t limit,
                          std::size_t nestedLimit = 0);
std::string TooManyColumns(std::size_t line, std::string_view table, std::size_t columns,
                           std::string_view engine, std::size_t limit);
std::string RowsTooLong(std::size_t bytes, std::string_view engine, std::size_t limit);

}  // namespace messages

#endif  // CHAINJOIN_ERRORS_H_
