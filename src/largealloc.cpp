#include "largealloc.h"

#if defined(__linux__)
#include <sys/mman.h>

#include <cstdint>
#endif

namespace {

#if defined(__linux__)
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMappedFrom = 2 * kHugePage;  // Smaller blocks come from the heap.

std::size_t RoundUp(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// Maps a block that starts on a huge-page boundary and asks for huge pages.
void* MapHugePages(std::size_t bytes) {
  if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  // Map one huge page more than needed and trim both ends.
  const std::size_t length = RoundUp(bytes);
  void* raw =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  char* const start = static_cast<char*>(raw);
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(start) % kHugePage;
  const std::size_t head = misalignment == 0 ? 0 : kHugePage - misalignment;
  char* const block = start + head;
  if (head > 0) munmap(start, head);
  if (kHugePage - head > 0) munmap(block + length, kHugePage - head);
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
    munmap(block, RoundUp(bytes));
    return;
  }
#else
  (void)bytes;
#endif
  ::operator delete(block);
}
