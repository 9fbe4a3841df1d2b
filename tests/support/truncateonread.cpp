// Preloaded into the tool by tests to make another program truncate its
// input while it is read: before the first positioned read, or once the
// file is mapped, the file at $CHAINJOIN_TRUNCATE_ON_READ is cut to
// $CHAINJOIN_TRUNCATE_TO bytes. With $CHAINJOIN_TRUNCATE_ON_APPEND set, it
// is cut instead when a file is first opened for appending (the output,
// once the input is copied and indexed).
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

using PreadFunction = ssize_t (*)(int, void*, std::size_t, off_t);
using FopenFunction = std::FILE* (*)(const char*, const char*);

bool OnAppend() { return std::getenv("CHAINJOIN_TRUNCATE_ON_APPEND") != nullptr; }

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
  if (!OnAppend()) TruncateVictimOnce();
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

// Mapping the input is followed at once by advice to read it ahead: the
// file is cut there, mapped and not yet read. The advice goes through the
// system call itself, which a sanitizer's runtime does not watch.
extern "C" int madvise(void* address, std::size_t length, int advice) {
  if (advice == MADV_WILLNEED && !OnAppend()) TruncateVictimOnce();
  return static_cast<int>(syscall(SYS_madvise, address, length, advice));
}

extern "C" std::FILE* fopen(const char* path, const char* mode) {
  if (OnAppend() && std::strcmp(mode, "ab") == 0) TruncateVictimOnce();
  const auto real = reinterpret_cast<FopenFunction>(dlsym(RTLD_NEXT, "fopen"));
  return real(path, mode);
}

extern "C" std::FILE* fopen64(const char* path, const char* mode) {
  if (OnAppend() && std::strcmp(mode, "ab") == 0) TruncateVictimOnce();
  const auto real = reinterpret_cast<FopenFunction>(dlsym(RTLD_NEXT, "fopen64"));
  return real(path, mode);
}
