// Preloaded into the tool by tests to make another program truncate its
// input: right after a file is mapped, the file at $CHAINJOIN_TRUNCATE_ON_MAP
// is truncated to nothing.
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

using MmapFunction = void* (*)(void*, std::size_t, int, int, int, off_t);

extern "C" void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
                      off_t offset) {
  static const auto real = reinterpret_cast<MmapFunction>(dlsym(RTLD_NEXT, "mmap"));
  void* mapping = real(address, length, protection, flags, fd, offset);
  const char* victim = std::getenv("CHAINJOIN_TRUNCATE_ON_MAP");
  if (fd >= 0 && victim != nullptr && truncate(victim, 0) != 0) std::abort();
  return mapping;
}
