#include "fcopy.h"

#include <system_error>

FileCopy::~FileCopy() {
  if (writer_.joinable()) writer_.join();
  if (destination_ != nullptr) std::fclose(destination_);
}

bool FileCopy::read(const char* source, const char* destination) {
  std::FILE* from = std::fopen(source, "rb");
  destination_ = std::fopen(destination, "wb");
  bool read = from != nullptr && destination_ != nullptr;
  if (read) read = bytes_.readAll(from, FileSizeHint(source));
  if (from != nullptr) std::fclose(from);
  return read;
}

namespace {

// Smaller inputs are written at once: a thread would cost more than it saves.
constexpr std::size_t kWriteBehindFrom = 1 << 20;

}  // namespace

void FileCopy::startWriting() {
  if (bytes_.view().size() < kWriteBehindFrom) {
    writeAll();
    return;
  }
  try {
    writer_ = std::thread([this] { writeAll(); });
  } catch (const std::system_error&) {
    writeAll();  // No thread to be had: write now.
  }
}

void FileCopy::writeAll() {
  const std::string_view bytes = bytes_.view();
  const bool wrote =
      bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), destination_) == bytes.size();
  const bool closed = std::fclose(destination_) == 0;
  destination_ = nullptr;
  written_ = wrote && closed;
}

bool FileCopy::finishWriting() {
  if (writer_.joinable()) writer_.join();
  return written_;
}
