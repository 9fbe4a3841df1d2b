/*
 * Counts the processors this process may run on, and runs a task once per worker number, returning
 * only when every call has ended.
 */
#include "parallel.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

std::size_t WorkerCount() {
#if defined(__linux__)
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<std::size_t>(count);
  }
#endif
  const unsigned threads = std::thread::hardware_concurrency();
  return threads == 0 ? 1 : threads;
}

void RunOnWorkers(std::size_t workers, const std::function<void(std::size_t)>& task) {
  std::mutex mutex;
  std::exception_ptr first;
  auto guarded = [&](std::size_t worker) {
    try {
      task(worker);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!first) first = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  // The calling thread is worker 0, so 4 workers start 3 threads, and 0 workers still run task(0).
  threads.reserve(workers > 0 ? workers - 1 : 0);
  for (std::size_t worker = 1; worker < workers; ++worker) {
    try {
      threads.emplace_back(guarded, worker);
    } catch (const std::system_error&) {
      guarded(worker);  // No thread to be had: do its share here.
    }
  }
  guarded(0);
  // Join before rethrowing: the threads use this frame's locals, and destroying a joinable thread
  // would terminate the process.
  for (std::thread& thread : threads) thread.join();
  if (first) std::rethrow_exception(first);
}
