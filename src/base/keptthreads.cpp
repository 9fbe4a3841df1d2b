#include "keptthreads.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "platform.h"

namespace {

// A kept thread, and the job it is given, if any.
struct KeptThread {
  std::mutex mutex;
  std::condition_variable given;
  std::function<void()> job;
  Thread thread;
};

// Every thread kept, and those idle. Never destroyed: its threads wait for
// work until the process ends.
class Keeper {
 public:
  bool run(std::function<void()> job) {
    KeptThread* kept = takeIdle();
    if (kept == nullptr) kept = start();
    if (kept == nullptr) return false;
    {
      std::lock_guard<std::mutex> lock(kept->mutex);
      kept->job = std::move(job);
    }
    kept->given.notify_one();
    return true;
  }

 private:
  KeptThread* takeIdle() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.empty()) return nullptr;
    KeptThread* const kept = idle_.back();
    idle_.pop_back();
    return kept;
  }

  // A new kept thread, waiting for its first job; null when no thread can
  // be had. Room for it among the idle is set aside first, so that it can
  // always go back there.
  KeptThread* start() {
    KeptThread* raw = nullptr;
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      idle_.reserve(all_.size() + 1);
      all_.push_back(std::make_unique<KeptThread>());
      raw = all_.back().get();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    try {
      raw->thread = Thread([this, raw] { serve(*raw); });
    } catch (const std::exception&) {
      std::lock_guard<std::mutex> lock(mutex_);
      all_.pop_back();
      return nullptr;
    }
    return raw;
  }

  void serve(KeptThread& kept) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(kept.mutex);
        kept.given.wait(lock, [&kept] { return static_cast<bool>(kept.job); });
        job = std::move(kept.job);
        kept.job = nullptr;
      }
      job();
      job = nullptr;  // What the job holds goes before the thread is idle.
      std::lock_guard<std::mutex> lock(mutex_);
      idle_.push_back(&kept);
    }
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<KeptThread>> all_;
  std::vector<KeptThread*> idle_;
};

}  // namespace

bool RunOnKeptThread(std::function<void()> job) {
  static Keeper* const keeper = new Keeper;
  return keeper->run(std::move(job));
}
