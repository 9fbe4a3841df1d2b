// What the operating system offers beyond the standard library, behind one
// interface for POSIX systems and Windows: files as descriptors (positional
// and sequential reads, writes, copies made by the kernel, same-file
// checks), the processors the process may use, signals, the line end, huge
// pages for large arrays and hints to read memory ahead.
#ifndef CHAINJOIN_PLATFORM_H_
#define CHAINJOIN_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

// Marks a small function whose loop must be compiled into each caller's,
// where the compiler would otherwise keep one copy of it.
#if defined(__GNUC__) || defined(__clang__)
#define CHAINJOIN_ALWAYS_INLINE [[gnu::always_inline]] inline
#else
#define CHAINJOIN_ALWAYS_INLINE inline
#endif

// Whether the build is instrumented by a sanitizer (GCC's and Clang's ways
// of saying so).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CHAINJOIN_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CHAINJOIN_SANITIZED_BUILD 1
#endif
#endif
#ifndef CHAINJOIN_SANITIZED_BUILD
#define CHAINJOIN_SANITIZED_BUILD 0
#endif

// The line end of every line the tools write: the platform's own.
#ifdef _WIN32
inline constexpr std::string_view kLineEnd = "\r\n";
#else
inline constexpr std::string_view kLineEnd = "\n";
#endif

// The bytes the processor loads at once.
constexpr unsigned kCacheLine = 64;

// Asks the processor to start loading the cache line at `address`; has no
// other effect, and none where the compiler offers no such hint.
inline void Prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
  // The hint has no effect the compiler can see, so a function that only
  // reads ahead would be taken for one without effect, and its calls
  // dropped: this empty statement, which the compiler must keep, prevents it.
  asm volatile("" : : "r"(address));
#else
  (void)address;
#endif
}

// Asks for every cache line that holds part of [first, last).
// REQUIRES: first < last.
template <class T>
void PrefetchSpan(const T* first, const T* last) {
  const char* const end = reinterpret_cast<const char*>(last) - 1;
  for (const char* at = reinterpret_cast<const char*>(first); at < end; at += kCacheLine) {
    Prefetch(at);
  }
  Prefetch(end);
}

// Returns `bytes` of uninitialised memory, to be released with FreeLarge and
// the same size. Blocks of several megabytes are asked to sit on huge pages
// where the system has them, which spares the processor most
// address-translation misses when they are read at random. Throws
// std::bad_alloc when the memory cannot be had.
void* AllocateLarge(std::size_t bytes);
void FreeLarge(void* block, std::size_t bytes);

// Writes a zero to each page of the `size` bytes at `bytes`, so that the
// calling thread takes from the system now the pages not yet taken.
inline void TakePages(void* bytes, std::size_t size) {
  constexpr std::size_t kPage = 4096;  // The smallest page of the systems we run on.
  for (std::size_t at = 0; at < size; at += kPage) static_cast<char*>(bytes)[at] = 0;
}

// A standard allocator over AllocateLarge, for the big arrays of a run.
// Elements made without a value (as by `resize(n)`) are left unset, so that
// an array's pages are first touched where it is filled, by whichever
// threads fill it.
template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(AllocateLarge(count * sizeof(T)));
  }
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
  void deallocate(T* block, std::size_t count) noexcept { FreeLarge(block, count * sizeof(T)); }
  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

// Files are descriptors: the system's on POSIX, the C runtime's on
// Windows. Every file is opened in binary mode and not inherited by child
// processes. Each call returns -1 (or false) on failure.
int OpenForReading(const char* path);
// Creates the file at `path`, or empties it.
int CreateOrEmpty(const char* path);
bool CloseFile(int file);

// Whether `file` is a regular file, which can be read again from its start;
// its size in `size` when it is.
bool IsRegularFile(int file, std::uint64_t& size);

// Reads up to `size` bytes from where `file` stands; returns how many were
// read, 0 at its end, or -1 on an error.
std::ptrdiff_t ReadSome(int file, char* bytes, std::size_t size);

// Reads bytes [begin, end) of the regular file `file` into the same places
// of `bytes`, without moving where the file stands; returns how many were
// read before the file's end, or -1 on an error. Safe to call from several
// threads at once on the same file.
std::ptrdiff_t ReadRange(int file, char* bytes, std::uint64_t begin, std::uint64_t end);

