// The least work any program must do to give chainjoin's output for an
// input: copy INPUT to OUTPUT as chainjoin copies it (InputCopy, by the
// kernel where it can), then append the rest of the output's BYTES a
// megabyte at a time, as chainjoin appends (OutputFile). With "read"
// instead of "copy", it reads INPUT a megabyte at a time and writes all of
// BYTES, as a bundle's floor. bench/run.py and bench/pastmemory.py time it
// beside the tools.
//
//   chainjoin-floor copy|read INPUT OUTPUT BYTES
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <vector>

#include "errors.h"
#include "inputcopy.h"
#include "outputfile.h"
#include "platform.h"

namespace {

constexpr std::size_t kBlock = 1 << 20;

// Copies `input` to `output` as chainjoin does; returns the bytes copied,
// or -1 on a failure.
std::int64_t Copy(const char* input, const char* output) {
  InputCopy copy;
  if (!copy.open(input, output) || !copy.sourceIsFile() || !copy.copyUnheld()) return -1;
  return static_cast<std::int64_t>(copy.sourceSize());
}

// Reads `input` to its end a block at a time and empties `output`; false
// on a failure.
bool ReadAndEmpty(const char* input, const char* output, std::vector<char>& block) {
  const int from = OpenForReading(input);
  const int to = CreateOrEmpty(output);
  bool read = from >= 0 && to >= 0;
  for (std::ptrdiff_t got = 1; read && got > 0;) {
    got = ReadSome(from, block.data(), block.size());
    read = got >= 0;
  }
  if (from >= 0) CloseFile(from);
  if (to >= 0) CloseFile(to);
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  const bool copy = argc == 5 && std::strcmp(argv[1], "copy") == 0;
  if (argc != 5 || (!copy && std::strcmp(argv[1], "read") != 0)) {
    std::cerr << "usage: chainjoin-floor copy|read INPUT OUTPUT BYTES\n";
    return 2;
  }
  const std::uint64_t bytes = std::strtoull(argv[4], nullptr, 10);
  std::vector<char> block(kBlock, 'r');
  std::uint64_t written = 0;
  if (copy) {
    const std::int64_t copied = Copy(argv[2], argv[3]);
    if (copied < 0) {
      std::cerr << "chainjoin-floor: the copy failed\n";
      return 1;
    }
    written = static_cast<std::uint64_t>(copied);
  } else if (!ReadAndEmpty(argv[2], argv[3], block)) {
    std::cerr << "chainjoin-floor: cannot read the input or empty the output\n";
    return 1;
  }
  std::memset(block.data(), 'r', block.size());
  try {
    OutputFile output;
    if (!output.open(argv[3])) throw RunError(kExitOpen, "cannot open the output");
    for (; written < bytes; written += kBlock) {
      output.write(
          std::string_view(block.data(), std::min<std::uint64_t>(kBlock, bytes - written)));
    }
    output.close();
  } catch (const RunError& error) {
    std::cerr << "chainjoin-floor: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
