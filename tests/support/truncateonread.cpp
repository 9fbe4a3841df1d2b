// Preloaded into the tool by tests to make another program truncate its
// input while it is read: before the first positioned read, the file at
// $CHAINJOIN_TRUNCATE_ON_READ is cut to $CHAINJOIN_TRUNCATE_TO bytes.
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <mutex>

namespace {

using PreadFunction = ssize_t (*)(int, void*, std::size_t, off_t);

void TruncateVictimOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* victim = std::getenv("CHAINJOIN_TRUNCATE_ON_READ");
    const char* length = std::getenv("CHAINJOIN_TRUNCATE_TO");
    if (victim == nullptr || length == nullptr) return;
    if (truncate(victim, std::strtoll(length, nullptr, 10)) != 0) std::abort();
  });
}

ssize_t ReadAfterTruncating(const char* name, int fd, void* buffer, std::size_t count,
                            off_t offset) {
  TruncateVictimOnce();
  const auto real = reinterpret_cast<PreadFunction>(dlsym(RTLD_NEXT, name));
  return real(fd, buffer, count, offset);
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
  return ReadAfterTruncating("pread", fd, buffer, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, std::size_t count, off_t offset) {
  return ReadAfterTruncating("pread64", fd, buffer, count, offset);
}
