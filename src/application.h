// The run of the tool: prepare the output, read the input, evaluate the query.
#ifndef CHAINJOIN_APPLICATION_H_
#define CHAINJOIN_APPLICATION_H_

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "largealloc.h"
#include "outputfile.h"
#include "table.h"

// One run over an input file and an output file. Every failure is thrown
// as a RunError carrying its message and exit code.
class Application {
 public:
  // Copies the input file to the output file, opens both and appends one
  // line end to the output. Throws RunError: exit code 1 when the two paths
  // name the same file (checked before any file is touched) or the copy
  // fails; 2 when a file cannot be opened after the copy; 4 when the line
  // end cannot be written.
  Application(const char* inputPath, const char* outputPath);

  // Reads the query and every table, then appends the result section.
  // Throws RunError: exit code 3 for an input the join cannot evaluate
  // (nothing is appended then), 4 when writing fails.
  void run();

  // Closes both files. Throws RunError (exit code 4) when bytes meant for
  // the output file did not reach it.
  void close();

 private:
  void getInput();
  void readInputText();
  // Index in `tables` of the first table named `name`, or -1.
  std::ptrdiff_t getTable(std::string_view name) const;
  void result(std::string_view query, OutputFile& out);

  std::ifstream inputFile;
  OutputFile outputFile;
  // The whole input; every view below points into it.
  std::vector<char, LargeAllocator<char>> inputText;
  std::string_view queryLine;
  std::vector<std::string_view> queryTableNames;
  std::vector<Table> tables;
  std::vector<std::ptrdiff_t> linkColumns;
};

#endif  // CHAINJOIN_APPLICATION_H_
