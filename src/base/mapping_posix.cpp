// A file's bytes read through a mapping on POSIX systems, guarded against
// the file shrinking while they are read.
//
// Reading a mapped page past a file's end raises SIGBUS. The handler below
// maps zero-filled pages from the faulting page to the mapping's end and
// notes the cut, so the reading thread goes on with zeros and the run finds
// out through MappedFileWasCut before it writes what it read. A bus error
// anywhere else ends the process as it would without the handler.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform.h"

namespace {

// The one guarded mapping: its first and past-the-end bytes, or null.
std::atomic<char*> guardedBegin{nullptr};
std::atomic<char*> guardedEnd{nullptr};
std::atomic<bool> guardedCut{false};
std::atomic<bool> guardInstalled{false};
std::size_t pageBytes = 4096;

void OnBusError(int signal, siginfo_t* info, void*) {
  char* const at = static_cast<char*>(info->si_addr);
  char* const begin = guardedBegin.load();
  char* const end = guardedEnd.load();
  if (begin != nullptr && at >= begin && at < end) {
    guardedCut.store(true);
    char* const page = begin + static_cast<std::size_t>(at - begin) / pageBytes * pageBytes;
    void* const zeros = mmap(page, static_cast<std::size_t>(end - page), PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) return;  // The read runs again, on zeros.
  }
  // Not the guarded mapping: the fault recurs and ends the process.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signal, &standard, nullptr);
}

bool InstallGuard() {
  if (guardInstalled.load()) return true;
  pageBytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  struct sigaction guard {};
  guard.sa_sigaction = OnBusError;
  guard.sa_flags = SA_SIGINFO;
  sigemptyset(&guard.sa_mask);
  if (sigaction(SIGBUS, &guard, nullptr) != 0) return false;
  guardInstalled.store(true);
  return true;
}

}  // namespace

const char* MapForReading(int file, std::uint64_t size) {
  if (size == 0 || size >= SIZE_MAX || guardedBegin.load() != nullptr || !InstallGuard()) {
    return nullptr;
  }
  const auto bytes = static_cast<std::size_t>(size);
  void* const mapped = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, file, 0);
  if (mapped == MAP_FAILED) return nullptr;
  madvise(mapped, bytes, MADV_WILLNEED);
  char* const begin = static_cast<char*>(mapped);
  guardedCut.store(false);
  guardedEnd.store(begin + bytes);
  guardedBegin.store(begin);
  return begin;
}

void Unmap(const char* bytes, std::uint64_t size) {
  if (bytes == nullptr) return;
  guardedBegin.store(nullptr);
  guardedEnd.store(nullptr);
  munmap(const_cast<char*>(bytes), static_cast<std::size_t>(size));
}

bool MappedFileWasCut() { return guardedCut.load(); }
