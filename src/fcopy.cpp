#include "fcopy.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "largealloc.h"

namespace {

constexpr std::size_t kFirstCapacity = 1 << 20;

}  // namespace

FileCopy::~FileCopy() {
  if (writer_.joinable()) writer_.join();
  if (source_ != nullptr) std::fclose(source_);
  if (destination_ != nullptr) std::fclose(destination_);
  FreeLarge(data_, capacity_);
}

bool FileCopy::read(const char* source, const char* destination) {
  source_ = std::fopen(source, "rb");
  destination_ = std::fopen(destination, "wb");
  if (source_ == nullptr || destination_ == nullptr) return false;
  // Size the buffer once when the file tells its size; read on while it
  // yields more, for pipes and files that grow.
  std::error_code error;
  const auto size = std::filesystem::file_size(source, error);
  grow(error || size == 0 ? kFirstCapacity : static_cast<std::size_t>(size) + 1);
  const bool ok = readAll();
  std::fclose(source_);
  source_ = nullptr;
  return ok;
}

bool FileCopy::readAll() {
  for (;;) {
    if (size_ == capacity_) grow(2 * capacity_);
    size_ += std::fread(data_ + size_, 1, capacity_ - size_, source_);
    if (std::ferror(source_) != 0) return false;
    if (std::feof(source_) != 0) return true;
  }
}

void FileCopy::grow(std::size_t capacity) {
  char* data = static_cast<char*>(AllocateLarge(capacity));
  if (size_ > 0) std::memcpy(data, data_, size_);
  FreeLarge(data_, capacity_);
  data_ = data;
  capacity_ = capacity;
}

void FileCopy::startWriting() {
  writer_ = std::thread([this] { writeAll(); });
}

void FileCopy::writeAll() {
  const bool wrote = std::fwrite(data_, 1, size_, destination_) == size_;
  const bool closed = std::fclose(destination_) == 0;
  destination_ = nullptr;
  written_ = wrote && closed;
}

bool FileCopy::finishWriting() {
  if (writer_.joinable()) writer_.join();
  return written_;
}
