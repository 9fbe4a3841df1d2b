// A hint that memory will soon be read.
#ifndef CHAINJOIN_PREFETCH_H_
#define CHAINJOIN_PREFETCH_H_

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

#endif  // CHAINJOIN_PREFETCH_H_