// Reads up to `size` bytes of the regular file `file` from byte `offset`
// into `bytes`, without moving where the file stands; returns how many were
// read (fewer only at the file's end), or -1 on an error.
std::ptrdiff_t ReadAt(int file, char* bytes, std::size_t size, std::uint64_t offset);

// Moves where `file` stands to byte `offset`; false on failure.
bool SeekTo(int file, std::uint64_t offset);

// Writes all of `bytes` to `file`; false on a failed write.
bool WriteAll(int file, std::string_view bytes);

// Writes all of `bytes` to the regular file `file` from byte `offset`,
// without moving where the file stands, so that other threads may read it
// with ReadAt meanwhile; false on a failed write.
bool WriteAt(int file, std::string_view bytes, std::uint64_t offset);

// Lets the kernel copy up to `limit` bytes of `from`, from its start, to
// where `to` stands; returns how many it copied, stopping at the source's
// end or where the kernel declines (another file system, an old kernel, a
// system without such a copy: 0).
std::size_t CopyInKernel(int from, int to, std::size_t limit);

// Sets aside room on the disk for the first `bytes` bytes of the regular
// file `file` without changing its size, so that writing them cannot run
// out of room; false where the room is not there or the file system or the
// system cannot set it aside.
bool ReserveRoom(int file, std::uint64_t bytes);

// A buffered stream that appends to `file` and owns it; null when the
// stream cannot be made (the file is then closed).
std::FILE* AppendingStream(int file);

// True when both paths lead to one file, through links or spelling alike.
bool SameFile(const char* first, const char* second);

// Whether the descriptor `file` (1 for standard output, 2 for standard
// error) is a terminal.
bool IsTerminal(int file);

// A thread whose stack is kStack bytes, not the usual megabytes that count
// against an address-space limit: room enough for this program's work,
// none of which recurses deeply. Like std::thread, it must be joined
// before it is destroyed or given another thread.
class Thread {
 public:
#if CHAINJOIN_SANITIZED_BUILD
  // A sanitizer keeps state of its own on each thread's stack and makes
  // every frame larger.
  static constexpr std::size_t kStack = 4 << 20;
#else
  static constexpr std::size_t kStack = 512 << 10;
#endif

  Thread() = default;
  // Starts run() on a new thread; throws std::system_error when no thread
  // can be had.
  explicit Thread(std::function<void()> run);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  Thread(Thread&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  bool joinable() const { return state_ != nullptr; }
  // Waits for the thread to end. REQUIRES: joinable().
  void join();

 private:
  struct State;
  State* state_ = nullptr;
};

// True when the standard stream `stream` (1 for output, 2 for error) is the
// regular file at `path`. A terminal or a pipe named as the file is not:
// they are read in order.
bool StandardStreamIsFile(int stream, const char* path);

// Opens a new, empty file for reading and writing in the folder that the
// environment's TMPDIR names (else the system's temporary folder), which
// disappears when it is closed or the process ends, however it ends; -1
// when none can be made.
int OpenTemporaryFile();

// The bytes of memory this process may still take: the least of its
// address-space limit less what it already maps, its control group's limit
// less what the group already uses, and the memory the system has
// available. The largest value when nothing tells.
std::uint64_t MemoryLeft();

// The number of processors this process may run on, at least 1.
std::size_t ProcessorsAvailable();

// The files this process may hold open at once.
std::size_t OpenFilesAllowed();

// Makes a file-size limit fail the write that reaches it, to be reported as
// any failed write, instead of ending the process.
void IgnoreFileSizeLimitSignal();

// Sets the allocator up for a run, before any thread starts. Freed blocks
// of up to a few megabytes are kept for reuse, not given back to the system
// to be taken again page by page. Under a limit on the address space, the
// allocator instead keeps its default and no longer reserves a region of
// its own for each thread, which would take the limit's room before any
// memory is used.
void TuneAllocator();

// From HoldInterrupts to ReleaseInterrupts, an interrupt (Ctrl-C, SIGTERM,
// SIGHUP) that would end the process is remembered instead, for
// HeldInterrupt to report, so that the process can undo its work first. One
// that the process was started to ignore stays ignored.
void HoldInterrupts();
void ReleaseInterrupts();
// The signal number of the last interrupt held back, 0 when none came.
int HeldInterrupt();
// Ends the process as the interrupt `signal` ends it when not held back.
[[noreturn]] void EndByInterrupt(int signal);

#endif  // CHAINJOIN_PLATFORM_H_
