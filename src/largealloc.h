// Allocation of large arrays, on huge pages where the platform offers them.
#ifndef CHAINJOIN_LARGEALLOC_H_
#define CHAINJOIN_LARGEALLOC_H_

#include <cstddef>
#include <limits>
#include <new>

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

#endif  // CHAINJOIN_LARGEALLOC_H_
