// Preloaded into the tool by tests to make another program truncate its
// input while it is read: before the first positioned read, or before the
// file is mapped, the file at $CHAINJOIN_TRUNCATE_ON_READ is cut to
// $CHAINJOIN_TRUNCATE_TO bytes. With $CHAINJOIN_TRUNCATE_ON_APPEND set, it
// is cut instead when a file is first opened for appending (the output,
// once the input is copied and indexed).
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

using PreadFunction = ssize_t (*)(int, void*, std::size_t, off_t);
using MmapFunction = void* (*)(void*, std::size_t, int, int, int, off_t);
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

namespace {

// Whether the descriptor `fd` is the file to truncate.
bool IsVictim(int fd) {
  const char* victim = std::getenv("CHAINJOIN_TRUNCATE_ON_READ");
  struct stat mapped {};
  struct stat named {};
  return fd >= 0 && victim != nullptr && fstat(fd, &mapped) == 0 && stat(victim, &named) == 0 &&
         mapped.st_dev == named.st_dev && mapped.st_ino == named.st_ino;
}

void* MapAfterTruncating(const char* name, void* address, std::size_t length, int protection,
                         int flags, int fd, off_t offset) {
  if (!OnAppend() && IsVictim(fd)) TruncateVictimOnce();
  const auto real = reinterpret_cast<MmapFunction>(dlsym(RTLD_NEXT, name));
  return real(address, length, protection, flags, fd, offset);
}

}  // namespace

extern "C" void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
                      off_t offset) {
  return MapAfterTruncating("mmap", address, length, protection, flags, fd, offset);
}

extern "C" void* mmap64(void* address, std::size_t length, int protection, int flags, int fd,
                        off_t offset) {
  return MapAfterTruncating("mmap64", address, length, protection, flags, fd, offset);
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
