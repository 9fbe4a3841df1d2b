// Times how fast a process takes memory it has not touched before, by the
// page size it asks for and by who first touches a page, to weigh where
// the join's fresh memory should come from (bench/README.md).
//
//   touch MB THREADS huge|small
//       maps MB megabytes and has THREADS threads each write one byte per
//       4 KB page of its share;
//   read FILE THREADS huge|small take|plain
//       maps as much as FILE holds and has THREADS threads each read their
//       share of FILE into it with pread, each first writing to its share's
//       pages with "take", or leaving the first touch to the kernel's copy
//       inside the read with "plain".
//
// Prints the milliseconds taken. On a virtual machine that hands memory
// left idle back to its host, a run after a few idle seconds measures
// memory the host must give again; a run right after another, memory the
// last one gave back. Linux only; exit status 1 on a usage or system error,
// the latter named on standard error.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "parallel.h"
#include "platform.h"

namespace {

// Maps `size` bytes on the pages asked for; null on a failure.
char* Map(std::size_t size, bool huge) {
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  madvise(block, size, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  return static_cast<char*>(block);
}

// Runs share(begin, end) on `threads` workers over [0, size); returns the
// milliseconds taken.
template <class Share>
double TimeShares(std::size_t size, std::size_t threads, Share share) {
  const auto start = std::chrono::steady_clock::now();
  RunOnWorkers(threads, [&](std::size_t worker) {
    share(size * worker / threads, size * (worker + 1) / threads);
  });
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

int Usage() {
  std::fputs(
      "usage: chainjoin-pages touch MB THREADS huge|small\n"
      "       chainjoin-pages read FILE THREADS huge|small take|plain\n",
      stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool touch = argc == 5 && std::strcmp(argv[1], "touch") == 0;
  const bool read = argc == 6 && std::strcmp(argv[1], "read") == 0;
  if (!touch && !read) return Usage();
  const std::size_t threads = std::strtoul(argv[3], nullptr, 10);
  const bool huge = std::strcmp(argv[4], "huge") == 0;
  if (threads == 0 || (!huge && std::strcmp(argv[4], "small") != 0)) return Usage();
  const int file = read ? OpenForReading(argv[2]) : -1;
  std::uint64_t fileSize = 0;
  if (read && (file < 0 || !IsRegularFile(file, fileSize))) {
    std::perror(argv[2]);
    return 1;
  }
  const std::size_t size =
      touch ? std::strtoul(argv[2], nullptr, 10) << 20 : static_cast<std::size_t>(fileSize);
  const bool take = read && std::strcmp(argv[5], "take") == 0;
  if (size == 0 || (read && !take && std::strcmp(argv[5], "plain") != 0)) return Usage();
  char* const block = Map(size, huge);
  if (block == nullptr) return 1;
  std::atomic<bool> failed{false};
  const double ms = TimeShares(size, threads, [&](std::size_t begin, std::size_t end) {
    // As the tool's readers take and read their parts (InputCopy).
    if (touch || take) TakePages(block + begin, end - begin);
    if (read && ReadRange(file, block, begin, end) != static_cast<std::ptrdiff_t>(end - begin)) {
      failed = true;
    }
  });
  if (failed) return 1;
  std::printf("%s %zu MB, %zu threads, %s pages%s: %.1f ms\n", argv[1], size >> 20, threads,
              argv[4], read ? (take ? ", taken first" : ", taken by the read") : "", ms);
  return 0;
}
