// The platform unit on Windows: descriptors of the C runtime, positional
// reads through the system's own handles, no kernel copy.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform.h"

// Opens, reads, writes and sizes files through C runtime descriptors, and supplies memory, threads
// and machine limits to the rest of the program. Reads and writes at a given offset turn the
// descriptor into its system handle and carry the offset with each call, while the sequential ones
// go on from the descriptor's own position. Failures come back as -1, false or null, except that
// allocation and thread creation throw.
void* AllocateLarge(std::size_t bytes) { return ::operator new(bytes == 0 ? 1 : bytes); }

void FreeLarge(void* block, std::size_t) { ::operator delete(block); }

int OpenForReading(const char* path) { return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

int CreateOrEmpty(const char* path) {
  return _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
}

bool CloseFile(int file) { return _close(file) == 0; }

// Leaves `size` untouched when it returns false.
bool IsRegularFile(int file, std::uint64_t& size) {
  struct _stat64 status;
  if (_fstat64(file, &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) return false;
  size = static_cast<std::uint64_t>(status.st_size);
  return true;
}

std::ptrdiff_t ReadSome(int file, char* bytes, std::size_t size) {
  // `_read` returns its count as an int, so one call asks for at most 1 GiB: a 3 GiB request may
  // yield 1 GiB, and the caller must call again for the rest.
  const auto chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
  return _read(file, bytes, chunk);
}

std::ptrdiff_t ReadAt(int file, char* bytes, std::size_t size, std::uint64_t offset) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file));
  if (handle == INVALID_HANDLE_VALUE) return -1;
  std::size_t done = 0;
  // Loops until `size` bytes are in or the file ends, so a result below `size` means the end was
  // reached, not an error.
  while (done < size) {
    const std::uint64_t at = offset + done;
    // The 64-bit offset is split into two halves: 5 GiB, 0x140000000, gives Offset 0x40000000 and
    // OffsetHigh 1.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    DWORD count = 0;
    if (!ReadFile(handle, bytes + done, chunk, &count, &where)) {
      // With an offset given, a read starting at or past the end fails with this code; it counts
      // as a normal end, and the bytes already read are returned.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (count == 0) break;
    done += count;
  }
  return static_cast<std::ptrdiff_t>(done);
}

// `bytes` stands for offset 0 of the file, not for `begin`: the range 100 to 150 puts 50 bytes at
// bytes + 100. REQUIRES: begin <= end.
std::ptrdiff_t ReadRange(int file, char* bytes, std::uint64_t begin, std::uint64_t end) {
  return ReadAt(file, bytes + begin, static_cast<std::size_t>(end - begin), begin);
}

bool SeekTo(int file, std::uint64_t offset) {
  return _lseeki64(file, static_cast<__int64>(offset), SEEK_SET) >= 0;
}

bool WriteAll(int file, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30));
    const int count = _write(file, bytes.data(), chunk);
    // A count of 0 is a failure too, since the loop would otherwise never end.
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

bool WriteAt(int file, std::string_view bytes, std::uint64_t offset) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file));
  if (handle == INVALID_HANDLE_VALUE) return false;
  while (!bytes.empty()) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD count = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &count, &where) || count == 0) return false;
    bytes.remove_prefix(count);
    offset += count;
  }
  return true;
}

std::size_t CopyInKernel(int, int, std::size_t) { return 0; }

bool ReserveRoom(int, std::uint64_t) { return false; }

std::FILE* AppendingStream(int file) {
  std::FILE* stream = _fdopen(file, "ab");
  // The descriptor is given up either way: the stream owns it on success, and it is closed here on
  // failure.
  if (stream == nullptr) _close(file);
  return stream;
}

bool IsTerminal(int file) { return _isatty(file) != 0; }

// A thread's stack is reserved here, not committed: the usual size costs
// no memory, and std::thread serves.
struct Thread::State {
  std::thread thread;
};

Thread::Thread(std::function<void()> run) : state_(new State) {
  try {
    state_->thread = std::thread(std::move(run));
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the state is freed
    // here; the exception goes on to callers such as progress::Start, which catches
    // std::system_error.
    delete std::exchange(state_, nullptr);
    throw;
  }
}

void Thread::join() {
  // Joined before the state is deleted, because destroying a std::thread that is still joinable
  // ends the program.
  state_->thread.join();
  delete std::exchange(state_, nullptr);
}

bool StandardStreamIsFile(int, const char*) { return false; }

int OpenTemporaryFile() {
  char folder[MAX_PATH + 1];
  char path[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof(folder), folder);
  if (length == 0 || length > MAX_PATH) return -1;
  // With 0 as the number, the system picks an unused name and creates the file, which `_open` then
  // reopens; _O_TEMPORARY deletes it when its last descriptor closes.
  if (GetTempFileNameA(folder, "cjn", 0, path) == 0) return -1;
  return _open(path, _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT | _O_TEMPORARY,
               _S_IREAD | _S_IWRITE);
}

std::uint64_t MemoryLeft() {
  MEMORYSTATUSEX status;
  // The call fails unless the structure's size is set first.
  status.dwLength = sizeof(status);
  // When the system gives no answer, the largest value stands for no known limit.
  if (!GlobalMemoryStatusEx(&status)) return UINT64_MAX;
  return std::min<std::uint64_t>(status.ullAvailPhys, status.ullAvailVirtual);
}

std::size_t ProcessorsAvailable() {
  const unsigned threads = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number is unknown; callers get at least 1.
  return threads == 0 ? 1 : threads;
}

// The low-level file handles of the C runtime the program is linked with:
// 2,048 in msvcrt (more in the universal runtime).
std::size_t OpenFilesAllowed() { return 2048; }

void IgnoreFileSizeLimitSignal() {}

void TuneAllocator() {}
