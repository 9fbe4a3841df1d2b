#include "spilllevel.h"

#include <new>

#include "platform.h"

namespace {

constexpr std::uint64_t kCachePart = 8 << 20;      // Bytes of a part whose lookups stay in cache.
constexpr std::size_t kPartBuffer = 128 << 10;     // Buffer of each part's files,
constexpr std::size_t kLeastPartBuffer = 4 << 10;  // and the least it shrinks to.

}  // namespace

SpillLevel::SpillLevel(const SpillSetting& setting, std::size_t level)
    : extent_(setting.input.extentOf(level)),
      links_(LinksOf(setting.input.plan, level)),
      kept_(links_.keptFields()),
      level_(level),
      file_(setting.file),
      workers_(setting.workers),
      budget_(setting.budget),
      hasher_(setting.hasher),
      live_(setting.live) {}

std::size_t SpillLevel::parts() const {
  const std::uint64_t bytes =
      extent_.rowsEnd - extent_.rowsBegin + extent_.rows * HeldRows::kRowCost;
  const std::size_t parts = planParts(bytes);
  // Parts that would not fit what is really left are not tried: within a
  // memory control group the kernel ends the process rather than refuse it
  // memory, so the smaller plan must come first.
  const std::uint64_t held = std::min(parts, workers_) * (bytes / parts);
  if (held > MemoryLeft()) throw std::bad_alloc();
  return parts;
}

std::size_t SpillLevel::planParts(std::uint64_t bytes) const {
  if (links_.link.matchesAll()) return 1;
  const std::uint64_t room = std::max<std::uint64_t>(1, budget_ / 2);
  if (bytes <= room) return 1;
  const std::uint64_t share = std::max<std::uint64_t>(1, room / workers_);
  // Parts small enough for the processor's cache are looked up fastest.
  const std::uint64_t wanted = std::max(2 * bytes / share + 1, bytes / kCachePart + 1);
  // Each part's files take their buffers out of the other half.
  const std::uint64_t buffered = std::max<std::uint64_t>(2, room / (2 * kLeastPartBuffer));
  return static_cast<std::size_t>(std::min({kMaxParts, buffered, wanted}));
}

std::size_t SpillLevel::partBuffer(std::size_t parts) const {
  const std::uint64_t room = budget_ / 2;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(room / (2 * parts), kLeastPartBuffer, kPartBuffer));
}
