// The least work any program must do to give chainjoin's output for an
// input: copy INPUT to OUTPUT as chainjoin copies it, by the kernel where
// it can, then append the rest of the output's bytes, a megabyte at a
// time. With "read" instead of "copy", it reads INPUT a megabyte at a time
// and writes all of BYTES, as a bundle's floor. bench/run.py and
// bench/pastmemory.py time it beside the tools.
//
//   chainjoin-floor copy|read INPUT OUTPUT BYTES
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <vector>

#include "platform.h"

namespace {

constexpr std::size_t kBlock = 1 << 20;

// Copies `from` to `to` as chainjoin does: by the kernel, then whatever it
// left through a block; returns the bytes copied, or -1 on a failure.
std::int64_t CopyFile(int from, int to, std::vector<char>& block) {
  std::uint64_t copied = CopyInKernel(from, to, SIZE_MAX);
  if (!SeekTo(from, copied)) return -1;
  for (;;) {
    const std::ptrdiff_t got = ReadSome(from, block.data(), block.size());
    if (got < 0) return -1;
    if (got == 0) return static_cast<std::int64_t>(copied);
    if (!WriteAll(to, std::string_view(block.data(), static_cast<std::size_t>(got)))) return -1;
    copied += static_cast<std::uint64_t>(got);
  }
}

// Reads `from` to its end through `block`; false on a failure.
bool ReadFile(int from, std::vector<char>& block) {
  for (;;) {
    const std::ptrdiff_t got = ReadSome(from, block.data(), block.size());
    if (got <= 0) return got == 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool copy = argc == 5 && std::strcmp(argv[1], "copy") == 0;
  if (argc != 5 || (!copy && std::strcmp(argv[1], "read") != 0)) {
    std::cerr << "usage: chainjoin-floor copy|read INPUT OUTPUT BYTES\n";
    return 2;
  }
  const int input = OpenForReading(argv[2]);
  const int output = CreateOrEmpty(argv[3]);
  const std::uint64_t bytes = std::strtoull(argv[4], nullptr, 10);
  if (input < 0 || output < 0) {
    std::cerr << "chainjoin-floor: cannot open the files\n";
    return 1;
  }
  std::vector<char> block(kBlock);
  std::uint64_t written = 0;
  if (copy) {
    const std::int64_t copied = CopyFile(input, output, block);
    if (copied < 0) {
      std::cerr << "chainjoin-floor: the copy failed\n";
      return 1;
    }
    written = static_cast<std::uint64_t>(copied);
  } else if (!ReadFile(input, block)) {
    std::cerr << "chainjoin-floor: cannot read the input\n";
    return 1;
  }
  std::memset(block.data(), 'r', block.size());
  while (written < bytes) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, bytes - written));
    if (!WriteAll(output, std::string_view(block.data(), piece))) {
      std::cerr << "chainjoin-floor: a write failed\n";
      return 1;
    }
    written += piece;
  }
  CloseFile(output);
  CloseFile(input);
  return 0;
}
