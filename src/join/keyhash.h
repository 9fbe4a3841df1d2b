// A keyed 64-bit hash of byte strings.
#ifndef CHAINJOIN_KEYHASH_H_
#define CHAINJOIN_KEYHASH_H_

#include <cstdint>
#include <string_view>

// The keyed hash of a run: 64-bit hashes of byte strings under a seed that
// is drawn afresh for every run, so that no input can be built to make many
// keys share a hash.
class KeyHasher {
 public:
  // A hasher with a seed drawn at random.
  KeyHasher();
  explicit KeyHasher(std::uint64_t seed);
  std::uint64_t operator()(std::string_view bytes) const;

 private:
  std::uint64_t secret_[3] = {};
};

#endif  // CHAINJOIN_KEYHASH_H_
