// The input file: read into memory once, and copied byte for byte to the
// output file while the tool works on its bytes.
#ifndef CHAINJOIN_INPUTCOPY_H_
#define CHAINJOIN_INPUTCOPY_H_

#include <cstdint>
#include <string_view>

#include "bytebuffer.h"
#include "platform.h"

// How the bytes of a source that cannot be read twice went to a temporary
// file.
enum class Spooled { kDone, kReadFailed, kNoRoom };

// Writes `head`, then all that `source` yields from where it stands, into a
// new temporary file. On kDone sets `copy` to that file, standing at its
// start, and `size` to its size; else leaves no file open. kNoRoom when the
// temporary file cannot be made or take the bytes. Closes nothing else.
Spooled SpoolToTemporaryFile(int source, std::string_view head, int& copy, std::uint64_t& size);

// Copies one file into another and gives the source's bytes to the caller,
// so that the source is read once: the caller parses the bytes while they
// are written. The source is read into memory once (a large regular file
// in parts, on every core); a regular file is copied by the kernel where the
// platform can, any other source (a pipe, a device) from memory.
class InputCopy {
 public:
  InputCopy() = default;
  InputCopy(const InputCopy&) = delete;
  InputCopy& operator=(const InputCopy&) = delete;
  // Waits for the writing, if started, and releases the files and bytes.
  ~InputCopy();

  // Opens `source` for reading and `destination` for writing, creating it
  // or emptying it (both are opened even when the other cannot be).
  // Returns false when a file cannot be opened; the destination is then
  // empty.
  bool open(const char* source, const char* destination);

  // Makes every byte of the opened source available. Returns false when the
  // source cannot be read. Throws std::bad_alloc when it cannot be held.
  bool read();

  // The source's bytes, once `read` has succeeded; they live as long as the
  // copy.
  std::string_view bytes() const { return bytes_; }

  // Whether the source is a regular file, which can be read again from its
  // start, and its size then; both known once `open` has opened it.
  bool sourceIsFile() const { return sourceIsFile_; }
  std::uint64_t sourceSize() const { return sourceSize_; }
  // The source's descriptor, for reading it again. REQUIRES: sourceIsFile().
  int sourceFile() const { return source_; }

  // Copies the whole source to the destination without holding its bytes,
  // for a source too large to hold: true when every byte was copied (and
  // the destination closed, for a regular file). REQUIRES: `open`
  // succeeded, `read` was not called or ran out of memory, and
  // sourceIsFile().
  bool copyUnheld();

  // Whether copyUnheld can no longer run out of room on the destination's
  // disk, whatever else takes room meanwhile: the destination is not a
  // regular file, or room for the whole source was set aside for it.
  // REQUIRES: `open` succeeded and sourceIsFile().
  bool reserveRoomForCopy();

  // Moves the bytes held so far and the rest of a source that is not a
  // regular file into a temporary file, which becomes the source, a
  // regular file read from its start: sourceIsFile() is then true and
  // bytes() empty. kNoRoom when the temporary file cannot take them.
  // REQUIRES: no writing is under way; !sourceIsFile().
  Spooled spoolToTemporaryFile();

  // Gives back the memory of the bytes read so far; bytes() is empty after.
  // REQUIRES: no writing is under way.
  void releaseBytes() {
    buffer_.release();
    bytes_ = {};
  }

  // Starts writing the bytes to the destination on a thread of its own, or
  // writes them at once when they are few or no thread can be had.
  // REQUIRES: `read` succeeded.
  void startWriting();

  // Waits for the writing; true when every byte was written and the
  // destination closed without error.
  bool finishWriting();

  // A destination that is not a regular file (a pipe, a terminal) is left
  // open after the copy, since it could not be opened again to the same
  // reader: returns its descriptor, which the caller then owns, or -1 for a
  // regular file (closed after the copy). REQUIRES: finishWriting returned.
  int takeOpenDestination();

 private:
  bool load();
  // Reads the first `size` bytes of the source into `bytes`; `read` is how
  // many there were (fewer when the file shrank). False on a read error.
  bool readStart(char* bytes, std::size_t size, std::size_t& read);
  // Reads bytes [begin, end) of the source into the same places of `bytes`;
  // returns how many were read before the file's end, or -1 on an error.
  std::ptrdiff_t readPart(char* bytes, std::size_t begin, std::size_t end);
  void writeAll();
  // The bytes the kernel copied from the start of the source, where it can.
  std::size_t copyInKernel();
  bool writeFrom(std::size_t offset);
  bool closeDestination();

  ByteBuffer buffer_;  // The source's bytes.
  std::string_view bytes_;
  bool sourceIsFile_ = false;
  std::uint64_t sourceSize_ = 0;
  bool keepDestination_ = false;
  int source_ = -1;
  int destination_ = -1;
  Thread writer_;
  bool written_ = false;
};

#endif  // CHAINJOIN_INPUTCOPY_H_
