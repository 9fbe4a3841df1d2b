#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A worker whose job throws stops the others at their next block; nothing
// of that job or any later one is written, and the error is rethrown once
// every worker has stopped.
TEST(RunOrderedWorkers, AJobThatThrowsStopsTheOthersAndIsRethrown) {
  std::string written;
  std::atomic<std::size_t> nextJob{0};
  const auto run = [&] {
    RunOrderedWorkers(
        4, 0, [&written](std::size_t, std::string_view block) { written.append(block); },
        [&](OrderedOutput& output) {
          std::string block;
          for (std::size_t job = nextJob++; job < 1000; job = nextJob++) {
            if (job == 5) throw std::runtime_error("job 5");
            block = std::to_string(job) + ";";
            output.add(job, block);
            output.finish(job);
          }
        });
  };
  EXPECT_THROW(
      {
        try {
          run();
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "job 5");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_TRUE(std::string_view("0;1;2;3;4;").starts_with(written)) << written;
  EXPECT_LT(nextJob.load(), 1000u + 4);  // The others stopped early.
}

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

// Runs `jobs` jobs on `workers` workers, each job adding the blocks
// "j.0;" ... "j.(n-1);" for a random n, each after a random pause,
// and returns what was written, checking that each block came with its
// job's number.
std::string WriteJobsOutOfOrder(std::size_t jobs, std::size_t workers, std::size_t maxWaiting) {
  std::string written;
  OrderedOutput output(
      [&written](std::size_t job, std::string_view block) {
        EXPECT_EQ(block.substr(0, block.find('.')), std::to_string(job));
        written.append(block);
      },
      maxWaiting);
  std::atomic<std::size_t> nextJob{0};
  RunOnWorkers(workers, [&](std::size_t worker) {
    std::mt19937 random(static_cast<unsigned>(worker));
    std::string block;
    for (std::size_t job = nextJob++; job < jobs; job = nextJob++) {
      const std::size_t blocks = random() % 4;
      for (std::size_t i = 0; i < blocks; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
        block.append(std::to_string(job)).append(".").append(std::to_string(i)).append(";");
        output.add(job, block);
        EXPECT_TRUE(block.empty());
      }
      output.finish(job);
    }
  });
  output.writeRest();
  return written;
}

TEST(OrderedOutput, WritesEveryBlockInJobOrderWhateverTheWorkersDo) {
  for (const std::size_t workers : {1, 2, 4, 8}) {
    for (const std::size_t maxWaiting : {0, 16, 1 << 20}) {
      const std::string written = WriteJobsOutOfOrder(500, workers, maxWaiting);
      // Blocks of one job are consecutive and numbered from 0; jobs ascend.
      std::size_t lastJob = 0;
      std::size_t nextBlock = 0;
      std::size_t start = 0;
      for (std::size_t end = written.find(';'); end != std::string::npos;
           start = end + 1, end = written.find(';', start)) {
        const std::string piece = written.substr(start, end - start);
        const std::size_t job = std::stoul(piece.substr(0, piece.find('.')));
        const std::size_t block = std::stoul(piece.substr(piece.find('.') + 1));
        if (job != lastJob) {
          ASSERT_GT(job, lastJob) << workers << " workers, " << maxWaiting;
          lastJob = job;
          nextBlock = 0;
        }
        ASSERT_EQ(block, nextBlock++) << "job " << job << ", " << workers << " workers";
      }
      EXPECT_EQ(start, written.size());
    }
  }
}

// Adds `bytes` to job `job` as one block and finishes the job.
void AddJob(OrderedOutput& output, std::size_t job, const std::string& bytes) {
  std::string block = bytes;
  output.add(job, block);
  output.finish(job);
}

// Has another worker add "b1;" to job 1 and finish it, then stop, before
// job 0 is done.
void AddJob1OnAnotherWorker(OrderedOutput& output) {
  std::thread([&output] { AddJob(output, 1, "b1;"); }).join();
}

TEST(OrderedOutput, DueBlocksAreWrittenByTheNextWorkerToHandOverWhoeverAddedThem) {
  std::string written;
  OrderedOutput output([&](std::size_t, std::string_view block) { written.append(block); }, 5);
  AddJob1OnAnotherWorker(output);
  EXPECT_EQ(written, "");
  // Job 1's block, whose worker has stopped, falls due as job 0 finishes,
  // and goes out with it rather than at the end.
  AddJob(output, 0, "a0;");
  EXPECT_EQ(written, "a0;b1;");
  AddJob(output, 2, "a2;");
  EXPECT_EQ(written, "a0;b1;a2;");
  output.writeRest();
  EXPECT_EQ(written, "a0;b1;a2;");
}

TEST(OrderedOutput, AFailedWriteStopsTheOutputAndReachesEveryWorker) {
  std::string written;
  std::size_t writes = 0;
  OrderedOutput output(
      [&](std::size_t, std::string_view block) {
        if (++writes == 3) throw std::runtime_error("disk full");
        written.append(block);
      },
      0);
  std::atomic<std::size_t> nextJob{0};
  RunOnWorkers(4, [&](std::size_t) {
    try {
      std::string block;
      for (std::size_t job = nextJob++; job < 1000; job = nextJob++) {
        block = std::to_string(job) + ";";
        output.add(job, block);
        output.finish(job);
      }
    } catch (const OrderedOutput::Abandoned&) {
      // Another worker's write failed.
    } catch (...) {
      output.fail(std::current_exception());
    }
  });
  EXPECT_THROW(output.writeRest(), std::runtime_error);
  // Nothing after the failed block, the third, was written.
  EXPECT_EQ(written, "0;1;");
}

// A worker's array of kLinedFrom bytes or more starts on a cache line and
// owns the whole of its last one: writing up to that line's end touches no
// other block (a sanitized build reports any such write, and the heap's
// own checks catch many when the blocks are freed).
TEST(CacheLineAllocator, AWorkersArrayOwnsWholeCacheLines) {
  std::vector<WorkerVector<std::uint32_t>> arrays;
  std::vector<std::unique_ptr<char[]>> others;
  constexpr std::size_t kFirst = CacheLineAllocator<std::uint32_t>::kLinedFrom / 4;
  for (std::size_t count = kFirst; count <= kFirst + 64; ++count) {
    arrays.emplace_back(count, 7u);
    others.emplace_back(new char[count % 24 + 1]());
  }
  for (WorkerVector<std::uint32_t>& array : arrays) {
    const auto start = reinterpret_cast<std::uintptr_t>(array.data());
    ASSERT_EQ(start % kCacheLine, 0u);
    const std::size_t bytes = array.size() * sizeof(std::uint32_t);
    std::memset(array.data(), 0xFF, (bytes + kCacheLine - 1) / kCacheLine * kCacheLine);
  }
  for (const std::unique_ptr<char[]>& other : others) EXPECT_EQ(other[0], 0);
}

#if defined(__linux__)
TEST(WorkerCount, FollowsTheProcessorsTheThreadMayUse) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(WorkerCount(), static_cast<std::size_t>(CPU_COUNT(&original)));
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(WorkerCount(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
}
#endif

}  // namespace
