// The run of the tool: prepare the output, read the input, evaluate the query.
#ifndef CHAINJOIN_APPLICATION_H_
#define CHAINJOIN_APPLICATION_H_

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "inputcopy.h"
#include "outputfile.h"
#include "plannedinput.h"

class ChainedJoin;
class SpillJoin;

// One run over an input file and an output file. Every failure is thrown
// as a RunError carrying its message and exit code.
class Application {
 public:
  // Reads the input file and starts copying it to the output file; a
  // regular file too large for the memory left is not read now, and a pipe
  // too large to hold is moved to a temporary file, both to be joined
  // through temporary files by `run`. Throws RunError with exit code 1 when
  // the two paths name the same file or standard output is the output file
  // (both checked before any file is touched), or when the input cannot be
  // read; exit code 5 when a pipe fits neither memory nor a temporary file.
  Application(const char* inputPath, const char* outputPath);
  ~Application();

  // Reads the query and every table and prepares the join while the copy is
  // written; once the copy is complete, appends one line end and the result
  // section to the output. Throws RunError: exit
  // code 1 when the copy fails, 2 when the output cannot be opened again
  // after it, 3 for an input the join cannot evaluate (only the line end is
  // appended then), 4 when appending fails, 5 when the temporary files fail.
  void run();

  // Closes the output file. Throws RunError (exit code 4) when bytes meant
  // for it did not reach it.
  void close();

 private:
  // Each prepares the join beside the copy and returns whether the copy
  // was made; what the input itself did wrong is left in `inputFailure`.
  // prepareHeld reads and indexes the tables held in memory, and turns to
  // the join through temporary files where their indexes do not fit.
  bool prepareHeld(std::exception_ptr& inputFailure);
  // Turns to the join through temporary files an input held in memory,
  // once its copy from memory is complete; a pipe's bytes are first moved
  // to a temporary file.
  bool prepareSpilledOnceCopied(std::exception_ptr& inputFailure);
  // Finds the tables of the input file a block at a time while copy()
  // makes the copy or tells whether it was made; then, where
  // `joinBesideCopy` says the copy cannot be starved of room by the
  // temporary files, joins the levels into them while it goes on.
  bool prepareSpilled(const std::function<bool()>& copy, bool joinBesideCopy,
                      std::exception_ptr& inputFailure);
  // Joins the levels of the input found by prepareSpilled into temporary
  // files, its failure kept for writeJoinRows to report in turn.
  void joinSpilledLevels();
  void prepareJoin();
  // Writes the result rows of the join prepared, in memory or through
  // temporary files.
  void writeJoinRows();
  // Moves a source that is not a regular file to a temporary file. Throws
  // RunError: exit code 1 when it cannot be read, 5 when the temporary file
  // cannot take it.
  void spoolInput();
  void openOutput();
  // Appends result rows to the output file, counting them for the progress
  // line.
  void writeRows(std::string_view rows);

  InputCopy input;  // The input's bytes; every view below points into them.
  OutputFile outputFile;
  const char* outputPath_;
  PlannedInput planned;
  bool spilled_ = false;  // Joined through temporary files.
  PlannedExtents spilledInput_;
  std::string resultHeader;
  std::unique_ptr<ChainedJoin> join;
  std::unique_ptr<SpillJoin> spillJoin_;
  std::exception_ptr joinFailure_;  // What joinSpilledLevels met.
};

#endif  // CHAINJOIN_APPLICATION_H_
