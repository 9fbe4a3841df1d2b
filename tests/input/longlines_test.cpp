#include "longlines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fields.h"
#include "filelines.h"
#include "inputfile.h"
#include "linereader.h"
#include "platform.h"

namespace {

// `stand`, a line's stand-in read from `file`, written out through blocks
// of `blockBytes`.
std::string Expanded(std::string_view stand, int file, std::size_t blockBytes) {
  std::string written, block;
  const auto flush = [&written](std::string& full) {
    written.append(full);
    full.clear();
  };
  EXPECT_TRUE(AppendExpanded(stand, file, block, blockBytes, flush));
  return written + block;
}

// Random lines of fields from none to 1.5 MB long, some ending in "\r\n",
// the last sometimes without a line end, read through FileLines with
// random fields kept: a line over FileLines::kLongLine comes as a stand-in
// that keeps the kept fields, in their places, holds at most about 64 KB
// of each run of other fields, and writes out, whole or as the span of a
// row's payload, the bytes of the line; without its references it is a
// line whose kept fields stand where the line's do.
TEST(LongLines, StandInsKeepTheKeptFieldsAndWriteOutTheLine) {
  std::mt19937 random(11);
  const auto pick = [&random](unsigned count) {
    return static_cast<std::size_t>(random() % count);
  };
  int standIns = 0;
  for (int round = 0; round < 12; ++round) {
    KeptFields kept;
    kept.attributes = 2 + pick(5);
    kept.firstEnd = pick(3);
    kept.secondBegin = pick(static_cast<unsigned>(kept.attributes));
    kept.secondEnd = std::min(kept.attributes, kept.secondBegin + pick(3));
    std::string text;
    for (std::size_t line = 1 + pick(5); line > 0; --line) {
      const std::size_t fields = kept.attributes + pick(3);
      for (std::size_t f = 0; f < fields; ++f) {
        if (f > 0) text.push_back(',');
        const std::size_t length = pick(3) == 0 ? pick(3 << 19) : pick(50);
        text.append(length, static_cast<char>('a' + f % 26));
        if (pick(20) == 0) text.push_back('\r');
      }
      text.append(pick(3) == 0 ? "\r\n" : "\n");
    }
    if (pick(2) == 0) text.pop_back();
    const InputFile written(text);
    const int file = OpenForReading(written.path().c_str());
    FileLines lines(file, 0, text.size(), &kept);
    LineReader expected(text);
    std::string_view stand, line;
    while (expected.next(line)) {
      SCOPED_TRACE("round " + std::to_string(round) + ", line of " + std::to_string(line.size()));
      ASSERT_TRUE(lines.next(stand));
      EXPECT_EQ(lines.offset(), text.size() - expected.remaining().size());
      if (line.size() <= FileLines::kLongLine) {
        EXPECT_EQ(stand, line);
        continue;
      }
      ++standIns;
      std::size_t keptBytes = 0;
      for (std::size_t f = 0; f < kept.attributes; ++f) {
        if (!kept.kept(f)) continue;
        EXPECT_EQ(FieldSpan(stand, f, f), FieldSpan(line, f, f)) << f;
        keptBytes += FieldSpan(line, f, f).size();
      }
      EXPECT_LT(stand.size(),
                keptBytes + (kept.attributes + 1) * (LineCondenser::kLeastReferred + 64));
      // Held among other lines, it is a line too, its kept fields in place.
      const std::string plain = WithoutReferences(stand);
      EXPECT_FALSE(HoldsReference(plain));
      for (std::size_t f = 0; f < kept.attributes; ++f) {
        if (!kept.kept(f)) continue;
        EXPECT_EQ(FieldSpan(plain, f, f), FieldSpan(line, f, f)) << f;
      }
      EXPECT_TRUE(Expanded(stand, file, 4096) == line);
      const std::size_t payload = kept.firstEnd;
      EXPECT_TRUE(Expanded(FieldSpan(stand, payload, kept.attributes - 1), file, 1 << 20) ==
                  FieldSpan(line, payload, kept.attributes - 1));
    }
    EXPECT_FALSE(lines.next(stand));
    CloseFile(file);
  }
  EXPECT_GT(standIns, 10);
}

// A text without references is appended as it is, across blocks that
// grow no larger than their size, and only a text with one holds one.
TEST(LongLines, TextWithoutReferencesIsAppendedAsItIs) {
  EXPECT_FALSE(HoldsReference("a,b\rc"));
  std::string block = "x";
  std::vector<std::string> blocks;
  EXPECT_TRUE(AppendExpanded("a,bb,c", -1, block, 4, [&blocks](std::string& full) {
    blocks.push_back(full);
    full.clear();
  }));
  EXPECT_EQ(blocks, (std::vector<std::string>{"xa,b"}));
  EXPECT_EQ(block, "b,c");
}

}  // namespace
