/*
 * Checks how LineReader cuts text into lines, which carriage returns it drops, and when it reports
 * the end of the text.
 */
#include "linereader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string_view>;

Strings ReadAllLines(std::string_view text) {
  LineReader reader(text);
  Strings lines;
  std::string_view line;
  while (reader.next(line)) lines.push_back(line);
  return lines;
}

TEST(LineReader, CrLfAndLfLinesReadAlike) {
  EXPECT_THAT(ReadAllLines("a,b\r\n\r\nc\r\n"), ElementsAre("a,b", "", "c"));
  EXPECT_THAT(ReadAllLines("a,b\n\nc\n"), ElementsAre("a,b", "", "c"));
}

TEST(LineReader, KeepsCarriageReturnsNotBeforeALineEnd) {
  // Only a CR directly before LF belongs to the line end: "\r\r\n" gives the line "\r", and the CR
  // that ends the text stays in "c\r".
  EXPECT_THAT(ReadAllLines("a\rb\n\r\r\nc\r"), ElementsAre("a\rb", "\r", "c\r"));
}

TEST(LineReader, LastLineNeedsNoLineEnd) {
  EXPECT_THAT(ReadAllLines("a\nb"), ElementsAre("a", "b"));
  EXPECT_THAT(ReadAllLines(""), ElementsAre());
  LineReader reader("x\n");
  std::string_view line;
  EXPECT_TRUE(reader.next(line));
  EXPECT_EQ(reader.lineNumber(), 1u);
  EXPECT_TRUE(reader.atEnd());
  EXPECT_FALSE(reader.next(line));
}

}  // namespace
