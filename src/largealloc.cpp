#include "largealloc.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstdint>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMappedFrom = 2 * kHugePage;  // Smaller blocks come from the heap.

bool IsMapped(std::size_t bytes) {
#if defined(__linux__)
  return bytes >= kMappedFrom;
#else
  (void)bytes;
  return false;
#endif
}

std::size_t RoundUp(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* AllocateLarge(std::size_t bytes) {
  if (!IsMapped(bytes)) return ::operator new(bytes == 0 ? 1 : bytes);
#if defined(__linux__)
  if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  // Map one huge page more than needed and trim both ends, so that the
  // block starts on a huge-page boundary.
  const std::size_t length = RoundUp(bytes);
  const std::size_t mapped = length + kHugePage;
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::size_t tail = mapped - (aligned - start) - length;
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  void* block = reinterpret_cast<void*>(aligned);
  madvise(block, length, MADV_HUGEPAGE);
  return block;
#endif
}

void FreeLarge(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  if (!IsMapped(bytes)) {
    ::operator delete(block);
    return;
  }
#if defined(__linux__)
  munmap(block, RoundUp(bytes));
#endif
}
