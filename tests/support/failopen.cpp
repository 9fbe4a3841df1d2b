// Preloaded into the tool by tests to make one fopen fail: the opens whose
// mode equals $CHAINJOIN_FAIL_FOPEN_MODE fail once $CHAINJOIN_FAIL_FOPEN_SKIP
// of them have succeeded.
#include <dlfcn.h>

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
