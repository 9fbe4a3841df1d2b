/*
 * Grows by allocating a new block, copying the bytes over and freeing the old one, so pointers
 * from makeRoom and view do not survive growth.
 */
#include "bytebuffer.h"

#include <cstring>
#include <new>

#include "platform.h"

namespace {

constexpr std::size_t kFirstCapacity = 1 << 20;

}  // namespace

ByteBuffer::~ByteBuffer() { FreeLarge(data_, capacity_); }

bool ByteBuffer::readRest(int file) {
  for (;;) {
    // Room is made before reading, as a read into zero bytes would return 0 and pass for the
    // file's end.
    if (size_ == capacity_) {
      const std::size_t capacity = capacity_ == 0 ? kFirstCapacity : 2 * capacity_;
      // The new room is taken while the old is still held, and then filled.
      if (capacity - size_ > MemoryLeft()) throw std::bad_alloc();
      grow(capacity);
    }
    const std::ptrdiff_t got = ReadSome(file, data_ + size_, capacity_ - size_);
    if (got < 0) return false;
    if (got == 0) return true;
    size_ += static_cast<std::size_t>(got);
  }
}

void ByteBuffer::release() {
  FreeLarge(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

char* ByteBuffer::makeRoom(std::size_t bytes) {
  // Grows to exactly what is asked, without doubling: 10 bytes held and 5 asked give a capacity of
  // 15.
  if (capacity_ - size_ < bytes) grow(size_ + bytes);
  return data_ + size_;
}

void ByteBuffer::grow(std::size_t capacity) {
  char* data = static_cast<char*>(AllocateLarge(capacity));
  if (size_ > 0) std::memcpy(data, data_, size_);
  FreeLarge(data_, capacity_);
  data_ = data;
  capacity_ = capacity;
}
