// Running work on the processor's cores.
#ifndef CHAINJOIN_PARALLEL_H_
#define CHAINJOIN_PARALLEL_H_

#include <cstddef>
#include <functional>

// The number of workers worth starting: the processors this process may
// run on, at least 1.
std::size_t WorkerCount();

// Calls task(worker) for every worker from 0 to workers - 1, worker 0 on
// the calling thread and each other on a thread of its own, and returns
// once all have returned. When tasks throw, the first exception caught is
// rethrown after all have ended.
void RunOnWorkers(std::size_t workers, const std::function<void(std::size_t)>& task);

#endif  // CHAINJOIN_PARALLEL_H_
