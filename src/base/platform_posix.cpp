// The platform unit on POSIX systems, with Linux's huge pages, processor
// affinity and kernel copies where they exist.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

#if defined(__linux__)
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Both AllocateLarge and FreeLarge compare a block's size with this bound, 4 MiB, to tell a mapped
// block from a heap one; nothing in the block itself records which it is.
constexpr std::size_t kMappedFrom = 2 * kHugePage;  // Smaller blocks come from the heap.

// The mask works because kHugePage is a power of two: 5 MiB becomes 6 MiB, and 6 MiB stays as it
// is.
std::size_t RoundUp(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// Maps a block that starts on a huge-page boundary and asks for huge pages.
void* MapHugePages(std::size_t bytes) {
  // Rounding up and the extra huge page together add less than two huge pages, so past this check
  // neither sum can wrap round to a short mapping.
  if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  // Map one huge page more than needed and trim both ends.
  const std::size_t length = RoundUp(bytes);
  void* raw =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  char* const start = static_cast<char*>(raw);
  // mmap aligns only to ordinary pages. If the mapping starts 0.5 MiB past a boundary, the head to
  // trim is 1.5 MiB and the tail 0.5 MiB; if it starts on one, the whole spare huge page goes from
  // the tail.
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(start) % kHugePage;
  const std::size_t head = misalignment == 0 ? 0 : kHugePage - misalignment;
  char* const block = start + head;
  if (head > 0) munmap(start, head);
  if (kHugePage - head > 0) munmap(block + length, kHugePage - head);
  // Only advice, so its result is ignored: if the kernel declines, the block works just as well on
  // ordinary pages.
  madvise(block, length, MADV_HUGEPAGE);
  return block;
}
#endif

}  // namespace

void* AllocateLarge(std::size_t bytes) {
#if defined(__linux__)
  if (bytes >= kMappedFrom) return MapHugePages(bytes);
#endif
  return ::operator new(bytes == 0 ? 1 : bytes);
}

void FreeLarge(void* block, std::size_t bytes) {
  if (block == nullptr) return;
#if defined(__linux__)
  if (bytes >= kMappedFrom) {
    // MapHugePages left exactly the rounded length mapped, so the same rounding of the same
    // `bytes` releases it whole.
    munmap(block, RoundUp(bytes));
    return;
  }
#else
  (void)bytes;
#endif
  ::operator delete(block);
}

