// Times how fast a result's bytes reach a file from one writer or from
// several, to weigh writing the join's output from its workers
// (bench/README.md).
//
//   write FILE MB THREADS SOURCE-MB
//       writes MB megabytes to FILE, made afresh, in blocks of 1 MB, each
//       copied from the next megabyte of a source of SOURCE-MB megabytes
//       filled before the clock starts. One thread appends the blocks in
//       order with WriteAll, as the tool's output does; more threads each
//       write every THREADS-th block at its place with WriteAt;
//   map FILE MB THREADS SOURCE-MB
//       the same, the blocks copied into a shared mapping of FILE whose
//       size is set first.
//
// A source of a few megabytes stays in the cache, as a block written soon
// after a worker made it; a larger one does not, as a block that waited
// for its turn. Prints the milliseconds taken, up to FILE closed, then
// removes FILE. Linux only; exit status 1 on a usage or system error, the
// latter named on standard error.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "parallel.h"
#include "platform.h"

namespace {

constexpr std::size_t kBlock = 1 << 20;

// A source of `blocks` blocks, each of its pages written.
std::vector<char> Source(std::size_t blocks) {
  std::vector<char> source(blocks * kBlock);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('a' + i % 26);
  return source;
}

// Has `threads` workers each run put(block) for every threads-th block
// of `blocks`; false if any put returned false.
template <class Put>
bool PutBlocks(std::size_t blocks, std::size_t threads, Put put) {
  std::atomic<bool> failed{false};
  RunOnWorkers(threads, [&](std::size_t worker) {
    for (std::size_t block = worker; block < blocks; block += threads) {
      if (!put(block)) failed = true;
    }
  });
  return !failed;
}

// Writes the blocks as the mode says; false on a system error.
bool WriteBlocks(int file, bool mapped, std::size_t blocks, std::size_t threads,
                 const std::vector<char>& source) {
  const std::size_t sourceBlocks = source.size() / kBlock;
  const auto from = [&](std::size_t block) {
    return std::string_view(source.data() + block % sourceBlocks * kBlock, kBlock);
  };
  if (!mapped) {
    return PutBlocks(blocks, threads, [&](std::size_t block) {
      return threads == 1 ? WriteAll(file, from(block))
                          : WriteAt(file, from(block), std::uint64_t{block} * kBlock);
    });
  }
  const std::size_t size = blocks * kBlock;
  if (ftruncate(file, static_cast<off_t>(size)) != 0) return false;
  void* const map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
  if (map == MAP_FAILED) return false;
  char* const bytes = static_cast<char*>(map);
  PutBlocks(blocks, threads, [&](std::size_t block) {
    std::memcpy(bytes + block * kBlock, from(block).data(), kBlock);
    return true;
  });
  return munmap(map, size) == 0;
}

int Usage() {
  std::fputs("usage: chainjoin-writes write|map FILE MB THREADS SOURCE-MB\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return Usage();
  const bool mapped = std::strcmp(argv[1], "map") == 0;
  const std::size_t blocks = std::strtoul(argv[3], nullptr, 10);
  const std::size_t threads = std::strtoul(argv[4], nullptr, 10);
  const std::size_t sourceBlocks = std::strtoul(argv[5], nullptr, 10);
  if ((!mapped && std::strcmp(argv[1], "write") != 0) || blocks == 0 || threads == 0 ||
      sourceBlocks == 0) {
    return Usage();
  }
  const std::vector<char> source = Source(sourceBlocks);
  const int file = open(argv[2], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) {
    std::perror(argv[2]);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const bool written = WriteBlocks(file, mapped, blocks, threads, source);
  const bool closed = close(file) == 0;
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  unlink(argv[2]);
  if (!written || !closed) {
    std::perror(argv[2]);
    return 1;
  }
  std::printf("%s %zu MB, %zu threads, source %zu MB: %.1f ms\n", argv[1], blocks, threads,
              sourceBlocks, ms);
  return 0;
}
