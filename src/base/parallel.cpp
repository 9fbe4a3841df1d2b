#include "parallel.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "keptthreads.h"
#include "platform.h"

namespace {

constexpr std::size_t kSpareBlocks = 2;  // Rooms kept for each worker.
// The share of the waiting room a writer frees before it wakes the workers
// waiting for room, and how long a worker waits before it looks again all
// the same.
constexpr std::size_t kRoomAnnounced = 8;
constexpr std::chrono::milliseconds kLongestWait{10};

// Runs `job` on a kept thread; false, running nothing, when neither a
// thread nor the memory to hand the job over can be had.
template <class Job>
bool TryOnKeptThread(Job job) {
  try {
    return RunOnKeptThread(std::function<void()>(std::move(job)));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

std::size_t WorkerCount() { return ProcessorsAvailable(); }

std::size_t AffordableWorkers(std::uint64_t memoryEach) {
  const std::uint64_t affordable = std::max<std::uint64_t>(1, MemoryLeft() / memoryEach);
  return static_cast<std::size_t>(std::min<std::uint64_t>(WorkerCount(), affordable));
}

void RunOnWorkers(std::size_t workers, const std::function<void(std::size_t)>& task) {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
  std::exception_ptr first;
  auto guarded = [&](std::size_t worker) {
    try {
      task(worker);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!first) first = std::current_exception();
    }
  };
  for (std::size_t worker = 1; worker < workers; ++worker) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++running;
    }
    const bool started = TryOnKeptThread([&, worker] {
      guarded(worker);
      // Told under the lock, so that the caller cannot end, and take the
      // lock and the condition with it, before the telling is done.
      std::lock_guard<std::mutex> lock(mutex);
      if (--running == 0) ended.notify_all();
    });
    if (!started) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        --running;
      }
      guarded(worker);  // No thread to be had: do its share here.
    }
  }
  guarded(0);
  std::unique_lock<std::mutex> lock(mutex);
  ended.wait(lock, [&running] { return running == 0; });
  if (first) std::rethrow_exception(first);
}

std::ptrdiff_t ReadInParts(
    std::size_t size, std::size_t parts,
    const std::function<std::ptrdiff_t(std::size_t, std::size_t)>& readPart) {
  parts = std::max<std::size_t>(1, parts);
  const std::size_t partSize = (size + parts - 1) / parts;
  const auto endOf = [&](std::size_t part) { return std::min(size, (part + 1) * partSize); };
  std::vector<std::ptrdiff_t> got(parts);
  RunOnWorkers(parts, [&](std::size_t part) {
    const std::size_t begin = std::min(size, part * partSize);
    got[part] = readPart(begin, endOf(part));
  });
  std::ptrdiff_t read = 0;
  for (std::size_t part = 0; part < parts; ++part) {
    if (got[part] < 0) return -1;
    read += got[part];
    if (static_cast<std::size_t>(read) < endOf(part)) break;
  }
  return read;
}

OrderedOutput::OrderedOutput(Write write, std::size_t maxWaiting)
    : write_(std::move(write)), maxWaiting_(maxWaiting) {}

void OrderedOutput::add(std::size_t job, std::string& block) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The job that is due may always go on when no one else writes, as its
  // blocks are then written at once; any other waits for room, writing the
  // blocks that fall due meanwhile.
  for (;;) {
    if (error_) throw Abandoned();
    if (waitingBytes_ + block.size() <= maxWaiting_ || (job == nextJob_ && !writing_)) break;
    if (!writing_ && blockDue()) {
      writeDue(lock);
    } else {
      waitForChange(lock, job);
    }
  }
  if (block.empty()) return;
  waitingBytes_ += block.size();
  const std::thread::id owner = std::this_thread::get_id();
  jobs_[job].blocks.push_back(Block{std::move(block), owner});
  block.clear();
  // Written at once, the block's own room comes back for the next.
  writeDue(lock);
  std::vector<std::string>& spare = spare_[owner];
  if (!spare.empty()) {
    block = std::move(spare.back());
    spare.pop_back();
  }
}

