#include "platform.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>
#endif

namespace {

#if defined(__GLIBC__)
// The address space this process maps, in kilobytes.
long MappedKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string word; status >> word;) {
    if (word == "VmSize:") {
      long kilobytes = 0;
      status >> kilobytes;
      return kilobytes;
    }
  }
  return -1;
}

// In a child process under a 4 GB address-space limit: 16 threads that each
// allocate, all alive at once. Exits 0 when they grew the address space by
// less than 32 MB each (a stack is 8 MB; an arena of their own would be 64).
[[noreturn]] void AllocateOnSixteenThreadsUnderALimit() {
  const rlimit limit{rlim_t{4} << 30, rlim_t{4} << 30};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
  TuneAllocator();
  constexpr int kThreads = 16;
  const long before = MappedKilobytes();
  std::latch allocated(kThreads);
  std::latch release(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Written through a volatile pointer, so that the block is not
      // optimised away.
      char* volatile block = static_cast<char*>(std::malloc(1024));
      block[0] = 1;
      allocated.count_down();
      release.wait();
      std::free(block);
    });
  }
  allocated.wait();
  const long grown = MappedKilobytes() - before;
  release.count_down();
  for (std::thread& thread : threads) thread.join();
  _exit(grown < kThreads * 32 * 1024 ? 0 : 1);
}

// In a child process without an address-space limit: 20 rounds that each
// take eight 1 MB blocks, touch every page and free them. Exits 0 when
// the rounds after the first took few pages afresh, 3 when the process
// runs under an address-space limit.
[[noreturn]] void TakeAndFreeBlocksRoundAfterRound() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) _exit(3);
  TuneAllocator();
  constexpr std::size_t kBlock = 1 << 20;
  constexpr std::size_t kPage = 4096;
  constexpr int kBlocks = 8;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (int round = 0; round < 20; ++round) {
    char* blocks[kBlocks];
    for (char*& block : blocks) {
      block = static_cast<char*>(std::malloc(kBlock));
      if (block == nullptr) _exit(2);
      char* volatile touched = block;
      for (std::size_t at = 0; at < kBlock; at += kPage) touched[at] = 1;
    }
    for (char* block : blocks) std::free(block);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // One round's blocks fault in 2,048 pages.
  const long faults = after.ru_minflt - before.ru_minflt;
  _exit(faults < 2 * kBlocks * static_cast<long>(kBlock / kPage) ? 0 : 1);
}

// In a child process under an address-space limit: frees a block of 1 MB,
// then takes another and frees it while a small block taken after it stays.
// Exits 0 when the second block no longer counts against the limit once
// freed, 1 when it still does.
[[noreturn]] void FreeABlockInsideTheHeapUnderALimit() {
  const rlimit limit{rlim_t{4} << 30, rlim_t{4} << 30};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
  TuneAllocator();
  constexpr std::size_t kBlock = 1 << 20;
  // glibc, left to itself, takes blocks of a size it has freed from its
  // heap from then on.
  char* volatile freed = static_cast<char*>(std::malloc(kBlock));
  if (freed == nullptr) _exit(2);
  freed[0] = 1;
  std::free(freed);
  const long before = MappedKilobytes();
  char* volatile block = static_cast<char*>(std::malloc(kBlock));
  char* volatile after = static_cast<char*>(std::malloc(64));
  if (block == nullptr || after == nullptr) _exit(2);
  block[0] = 1;
  std::free(block);
  const long kept = MappedKilobytes() - before;
  std::free(after);
  _exit(kept < static_cast<long>(kBlock / 1024 / 2) ? 0 : 1);
}

// Runs `body` in a child process; its exit status, or -1 if it did not exit.
int ExitStatusInChild(void (*body)()) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) body();
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
#endif

// The workers' blocks of rows are freed and taken again all run long.
TEST(TuneAllocator, FreedBlocksAreTakenAgainWithoutFreshPages) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "the setting is glibc's";
#else
#if defined(CHAINJOIN_SANITIZED)
  GTEST_SKIP() << "a sanitized build allocates with its own allocator";
