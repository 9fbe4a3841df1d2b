#include "spillsources.h"

#include <algorithm>

#include "errors.h"

void InputReadFailed() { throw RunError(kExitUsageOrCopy, messages::kCopyFailed); }

// The places at which each chunk's records begin, from how many each part
// holds of each chunk.
std::vector<std::uint64_t> ChunkStarts(const std::vector<std::vector<std::uint64_t>>& counts,
                                       std::size_t chunks) {
  std::vector<std::uint64_t> starts(chunks + 1);
  for (std::size_t c = 0; c < chunks; ++c) {
    starts[c + 1] = starts[c];
    for (const std::vector<std::uint64_t>& part : counts) starts[c + 1] += part[c];
  }
  return starts;
}

// A reader of `segment` with a buffer of `bufferBytes`, or less where the
// segment is smaller.
SpillReader ReaderOf(const Segment& segment, std::size_t bufferBytes) {
  const auto buffer =
      static_cast<std::size_t>(std::min<std::uint64_t>(bufferBytes, segment.end - segment.begin));
  return segment.file->reader(segment.begin, segment.end, buffer);
}
