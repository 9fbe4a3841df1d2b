// Buffered appending to the output file.
#ifndef CHAINJOIN_OUTPUTFILE_H_
#define CHAINJOIN_OUTPUTFILE_H_

#include <cstdio>
#include <string_view>
#include <vector>

#include "platform.h"

// Appends bytes to the end of a file through a large buffer. Write failures
// (disk full, file-size limit, I/O error) are reported by `flush` and
// `close`, never ignored.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Closes the file; bytes still buffered are dropped (`close` writes them).
  ~OutputFile();

  // Opens `path` for appending; false when it cannot be opened.
  bool open(const char* path);
  // Appends to the open descriptor `descriptor` instead, taking it over;
  // false when it cannot be used.
  bool adopt(int descriptor);

  // Buffers `bytes`, or writes them at once, after what is buffered, when
  // they are many. REQUIRES: `open` or `adopt` succeeded.
  void write(std::string_view bytes) {
    if (bytes.size() >= kWrittenAtOnce || bytes.size() > buffer_.capacity() - buffer_.size()) {
      writeSlow(bytes);
    } else {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
  }
  void writeLine(std::string_view line) {
    write(line);
    write(kLineEnd);
  }

  // Sends the buffered bytes to the file. Throws RunError (exit code 4)
  // when they cannot all be written.
  void flush();

  // Flushes, then closes the file. Throws RunError (exit code 4) when a
  // byte could not be written.
  void close();

 private:
  // Bytes from this many on are written without a copy into the buffer.
  static constexpr std::size_t kWrittenAtOnce = 64 << 10;

  bool startBuffering();
  void writeSlow(std::string_view bytes);
  void writeThrough(std::string_view bytes);

  std::FILE* file_ = nullptr;
  std::vector<char> buffer_;  // Capacity fixed at open.
};

#endif  // CHAINJOIN_OUTPUTFILE_H_