#endif
  const int status = ExitStatusInChild(TakeAndFreeBlocksRoundAfterRound);
  if (status == 3) GTEST_SKIP() << "the tests run under an address-space limit";
  EXPECT_EQ(status, 0) << "1: freed blocks were given back and faulted in again";
#endif
}

// The C library would give each allocating thread an arena of its own,
// 64 MB of address space apiece: 8 workers would fill a 512 MB limit.
TEST(TuneAllocator, ThreadsShareOneArenaUnderAnAddressSpaceLimit) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "only glibc gives each thread an arena of its own";
#else
#if defined(CHAINJOIN_SANITIZED) || defined(CHAINJOIN_EMULATED)
  GTEST_SKIP() << "sanitizers and emulators cannot run within an address-space limit";
#endif
  EXPECT_EQ(ExitStatusInChild(AllocateOnSixteenThreadsUnderALimit), 0)
      << "1: the threads took an arena each";
#endif
}

// What a run takes under an address-space limit is what it holds, whatever
// order its blocks came and went in.
TEST(TuneAllocator, AFreedBlockCountsNoMoreUnderAnAddressSpaceLimit) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "the setting is glibc's";
#else
#if defined(CHAINJOIN_SANITIZED) || defined(CHAINJOIN_EMULATED)
  GTEST_SKIP() << "sanitizers and emulators cannot run within an address-space limit";
#endif
  EXPECT_EQ(ExitStatusInChild(FreeABlockInsideTheHeapUnderALimit), 0)
      << "1: the freed block still counted against the limit";
#endif
}

#if defined(__GLIBC__)
// Threads on the program's own stacks: each uses half of its stack, and
// once they are joined their stacks no longer count against an
// address-space limit, where the C library would keep the stacks it maps
// itself for threads to come (8 MB each).
TEST(Thread, AJoinedThreadsStackIsGivenBack) {
#if defined(CHAINJOIN_SANITIZED) || defined(CHAINJOIN_EMULATED)
  GTEST_SKIP() << "sanitizers and emulators map memory of their own for each thread";
#endif
  std::atomic<int> ran{0};
  const auto useHalfTheStack = [&ran] {
    volatile char used[Thread::kStack / 2];
    for (std::size_t at = 0; at < sizeof used; at += 4096) used[at] = 1;
    ran += used[0];
  };
  const long before = MappedKilobytes();
  for (int round = 0; round < 4; ++round) {
    std::vector<Thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back(useHalfTheStack);
    for (Thread& thread : threads) thread.join();
  }
  EXPECT_EQ(ran, 32);
  EXPECT_LT(MappedKilobytes() - before, 1024) << "kilobytes still mapped";
}
#endif

#if defined(__linux__)
// Room set aside for a copy leaves the file as it stood, so that a copy cut
// short leaves its bytes so far and nothing after them, and the room is
// the disk's from then on.
TEST(ReserveRoom, SetsTheRoomAsideWithoutChangingTheFile) {
  const int file = OpenTemporaryFile();
  ASSERT_GE(file, 0);
  ASSERT_TRUE(WriteAll(file, "head"));
  constexpr std::uint64_t kBytes = 4 << 20;
  if (!ReserveRoom(file, kBytes)) {
    CloseFile(file);
    GTEST_SKIP() << "the file system sets no room aside";
  }
  struct stat reserved {};
  ASSERT_EQ(fstat(file, &reserved), 0);
  EXPECT_EQ(reserved.st_size, 4);
  EXPECT_GE(static_cast<std::uint64_t>(reserved.st_blocks) * 512, kBytes);
  ASSERT_TRUE(WriteAll(file, std::string(kBytes - 4, 'x')));
  struct stat written {};
  ASSERT_EQ(fstat(file, &written), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(written.st_size), kBytes);
  EXPECT_TRUE(ReserveRoom(file, 0));
  CloseFile(file);
}
#endif

}  // namespace
