// Copying a file byte for byte, through memory.
#ifndef CHAINJOIN_FCOPY_H_
#define CHAINJOIN_FCOPY_H_

#include <cstdio>
#include <string_view>
#include <thread>

#include "bytebuffer.h"

// Copies one file into another and keeps its bytes in memory, so that the
// source is read once: the caller parses the bytes while they are written.
class FileCopy {
 public:
  FileCopy() = default;
  FileCopy(const FileCopy&) = delete;
  FileCopy& operator=(const FileCopy&) = delete;
  // Waits for the writing, if started, and releases the file and bytes.
  ~FileCopy();

  // Opens `source` for reading and `destination` for writing, creating it
  // or emptying it (both are opened even when the other cannot be), then
  // reads every byte of the source. Returns false when a file cannot be
  // opened or the source cannot be read; the destination is then empty.
  bool read(const char* source, const char* destination);

  // The source's bytes, once `read` has succeeded; they live as long as the
  // copy.
  std::string_view bytes() const { return bytes_.view(); }

  // Starts writing the bytes to the destination on a thread of its own, or
  // writes them at once when they are few or no thread can be had.
  // REQUIRES: `read` succeeded.
  void startWriting();

  // Waits for the writing; true when every byte was written and the
  // destination closed without error.
  bool finishWriting();

 private:
  void writeAll();

  ByteBuffer bytes_;
  std::FILE* destination_ = nullptr;
  std::thread writer_;
  bool written_ = false;
};

#endif  // CHAINJOIN_FCOPY_H_
