// The line is drawn by a thread of its own, on a small stack and with a few
// bytes of the heap, so that it costs a run under a tight memory limit next
// to nothing.
#include "progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform.h"

namespace progress {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFirstShown = std::chrono::milliseconds(1000);
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);
constexpr std::size_t kMaxText = 160;  // Within one line of a terminal, mostly.

// The line's state; the counts are read by the thread that draws it.
struct Line {
  std::atomic<bool> active{false};
  std::atomic<std::uint64_t> inputRead{0};
  std::atomic<std::uint64_t> inputBytes{0};
  std::atomic<std::uint64_t> rows{0};
  std::mutex mutex;  // Guards what follows.
  std::condition_variable stopping;
  char program[32] = "";
  char phase[96] = "";
  bool stop = false;
  std::size_t shownLength = 0;  // Of the line on the terminal, 0 when none is.
  Thread drawer;                // Started and joined on the thread of the run.
};

Line the_line;

// Copies `text` into `to`, cut to fit.
template <std::size_t kSize>
void CopyCut(std::string_view text, char (&to)[kSize]) {
  const std::size_t length = std::min(text.size(), kSize - 1);
  std::memcpy(to, text.data(), length);
  to[length] = '\0';
}

// Writes `count` blanks, then `end` unless it is NUL.
void WriteBlanks(std::size_t count, char end) {
  char blanks[kMaxText + 1];
  std::memset(blanks, ' ', count);
  if (end != '\0') blanks[count++] = end;
  WriteAll(2, std::string_view(blanks, count));
}

// Draws the line over the one shown before. REQUIRES: line.mutex is held.
void Draw(Line& line) {
  char text[kMaxText + 1];  // "\r", the line and a NUL, cut to fit.
  std::size_t used = 0;
  const auto append = [&](int written) {
    used = std::min(used + static_cast<std::size_t>(std::max(written, 0)), kMaxText);
  };
  append(std::snprintf(text, sizeof(text), "\r%s: %s", line.program, line.phase));
  const std::uint64_t total = line.inputBytes.load();
  if (total > 0) {
    const auto percent =
        static_cast<unsigned long long>(std::min(line.inputRead.load(), total) * 100 / total);
    append(std::snprintf(text + used, sizeof(text) - used, ", %llu%% of the input read", percent));
  }
  const auto rows = static_cast<unsigned long long>(line.rows.load());
  if (rows > 0) {
    append(std::snprintf(text + used, sizeof(text) - used, ", %llu rows written", rows));
  }
  WriteAll(2, std::string_view(text, used));
  // Blanks cover what is left of a longer line drawn before.
  const std::size_t shown = used - 1;
  if (line.shownLength > shown) WriteBlanks(line.shownLength - shown, '\0');
  line.shownLength = shown;
}

void DrawUntilStopped(Line& line) {
  const Clock::time_point firstShown = Clock::now() + kFirstShown;
  std::unique_lock<std::mutex> lock(line.mutex);
  if (line.stopping.wait_until(lock, firstShown, [&line] { return line.stop; })) return;
  do {
    Draw(line);
  } while (!line.stopping.wait_for(lock, kRedrawEvery, [&line] { return line.stop; }));
}

}  // namespace

void Start(std::string_view program) {
  Line& line = the_line;
  if (line.active || !IsTerminal(2)) return;
  {
    std::lock_guard<std::mutex> lock(line.mutex);
    CopyCut(program, line.program);
    line.stop = false;
  }
  try {
    line.drawer = Thread([&line] { DrawUntilStopped(line); });
    line.active = true;
  } catch (const std::system_error&) {
    // No thread to be had: the run goes on without the line.
  }
}

bool Active() { return the_line.active.load(std::memory_order_relaxed); }

void Begin(std::string_view phase, std::uint64_t inputBytes) {
  Line& line = the_line;
  if (!line.active) return;
  std::lock_guard<std::mutex> lock(line.mutex);
  CopyCut(phase, line.phase);
  line.inputRead = 0;
  line.inputBytes = inputBytes;
}

void AddInputRead(std::uint64_t bytes) {
  if (Active()) the_line.inputRead += bytes;
}

void AddRowsWritten(std::uint64_t rows) {
  if (Active()) the_line.rows += rows;
}

void Stop() {
  Line& line = the_line;
  if (!line.active) return;
  {
    std::lock_guard<std::mutex> lock(line.mutex);
    line.stop = true;
  }
  line.stopping.notify_all();
  line.drawer.join();
  line.active = false;
  if (line.shownLength > 0) {
    WriteAll(2, "\r");
    WriteBlanks(line.shownLength, '\r');
    line.shownLength = 0;
  }
}

}  // namespace progress
