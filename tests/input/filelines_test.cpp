#include "filelines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "inputfile.h"
#include "linereader.h"
#include "platform.h"

namespace {

// Random texts of CR, LF and other bytes, some with lines longer than the
// reader's block, read from a file: the lines that LineReader gives from
// memory, and the offset of the line after each.
TEST(FileLines, GivesTheLinesOfLineReaderWhereverBlocksEnd) {
  std::mt19937 random(3);
  for (int round = 0; round < 40; ++round) {
    std::string text;
    const int pieces = static_cast<int>(random() % 60);
    for (int i = 0; i < pieces; ++i) {
      text.append(random() % 20 == 0 ? std::size_t{3} << 19 : random() % 9, 'a');
      text += "\n\r,"[random() % 3];
    }
    const InputFile written(text);
    const int file = OpenForReading(written.path().c_str());
    FileLines lines(file, 0, text.size());
    LineReader expected(text);
    std::string_view line, wanted;
    while (expected.next(wanted)) {
      ASSERT_TRUE(lines.next(line)) << round;
      ASSERT_EQ(line, wanted) << round;
      ASSERT_EQ(lines.offset(), text.size() - expected.remaining().size()) << round;
    }
    EXPECT_FALSE(lines.next(line));
    EXPECT_FALSE(lines.failed());
    CloseFile(file);
  }
}

}  // namespace
