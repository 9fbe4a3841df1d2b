#include "platform.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
  FitAllocatorToAddressLimit();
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
#endif

// The C library would give each allocating thread an arena of its own,
// 64 MB of address space apiece: 8 workers would fill a 512 MB limit.
TEST(FitAllocatorToAddressLimit, ThreadsShareOneArenaUnderAnAddressSpaceLimit) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "only glibc gives each thread an arena of its own";
#elif defined(CHAINJOIN_SANITIZED)
  GTEST_SKIP() << "a sanitized build cannot run within an address-space limit";
#else
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) AllocateOnSixteenThreadsUnderALimit();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the threads took an arena each";
#endif
}

}  // namespace
