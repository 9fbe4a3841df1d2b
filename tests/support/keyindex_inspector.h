// The tests' view of a key index's buckets and memory.
#ifndef CHAINJOIN_TESTS_KEYINDEX_INSPECTOR_H_
#define CHAINJOIN_TESTS_KEYINDEX_INSPECTOR_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "keyindex.h"

class KeyIndexInspector {
 public:
  // The number of rows in the fullest bucket: small, whatever the keys.
  static std::size_t LargestBucket(const KeyIndex& index) {
    if (index.matchesAll()) return index.wide_.empty() ? index.narrow_.size() : index.wide_.size();
    std::size_t largest = 0;
    for (std::size_t b = 0; b + 1 < index.bucketStart_.size(); ++b) {
      largest = std::max<std::size_t>(largest, index.bucketStart_[b + 1] - index.bucketStart_[b]);
    }
    return largest;
  }

  // The bytes the index holds.
  static std::size_t MemoryBytes(const KeyIndex& index) {
    return index.narrow_.capacity() * sizeof(std::uint64_t) +
           index.wide_.capacity() * sizeof(KeyIndex::WideEntry) +
           index.bucketStart_.capacity() * sizeof(std::uint32_t);
  }
};

#endif  // CHAINJOIN_TESTS_KEYINDEX_INSPECTOR_H_