void OrderedOutput::finish(std::size_t job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (error_) throw Abandoned();
  jobs_[job].finished = true;
  writeDue(lock);
}

void OrderedOutput::fail(std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!error_) error_ = std::move(error);
  changed_.notify_all();
}

void OrderedOutput::writeRest() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!error_) writeDue(lock);
  if (error_) std::rethrow_exception(error_);
}

void OrderedOutput::writeDue(std::unique_lock<std::mutex>& lock) {
  if (writing_) return;  // The worker writing will find these blocks too.
  writing_ = true;
  Block block;
  try {
    while (!error_ && takeDue(block)) {
      const std::size_t job = nextJob_;
      lock.unlock();
      write_(job, block.bytes);
      lock.lock();
      waitingBytes_ -= block.bytes.size();
      freedUnannounced_ += block.bytes.size();
      block.bytes.clear();
      std::vector<std::string>& spare = spare_[block.owner];
      if (spare.size() < kSpareBlocks) spare.push_back(std::move(block.bytes));
      // Waking every waiting worker for each block costs the writer more
      // than the writing once many wait: room is announced a share of the
      // waiting room at a time; the next job falling due always is.
      if (freedUnannounced_ >= maxWaiting_ / kRoomAnnounced) announceRoom();
    }
  } catch (...) {
    // Nothing after the failed block may be written.
    if (!lock.owns_lock()) lock.lock();
    if (!error_) error_ = std::current_exception();
    writing_ = false;
    changed_.notify_all();
    throw;
  }
  writing_ = false;
  // Nothing is due now; those waiting are woken to the room freed.
  if (freedUnannounced_ > 0) announceRoom();
}

void OrderedOutput::announceRoom() {
  freedUnannounced_ = 0;
  changed_.notify_all();
}

void OrderedOutput::waitForChange(std::unique_lock<std::mutex>& lock, std::size_t job) {
  waitingJobs_.push_back(job);
  changed_.wait_for(lock, kLongestWait);
  // A job is its one worker's, so it waits once at most.
  waitingJobs_.erase(std::find(waitingJobs_.begin(), waitingJobs_.end(), job));
}

bool OrderedOutput::dueJobWaits() const {
  return std::find(waitingJobs_.begin(), waitingJobs_.end(), nextJob_) != waitingJobs_.end();
}

bool OrderedOutput::blockDue() const {
  const auto job = jobs_.find(nextJob_);
  return job != jobs_.end() && (!job->second.blocks.empty() || job->second.finished);
}

bool OrderedOutput::takeDue(Block& block) {
  for (auto job = jobs_.find(nextJob_); job != jobs_.end(); job = jobs_.find(nextJob_)) {
    if (!job->second.blocks.empty()) {
      block = std::move(job->second.blocks.front());
      job->second.blocks.pop_front();
      return true;
    }
    if (!job->second.finished) return false;
    jobs_.erase(job);
    ++nextJob_;
    // Waking every waiting worker as each job fell due cost the writing
    // more than the writing itself once many waited: the others are woken
    // as room is freed and blocks fall due (writeDue), or by their patience.
    if (dueJobWaits()) changed_.notify_all();
  }
  return false;
}

void RunOrderedWorkers(std::size_t workers, std::size_t maxWaiting, OrderedOutput::Write write,
                       const std::function<void(OrderedOutput&)>& work) {
  OrderedOutput output(std::move(write), maxWaiting);
  RunOnWorkers(workers, [&](std::size_t) {
    try {
      work(output);
    } catch (const OrderedOutput::Abandoned&) {
      // Another worker failed; its error is reported.
    } catch (...) {
      output.fail(std::current_exception());
    }
  });
  output.writeRest();
}
