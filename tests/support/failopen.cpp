// Preloaded into the tool by tests to make the file system misbehave:
//   - the fopens whose mode equals $CHAINJOIN_FAIL_FOPEN_MODE fail once
//     $CHAINJOIN_FAIL_FOPEN_SKIP of them have succeeded;
//   - right after a file is mapped, the file at $CHAINJOIN_TRUNCATE_ON_MAP
//     is truncated to nothing, as another program could do.
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using FopenFunction = std::FILE* (*)(const char*, const char*);

bool ShouldFail(const char* mode) {
  static int seen = 0;
  const char* failMode = std::getenv("CHAINJOIN_FAIL_FOPEN_MODE");
  if (failMode == nullptr || std::strcmp(failMode, mode) != 0) return false;
  const char* skip = std::getenv("CHAINJOIN_FAIL_FOPEN_SKIP");
  return seen++ >= (skip != nullptr ? std::atoi(skip) : 0);
}

std::FILE* OpenOrFail(const char* symbol, const char* path, const char* mode) {
  if (ShouldFail(mode)) {
    errno = EACCES;
    return nullptr;
  }
  auto real = reinterpret_cast<FopenFunction>(dlsym(RTLD_NEXT, symbol));
  return real(path, mode);
}

}  // namespace

extern "C" std::FILE* fopen(const char* path, const char* mode) {
  return OpenOrFail("fopen", path, mode);
}

extern "C" std::FILE* fopen64(const char* path, const char* mode) {
  return OpenOrFail("fopen64", path, mode);
}

using MmapFunction = void* (*)(void*, std::size_t, int, int, int, off_t);

extern "C" void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
                      off_t offset) {
  auto real = reinterpret_cast<MmapFunction>(dlsym(RTLD_NEXT, "mmap"));
  void* mapping = real(address, length, protection, flags, fd, offset);
  const char* victim = std::getenv("CHAINJOIN_TRUNCATE_ON_MAP");
  if (fd >= 0 && victim != nullptr && truncate(victim, 0) != 0) std::abort();
  return mapping;
}
