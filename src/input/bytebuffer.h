// The bytes of a file, held in memory.
#ifndef CHAINJOIN_BYTEBUFFER_H_
#define CHAINJOIN_BYTEBUFFER_H_

#include <cstddef>
#include <string_view>

// A growable block of bytes, on huge pages when large.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  // Appends every byte that the file descriptor `file` yields from where it
  // stands up to its end; false on a read error. Throws std::bad_alloc
  // when the bytes would take more memory than is left (MemoryLeft), which
  // a control group's limit would otherwise meet by ending the process.
  bool readRest(int file);

  // Makes room for at least `bytes` more bytes and returns where they go;
  // `commit` then adds those that were written.
  char* makeRoom(std::size_t bytes);
  void commit(std::size_t bytes) { size_ += bytes; }

  std::string_view view() const { return {data_, size_}; }

  // Frees the bytes; the buffer is empty again.
  void release();

 private:
  void grow(std::size_t capacity);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

#endif  // CHAINJOIN_BYTEBUFFER_H_
