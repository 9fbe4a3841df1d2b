#include "fcopy.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t kChunkSize = 1 << 20;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Moves every byte from `from` to `to`; false on a read or write error.
bool CopyBytes(std::FILE* from, std::FILE* to) {
  std::vector<char> buffer(kChunkSize);
  for (;;) {
    std::size_t got = std::fread(buffer.data(), 1, buffer.size(), from);
    if (got > 0 && std::fwrite(buffer.data(), 1, got, to) != got) return false;
    if (got < buffer.size()) return std::ferror(from) == 0;
  }
}

}  // namespace

int FileCopy(const char* source, const char* destination) {
  FilePtr from(std::fopen(source, "rb"));
  FilePtr to(std::fopen(destination, "wb"));
  if (!from || !to) return -1;
  bool copied = CopyBytes(from.get(), to.get());
  return (std::fclose(to.release()) == 0 && copied) ? 0 : -1;
}
