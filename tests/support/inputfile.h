// An input written to a file of its own, for units that read their input
// from a file.
#ifndef CHAINJOIN_TESTS_INPUTFILE_H_
#define CHAINJOIN_TESTS_INPUTFILE_H_

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

// Writes `text` to a new file in the temporary folder, removed with the
// object.
class InputFile {
 public:
  explicit InputFile(const std::string& text) {
    static std::atomic<int> count = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("chainjoin-input-" + std::to_string(getpid()) + "-" + std::to_string(++count));
    std::ofstream(path_, std::ios::binary) << text;
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { std::filesystem::remove(path_); }

  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

#endif  // CHAINJOIN_TESTS_INPUTFILE_H_