int OpenForReading(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

int CreateOrEmpty(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

bool CloseFile(int file) { return close(file) == 0; }

bool IsRegularFile(int file, std::uint64_t& size) {
  struct stat status;
  if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  size = static_cast<std::uint64_t>(status.st_size);
  return true;
}

// Only a read interrupted by a signal is repeated; a short count goes to the caller as it is.
std::ptrdiff_t ReadSome(int file, char* bytes, std::size_t size) {
  for (;;) {
    const ssize_t count = read(file, bytes, size);
    if (count >= 0 || errno != EINTR) return count;
  }
}

// pread may return less than asked before the file's end, so the loop goes on until `size` bytes
// or a count of 0. An error part way gives -1, even when earlier rounds had read something.
std::ptrdiff_t ReadAt(int file, char* bytes, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = pread(file, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return -1;
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  return static_cast<std::ptrdiff_t>(done);
}

// `bytes` stands for byte 0 of the file, not for `begin`: for [100, 250), 150 bytes land at bytes
// + 100. REQUIRES: begin <= end, as the unsigned difference would wrap.
std::ptrdiff_t ReadRange(int file, char* bytes, std::uint64_t begin, std::uint64_t end) {
  return ReadAt(file, bytes + begin, end - begin, begin);
}

bool SeekTo(int file, std::uint64_t offset) {
  return lseek(file, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool WriteAll(int file, std::string_view bytes) {
  while (!bytes.empty()) {
    // Some systems refuse a single write of more than INT_MAX bytes, so each call asks for 1 GiB
    // at most; 2.5 GiB takes at least three calls.
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), std::size_t{1} << 30);
    const ssize_t count = write(file, bytes.data(), chunk);
    if (count < 0 && errno == EINTR) continue;
    // A count of 0 is a failure too, or the loop could spin without progress.
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

bool WriteAt(int file, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), std::size_t{1} << 30);
    const ssize_t count = pwrite(file, bytes.data(), chunk, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(count));
    // pwrite leaves the file's position alone, so the offset is moved on by hand after a partial
    // write.
    offset += static_cast<std::uint64_t>(count);
  }
  return true;
}

std::size_t CopyInKernel(int from, int to, std::size_t limit) {
  std::size_t copied = 0;
#if defined(__linux__)
  off_t offset = 0;
  while (copied < limit) {
    // With its own `offset`, the copy leaves the position of `from` unmoved, while the null
    // pointer makes `to` advance by what was copied. An error ends the loop like the source's end,
    // and the count so far is still returned.
    const ssize_t count = copy_file_range(from, &offset, to, nullptr, limit - copied, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    copied += static_cast<std::size_t>(count);
  }
#else
  (void)from;
  (void)to;
  (void)limit;
#endif
  return copied;
}

bool ReserveRoom(int file, std::uint64_t bytes) {
#if defined(__linux__)
  // fallocate rejects a length of 0, though there is then nothing to set aside.
  if (bytes == 0) return true;
  int result;
  do {
    result = fallocate(file, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
  } while (result != 0 && errno == EINTR);
  return result == 0;
#else
  (void)file;
  (void)bytes;
  return false;
#endif
}

std::FILE* AppendingStream(int file) {
  std::FILE* stream = fdopen(file, "ab");
  if (stream == nullptr) close(file);
  return stream;
}

bool IsTerminal(int file) { return isatty(file) == 1; }

// The stack is mapped here and unmapped once the thread is joined: a stack
// that glibc maps itself it keeps mapped after the thread ends, for the
// next, and an address-space limit would count it still.
struct Thread::State {
  pthread_t thread;
  std::function<void()> run;
  void* stack = MAP_FAILED;
  std::size_t mapped = 0;  // The stack's bytes and its guard page below.
};

namespace {

#ifndef MAP_STACK
#define MAP_STACK 0
#endif

// The pthread calls return their error number instead of setting errno, so it is passed in.
[[noreturn]] void ThrowThreadError(int error) {
  throw std::system_error(error, std::generic_category(), "thread");
}

// Maps a stack of `bytes` above a guard page that stops an overflow, or
// returns MAP_FAILED.
void* MapStack(std::size_t bytes, std::size_t guard) {
  void* stack = mmap(nullptr, bytes + guard, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  // Stacks grow downwards, so the guard takes the lowest addresses of the mapping, where an
  // overflow would run into it.
  if (stack != MAP_FAILED && mprotect(stack, guard, PROT_NONE) != 0) {
    munmap(stack, bytes + guard);
    return MAP_FAILED;
  }
  return stack;
}

}  // namespace

// The state lives on the heap because the running thread keeps a pointer to it while the Thread
// object may be moved. A constructor that throws gets no destructor call, so each failure path
// below releases the state, and the stack if mapped, itself.
Thread::Thread(std::function<void()> run) : state_(new State{pthread_t{}, std::move(run)}) {
  const auto guard = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  state_->stack = MapStack(kStack, guard);
  if (state_->stack == MAP_FAILED) {
    delete std::exchange(state_, nullptr);
    ThrowThreadError(ENOMEM);
  }
  state_->mapped = kStack + guard;
  pthread_attr_t attributes;
  int failed = pthread_attr_init(&attributes);
  if (failed == 0) {
    // The attribute wants the lowest usable address, which is just above the guard page.
    failed = pthread_attr_setstack(&attributes, static_cast<char*>(state_->stack) + guard, kStack);
    const auto start = [](void* state) -> void* {
      static_cast<State*>(state)->run();
      return nullptr;
    };
    if (failed == 0) failed = pthread_create(&state_->thread, &attributes, start, state_);
    pthread_attr_destroy(&attributes);
  }
  if (failed != 0) {
    munmap(state_->stack, state_->mapped);
    delete std::exchange(state_, nullptr);
    ThrowThreadError(failed);
  }
}

void Thread::join() {
  pthread_join(state_->thread, nullptr);
  // Only after the join is the stack out of use. Clearing state_ then makes joinable() false,
  // without which the destructor would terminate the process.
  munmap(state_->stack, state_->mapped);
  delete std::exchange(state_, nullptr);
}

bool StandardStreamIsFile(int stream, const char* path) {
  struct stat file;
  struct stat standard;
  // Device and inode together identify a file, so links to it match as well. Testing one side for
  // a regular file is enough, since both must be the same file.
  return stat(path, &file) == 0 && fstat(stream, &standard) == 0 && S_ISREG(standard.st_mode) &&
         file.st_dev == standard.st_dev && file.st_ino == standard.st_ino;
}

int OpenTemporaryFile() {
  const char* folder = std::getenv("TMPDIR");
  std::string path = folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
#ifdef O_TMPFILE
  // A file that never has a name cannot be left behind, however the
  // process ends.
  const int unnamed = open(path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These two errors mean that the file system or the kernel lacks unnamed files, and only then is
  // a named one tried. Any other, such as a missing folder, is returned as -1.
  if (unnamed >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return unnamed;
#endif
  path.append("/chainjoin-XXXXXX");
  // mkostemp writes the name it chose over the X's in place, which is why unlink can use `path`
  // afterwards.
  const int file = mkostemp(path.data(), O_CLOEXEC);
  // Unlinked at once, the file lives only as long as the descriptor.
  if (file >= 0) unlink(path.c_str());
  return file;
}

std::size_t ProcessorsAvailable() {
#if defined(__linux__)
  cpu_set_t allowed;
  // The affinity mask counts only the processors allowed: a process bound to 4 of 16 gets 4. If
  // the call fails, the count falls back to hardware_concurrency, which may be 0 when unknown.
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<std::size_t>(count);
  }
#endif
  const unsigned threads = std::thread::hardware_concurrency();
  return threads == 0 ? 1 : threads;
}

std::size_t OpenFilesAllowed() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;  // POSIX's least, OPEN_MAX.
  if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// With the signal ignored, such a write fails with EFBIG, and WriteAll and WriteAt return false.
void IgnoreFileSizeLimitSignal() { std::signal(SIGXFSZ, SIG_IGN); }
