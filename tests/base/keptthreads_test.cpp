#include "keptthreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "parallel.h"

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

// The calling thread's number: the kernel's on Linux, which a new thread
// does not take over from one that ended moments before, as it may take
// over its stack and so its std::thread::id.
long long ThreadNumber() {
#if defined(__linux__)
  return static_cast<long long>(syscall(SYS_gettid));
#else
  return static_cast<long long>(std::hash<std::thread::id>()(std::this_thread::get_id()));
#endif
}

// Rounds of work one after another run on the same few threads, not on a
// new thread each: the threads seen stay as many as one round needs, give
// or take one that was not yet back when the next round began.
TEST(RunOnKeptThread, RoundsOfWorkReuseTheSameThreads) {
  std::mutex mutex;
  std::set<long long> seen;
  for (int round = 0; round < 50; ++round) {
    RunOnWorkers(4, [&](std::size_t) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.insert(ThreadNumber());
    });
  }
  // A new thread each round would make 151.
  EXPECT_LE(seen.size(), 12u);
}

// Work started from a kept thread that starts work of its own never waits
// for the busy threads: all of it runs.
TEST(RunOnKeptThread, WorkStartedFromAKeptThreadRunsWithoutWaitingForIt) {
  std::atomic<int> inner{0};
  RunOnWorkers(3, [&](std::size_t) { RunOnWorkers(3, [&](std::size_t) { ++inner; }); });
  EXPECT_EQ(inner.load(), 9);

  std::mutex mutex;
  std::condition_variable done;
  bool ran = false;
  std::thread::id ranOn;
  ASSERT_TRUE(RunOnKeptThread([&] {
    std::lock_guard<std::mutex> lock(mutex);
    ran = true;
    ranOn = std::this_thread::get_id();
    done.notify_all();
  }));
  std::unique_lock<std::mutex> lock(mutex);
  done.wait(lock, [&] { return ran; });
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

}  // namespace
