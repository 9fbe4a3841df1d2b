/*
 * Checks that RunOnWorkers calls its body once per worker index and rethrows a worker's exception
 * to the caller, and, on Linux, that WorkerCount follows the calling thread's affinity mask.
 */
#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

TEST(RunOnWorkers, RunsEveryWorkerAndRethrowsAFailure) {
  std::vector<std::atomic<int>> runs(4);
  RunOnWorkers(4, [&runs](std::size_t worker) { ++runs[worker]; });
  for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
  EXPECT_THROW(RunOnWorkers(3,
                            [](std::size_t worker) {
                              if (worker == 2) throw std::runtime_error("worker 2");
                            }),
               std::runtime_error);
}

#if defined(__linux__)
TEST(WorkerCount, FollowsTheProcessorsTheThreadMayUse) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(WorkerCount(), static_cast<std::size_t>(CPU_COUNT(&original)));
  // The lowest processor already in the mask is chosen, since the system may refuse one outside
  // it.
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(WorkerCount(), 1u);
  // Without this, later tests in the process would stay on one processor.
  ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
}
#endif

}  // namespace
