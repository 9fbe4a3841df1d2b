/*
 * Wraps the system calls behind large memory blocks and whole-range file transfers. Allocation
 * picks a mapping or the heap by size alone and the release repeats that choice, so a block
 * carries no record of its origin. The file functions repeat calls that may move fewer bytes than
 * asked, and try again after EINTR.
 */
#include "platform.h"

#include <algorithm>

#if defined(__linux__)
#include <sys/mman.h>

#include <cstdint>
#endif

#ifndef _WIN32
#include <errno.h>
#include <unistd.h>
#endif

namespace {

#if defined(__linux__)
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMappedFrom = 2 * kHugePage;  // Smaller blocks come from the heap.

// The mask works because kHugePage is a power of two: 5 MiB becomes 6 MiB, and 4 MiB stays.
std::size_t RoundUp(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// Maps a block that starts on a huge-page boundary and asks for huge pages.
void* MapHugePages(std::size_t bytes) {
  // Leaves room for both the rounding up and the extra huge page, so neither sum below can wrap.
  if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  // Map one huge page more than needed and trim both ends.
  const std::size_t length = RoundUp(bytes);
  void* raw =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  char* const start = static_cast<char*>(raw);
  // A mapping that starts 0.5 MiB past a boundary loses 1.5 MiB at its head and 0.5 MiB at its
  // tail; an aligned one loses the whole spare 2 MiB at its tail.
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(start) % kHugePage;
  const std::size_t head = misalignment == 0 ? 0 : kHugePage - misalignment;
  char* const block = start + head;
  if (head > 0) munmap(start, head);
  if (kHugePage - head > 0) munmap(block + length, kHugePage - head);
  // Only advice: its result is ignored, as the block works on ordinary pages too.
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
  // Must mirror the test in AllocateLarge, or a mapping would reach operator delete.
  if (bytes >= kMappedFrom) {
    munmap(block, RoundUp(bytes));
    return;
  }
#else
  (void)bytes;
#endif
  ::operator delete(block);
}

#ifndef _WIN32

std::ptrdiff_t ReadRange(int file, char* bytes, std::size_t begin, std::size_t end) {
  std::size_t at = begin;
  while (at < end) {
    const ssize_t count = pread(file, bytes + at, end - at, static_cast<off_t>(at));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return -1;
    if (count == 0) break;
    at += static_cast<std::size_t>(count);
  }
  return static_cast<std::ptrdiff_t>(at - begin);
}

std::size_t CopyInKernel(int from, int to, std::size_t limit) {
  std::size_t copied = 0;
#if defined(__linux__)
  off_t offset = 0;
  while (copied < limit) {
    // With a null output offset the kernel writes at the position of `to` and moves it on, so
    // later writes follow the copied bytes; the position of `from` stays put.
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

bool WriteAll(int file, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), std::size_t{1} << 30);
    const ssize_t count = write(file, bytes.data(), chunk);
    if (count < 0 && errno == EINTR) continue;
    // A count of 0 is a failure too, since retrying without progress might never end.
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

#endif
