#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform.h"

namespace {

// A temporary file of `bytes` bytes, each its offset's last digit.
int FileOfDigits(std::size_t bytes) {
  const int file = OpenTemporaryFile();
  std::string digits(bytes, '0');
  for (std::size_t i = 0; i < bytes; ++i) digits[i] = static_cast<char>('0' + i % 10);
  if (file >= 0 && !WriteAll(file, digits)) {
    CloseFile(file);
    return -1;
  }
  return file;
}

// A file cut while mapped reads as zeros from where it ends, instead of
// ending the process, and the mapping says it was cut.
TEST(MapForReading, AFileCutWhileMappedReadsAsZerosAndSaysSo) {
  constexpr std::size_t kBytes = 64 << 10;
  const int file = FileOfDigits(kBytes);
  ASSERT_GE(file, 0);
  const char* const bytes = MapForReading(file, kBytes);
  if (bytes == nullptr) {
    CloseFile(file);
    GTEST_SKIP() << "files are not mapped here";
  }
  EXPECT_EQ(bytes[kBytes - 1], '5');
  EXPECT_FALSE(MappedFileWasCut());
  EXPECT_EQ(MapForReading(file, kBytes), nullptr) << "a second mapping while one is held";

  constexpr std::size_t kLeft = 10000;  // Within the third of 16 pages of 4 KB.
  ASSERT_TRUE(CutFile(file, kLeft));
  EXPECT_EQ(bytes[kLeft - 1], '9');
  std::size_t zeros = 0;
  for (std::size_t i = kLeft; i < kBytes; ++i) zeros += bytes[i] == '\0';
  EXPECT_EQ(zeros, kBytes - kLeft);
  EXPECT_TRUE(MappedFileWasCut());

  Unmap(bytes, kBytes);
  EXPECT_TRUE(MappedFileWasCut()) << "the cut is still told once unmapped";
  const char* const again = MapForReading(file, kLeft);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(MappedFileWasCut()) << "a new mapping starts uncut";
  Unmap(again, kLeft);
  CloseFile(file);
}

}  // namespace
