#include "spillfile.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Records of every size, some larger than the file's buffers, come back
// whole and in order, whether read one at a time or a run of them at once.
TEST(SpillFile, GivesBackEveryRecordInOrderHoweverItIsRead) {
  std::mt19937 random(4);
  for (const bool inRuns : {false, true}) {
    SpillFile file(64);
    std::vector<SpillRecord> written;
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) {
      const std::size_t size = random() % 10 == 0 ? 200 + random() % 300 : random() % 20;
      texts.push_back(std::string(size, static_cast<char>('a' + i % 26)));
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::uint64_t place = random() % 3 == 0 ? random() : i;
      written.push_back(SpillRecord{place, texts[i], std::string_view(texts[i]).substr(0, i % 7)});
      file.put(written.back().place, written.back().text, written.back().probe);
    }
    file.finishWriting();
    std::size_t read = 0;
    const auto expect = [&](const SpillRecord& record) {
      ASSERT_LT(read, written.size());
      EXPECT_EQ(record.place, written[read].place) << read;
      EXPECT_EQ(record.text, written[read].text) << read;
      EXPECT_EQ(record.probe, written[read].probe) << read;
      ++read;
    };
    if (inRuns) {
      for (std::string_view run; !(run = file.getRecords(random() % 100)).empty();) {
        for (SpillRecord record; SpillFile::Decode(run, record);) expect(record);
      }
    } else {
      for (SpillRecord record; file.get(record);) expect(record);
    }
    EXPECT_EQ(read, written.size()) << inRuns;
  }
}

}  // namespace
