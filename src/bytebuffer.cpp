/*
 * Gathers streams or whole files in one contiguous block, adding each read after the bytes already
 * held. Reads go straight into the free tail, and size_ marks where the next one starts. Growth
 * moves the block, so pointers into it hold only until then.
 */
#include "bytebuffer.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform.h"

namespace {

constexpr std::size_t kFirstCapacity = 1 << 20;

}  // namespace

ByteBuffer::~ByteBuffer() { FreeLarge(data_, capacity_); }

bool ByteBuffer::readAll(std::FILE* file, std::size_t sizeHint) {
  // One more byte than the hint lets the first read meet the end.
  if (capacity_ - size_ <= sizeHint) grow(size_ + (sizeHint > 0 ? sizeHint + 1 : kFirstCapacity));
  for (;;) {
    if (size_ == capacity_) grow(2 * capacity_);
    size_ += std::fread(data_ + size_, 1, capacity_ - size_, file);
    if (std::ferror(file) != 0) return false;
    if (std::feof(file) != 0) return true;
  }
}

char* ByteBuffer::makeRoom(std::size_t bytes) {
  if (capacity_ - size_ < bytes) grow(size_ + bytes);
  return data_ + size_;
}

bool ByteBuffer::readFile(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  const bool read = readAll(file, FileSizeHint(path));
  std::fclose(file);
  return read;
}

// The old block is freed only after the copy, so both exist for a moment; if the allocation
// throws, the buffer is unchanged.
void ByteBuffer::grow(std::size_t capacity) {
  char* data = static_cast<char*>(AllocateLarge(capacity));
  if (size_ > 0) std::memcpy(data, data_, size_);
  FreeLarge(data_, capacity_);
  data_ = data;
  capacity_ = capacity;
}

std::size_t FileSizeHint(const char* path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::size_t>(size);
}
