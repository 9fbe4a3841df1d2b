// Running work on the processor's cores.
#ifndef CHAINJOIN_PARALLEL_H_
#define CHAINJOIN_PARALLEL_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform.h"

// A standard allocator whose blocks of kLinedFrom bytes or more start on
// a cache line and fill their last one, so that no such block shares a
// line with another: for what one worker writes and reads many times over.
// Where another worker's block shares a line with it, each write makes the
// other processor load the line again from the writer's, and workers that
// allocate from the same heap come to share lines whatever thread
// allocated first. A smaller block is as the heap gives it: the many small
// arrays of a long chain would otherwise take several times their size.
template <class T>
struct CacheLineAllocator {
  static constexpr std::size_t kLinedFrom = std::size_t{4} * kCacheLine;

  using value_type = T;
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    if (count > (SIZE_MAX - kCacheLine) / sizeof(T)) throw std::bad_alloc();
    if (!Lined(count)) return static_cast<T*>(::operator new(count * sizeof(T)));
    return static_cast<T*>(::operator new (Lines(count), std::align_val_t{kCacheLine}));
  }
  void deallocate(T* block, std::size_t count) noexcept {
    if (!Lined(count)) return ::operator delete(block);
    ::operator delete (block, std::align_val_t{kCacheLine});
  }
  template <class U>
  bool operator==(const CacheLineAllocator<U>&) const noexcept {
    return true;
  }

  // The most a block of `count` elements takes of the heap: its bytes, or
  // its lines and a line more that its alignment may leave unused, and the
  // heap's own words.
  static constexpr std::size_t Footprint(std::size_t count) {
    const std::size_t words = 2 * sizeof(std::size_t);
    return Lined(count) ? Lines(count) + kCacheLine + words : count * sizeof(T) + words;
  }

 private:
  static constexpr bool Lined(std::size_t count) { return count * sizeof(T) >= kLinedFrom; }
  static constexpr std::size_t Lines(std::size_t count) {
    return (count * sizeof(T) + kCacheLine - 1) / kCacheLine * kCacheLine;
  }
};

// A worker's own array and text, on lines of their own.
template <class T>
using WorkerVector = std::vector<T, CacheLineAllocator<T>>;
using WorkerString = std::basic_string<char, std::char_traits<char>, CacheLineAllocator<char>>;

// The number of workers worth starting: the processors this process may
// run on, at least 1.
std::size_t WorkerCount();

// The workers worth starting when each needs `memoryEach` bytes: as many as
// the memory left affords, at most WorkerCount(), at least 1.
std::size_t AffordableWorkers(std::uint64_t memoryEach);

// Calls task(worker) for every worker from 0 to workers - 1, worker 0 on
// the calling thread and each other on a thread of its own (a kept one,
// RunOnKeptThread), and returns once all have returned: whatever the tasks
// wrote is seen by the caller afterwards. When tasks throw, the first
// exception caught is rethrown after all have ended.
void RunOnWorkers(std::size_t workers, const std::function<void(std::size_t)>& task);

// Reads bytes 0 to `size` in `parts` parts of about the same size at once,
// each part by readPart(begin, end) on a worker of its own, which returns
// the bytes it read or -1 when a read failed. Returns the bytes read up to
// the first part that came short, where the source ended, or -1 when a
// part up to that one failed.
std::ptrdiff_t ReadInParts(std::size_t size, std::size_t parts,
                           const std::function<std::ptrdiff_t(std::size_t, std::size_t)>& readPart);

// Hands the bytes of numbered jobs, which several workers produce at once,
// to one writer in job order: all of job 0's blocks, in the order they were
// added, then job 1's, and so on, each with the number of its job. A worker
// whose job is not yet due goes on working: its blocks wait here, up to
// `maxWaiting` bytes in all, beyond which it waits for them to be written.
// Blocks that are due are written by the first worker to come by while no
// other writes: one adding a block, finishing a job or waiting for room.
// Thread-safe; `write` is called from one thread at a time, not always the
// same one.
//
// Every job from 0 on must be taken by some worker and finished (or the
// output failed), a worker must finish a job before taking a later one, and
// once every worker has stopped, writeRest must be called. Blocks change
// hands under one mutex, whose unlock by the worker that adds a block and
// lock by the one that writes it order the block's bytes between them.
class OrderedOutput {
 public:
  // Thrown to a worker once another one has failed.
  struct Abandoned {};

  using Write = std::function<void(std::size_t job, std::string_view block)>;

  OrderedOutput(Write write, std::size_t maxWaiting);
  OrderedOutput(const OrderedOutput&) = delete;
  OrderedOutput& operator=(const OrderedOutput&) = delete;

  // Adds `block` to the bytes of job `job` and leaves `block` empty; its
  // room may be one that an earlier block had. Writes what is due if no
  // other worker is writing. Rethrows what `write` throws; throws Abandoned
  // after a failure.
  void add(std::size_t job, std::string& block);

  // Marks job `job` complete and writes what is then due, as add does.
  void finish(std::size_t job);

  // Records the first failure and wakes every waiting worker.
  void fail(std::exception_ptr error);

  // Once every worker has stopped: writes the blocks still waiting, in
  // order, and rethrows the first failure, if any.
  void writeRest();

 private:
  struct Block {
    std::string bytes;
    std::thread::id owner;  // Whose room it is, to be given back after.
  };
  struct Job {
    std::deque<Block> blocks;  // Added and not yet written.
    bool finished = false;
  };

  // Writes the blocks that are due, unless another worker is at it.
  // REQUIRES: `lock` holds mutex_.
  void writeDue(std::unique_lock<std::mutex>& lock);
  // Whether a block is due; a finished job without blocks counts as one.
  bool blockDue() const;
  // Takes the next block that is due, or returns false when none is.
  bool takeDue(Block& block);
  // Wakes every waiting worker to what has changed. REQUIRES: mutex_ held.
  void announceRoom();
  // Waits in `add` for block `job` until the output changes, for at most
  // kLongestWait.
  void waitForChange(std::unique_lock<std::mutex>& lock, std::size_t job);
  // Whether a worker waits in `add` with a block of the job now due, which
  // may then go on: the waiting are woken as a job falls due only then.
  bool dueJobWaits() const;

  const Write write_;
  const std::size_t maxWaiting_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, Job> jobs_;  // The jobs with blocks or finished.
  std::size_t nextJob_ = 0;          // The job whose blocks are due.
  std::size_t waitingBytes_ = 0;
  std::size_t freedUnannounced_ = 0;  // Bytes written since the waiting were woken.
  bool writing_ = false;
  // Written blocks' rooms, by the thread that filled them, for its reuse.
  std::map<std::thread::id, std::vector<std::string>> spare_;
  std::vector<std::size_t> waitingJobs_;  // Those of the workers waiting in `add`.
  std::exception_ptr error_;
};

// Calls work(output) on each of `workers` workers at once, each handing the
// blocks of the jobs it takes to `output`, which passes them to `write` in
// job order, holding at most `maxWaiting` bytes of jobs not yet due (see
// OrderedOutput for what each worker must do). Once a worker throws, the
// others stop at their next hand-over. Returns when every block is
// written, and rethrows the first failure, if any.
void RunOrderedWorkers(std::size_t workers, std::size_t maxWaiting, OrderedOutput::Write write,
                       const std::function<void(OrderedOutput&)>& work);

#endif  // CHAINJOIN_PARALLEL_H_
