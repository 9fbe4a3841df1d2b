// What the platform offers beyond the standard library, each with a plain
// fallback: huge pages for large arrays, hints to read memory ahead, and
// file copies made by the kernel.
#ifndef CHAINJOIN_PLATFORM_H_
#define CHAINJOIN_PLATFORM_H_

#include <cstddef>
#include <limits>
#include <new>
#include <string_view>

// Marks a small function whose loop must be compiled into each caller's,
// where the compiler would otherwise keep one copy of it.
#if defined(__GNUC__) || defined(__clang__)
#define CHAINJOIN_ALWAYS_INLINE [[gnu::always_inline]] inline
#else
#define CHAINJOIN_ALWAYS_INLINE inline
#endif

// The bytes the processor loads at once.
constexpr unsigned kCacheLine = 64;

// Asks the processor to start loading the cache line at `address`; has no
// other effect, and none where the compiler offers no such hint.
inline void Prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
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
// the same size. Blocks of several megabytes are asked to sit on huge pages,
// which spares the processor most address-translation misses when they are
// read at random. Throws std::bad_alloc when the memory cannot be had.
void* AllocateLarge(std::size_t bytes);
void FreeLarge(void* block, std::size_t bytes);

// A standard allocator over AllocateLarge, for the big arrays of a run.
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
  void deallocate(T* block, std::size_t count) noexcept { FreeLarge(block, count * sizeof(T)); }
  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

#ifndef _WIN32
// Reads bytes [begin, end) of the file `file` into the same places of
// `bytes`; returns how many were read before the file's end, or -1 on an
// error.
std::ptrdiff_t ReadRange(int file, char* bytes, std::size_t begin, std::size_t end);

// Lets the kernel copy up to `limit` bytes of `from`, from its start, to
// `to`; returns how many it copied, stopping at the source's end or where
// the kernel declines (another file system, an old kernel, a platform
// without such a copy: 0).
std::size_t CopyInKernel(int from, int to, std::size_t limit);

// Writes all of `bytes` to `file`; false on a failed write.
bool WriteAll(int file, std::string_view bytes);
#endif

#endif  // CHAINJOIN_PLATFORM_H_
