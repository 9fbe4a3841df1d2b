#include "fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "linereader.h"

namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string_view>;

TEST(Fields, FieldSpanGivesAContiguousRunOfFields) {
  EXPECT_EQ(FieldSpan("a,bb,,d", 0, 0), "a");
  EXPECT_EQ(FieldSpan("a,bb,,d", 1, 2), "bb,");
  EXPECT_EQ(FieldSpan("a,bb,,d", 1, 3), "bb,,d");
  EXPECT_EQ(FieldSpan("a,bb,,d", 3, 3), "d");
}

// ScanRow reads a row in the middle of a table's text: its line ends at the
// first line feed, a carriage return before it excluded, or at the text's end.
TEST(Fields, ScanRowStopsAtTheLineEnd) {
  struct {
    std::string_view text;
    std::ptrdiff_t key;
    std::size_t mark;
    std::size_t last;
    std::string_view key_part, from_mark;
  } const cases[] = {
      {"a,b,c,d\nx", 1, 2, 3, "a,b", "c,d"},   {"a,b,c,d,e\n", 1, 2, 3, "a,b", "c,d"},
      {"a,b,c\r\nx", 2, 1, 2, "a,b,c", "b,c"}, {"a,b,c\r", 2, 0, 2, "a,b,c\r", "a,b,c\r"},
      {"a,\r\n", 1, 1, 1, "a,", ""},           {"a,b\rc\n", -1, 1, 1, "", "b\rc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const char* row = c.text.data();
    const RowScan scan = ScanRow(row, row + c.text.size(), c.key, c.mark, c.last);
    EXPECT_EQ(std::string_view(row, static_cast<std::size_t>(scan.keyEnd - row)), c.key_part);
    EXPECT_EQ(
        std::string_view(scan.markStart, static_cast<std::size_t>(scan.lastEnd - scan.markStart)),
        c.from_mark);
  }
}

// The scanners read 16 bytes at a time where they can: rows of every length
// around those blocks, with separators anywhere, must give what a plain
// byte-by-byte reading gives.
TEST(Fields, EveryScanAgreesWithAByteByByteReading) {
  std::mt19937 random(11);
  const char alphabet[] = {'a', ',', ',', '\n', '\r', 'b'};
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 70, 'x');
    for (char& byte : text) byte = alphabet[random() % sizeof alphabet];
    // The row's line and its fields, read one byte at a time.
    const std::string_view line(text.data(), std::min(text.find('\n'), text.size()));
    std::string_view content = line;
    if (line.size() < text.size() && !content.empty() && content.back() == '\r') {
      content.remove_suffix(1);
    }
    std::vector<std::size_t> fieldEnds;  // Offsets in `text`.
    for (std::size_t at = 0; at < content.size(); ++at) {
      if (content[at] == ',') fieldEnds.push_back(at);
    }
    fieldEnds.push_back(content.size());
    SCOPED_TRACE(text);

    const std::size_t last = random() % (fieldEnds.size() + 2);
    const std::ptrdiff_t key = static_cast<std::ptrdiff_t>(random() % (last + 2)) - 1;
    const std::size_t mark = random() % (last + 2);
    const RowScan scan = ScanRow(text.data(), text.data() + text.size(), key, mark, last);
    const auto offset = [&](const char* at) { return static_cast<std::size_t>(at - text.data()); };
    EXPECT_EQ(offset(scan.lastEnd), fieldEnds[std::min(last, fieldEnds.size() - 1)]);
    if (key >= 0 && static_cast<std::size_t>(key) < fieldEnds.size()) {
      EXPECT_EQ(offset(scan.keyEnd), fieldEnds[static_cast<std::size_t>(key)]);
    }
    if (mark == 0) {
      EXPECT_EQ(scan.markStart, text.data());
    } else if (mark <= last && mark < fieldEnds.size()) {
      EXPECT_EQ(offset(scan.markStart), fieldEnds[mark - 1] + 1);
    } else {
      EXPECT_EQ(scan.markStart, nullptr);
    }

    // FieldEnd and FieldSpan take a line without its line end.
    const std::size_t column = random() % fieldEnds.size();
    EXPECT_EQ(static_cast<std::size_t>(FieldEnd(content, column) - content.data()),
              fieldEnds[column]);
    // The same when the bytes after the line, to the text's end, may be read
    // and hold commas: the line here is a random start of the text.
    const std::string_view prefix(text.data(), random() % (text.size() + 1));
    const std::size_t commas =
        static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), ','));
    const std::size_t prefixColumn = random() % (commas + 1);
    std::size_t prefixEnd = prefix.size();
    for (std::size_t at = 0, seen = 0; at < prefix.size(); ++at) {
      if (prefix[at] == ',' && seen++ == prefixColumn) {
        prefixEnd = at;
        break;
      }
    }
    EXPECT_EQ(static_cast<std::size_t>(FieldEnd(prefix, prefixColumn, text.data() + text.size()) -
                                       prefix.data()),
              prefixEnd);
    const std::size_t first = random() % (column + 1);
    const std::size_t start = first == 0 ? 0 : fieldEnds[first - 1] + 1;
    EXPECT_EQ(FieldSpan(content, first, column), content.substr(start, fieldEnds[column] - start));

    EXPECT_EQ(CountFields(content), fieldEnds.size());
    std::vector<std::string_view> split;
    const std::string_view rest =
        SplitFields(content, column, [&split](std::string_view field) { split.push_back(field); });
    ASSERT_EQ(split.size(), column + 1);
    for (std::size_t i = 0; i <= column; ++i) {
      const std::size_t begin = i == 0 ? 0 : fieldEnds[i - 1] + 1;
      EXPECT_EQ(split[i], content.substr(begin, fieldEnds[i] - begin));
    }
    EXPECT_EQ(rest, content.substr(fieldEnds[column]));
  }
}

// The vector scan of 16 bytes at a time and the byte loop for the rest
// must agree wherever a line end or comma falls.
TEST(ForEachLine, CountsCommasOfEveryLineWhereverItFalls) {
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 90);
    for (int i = 0; i < length; ++i) text += "ab,\n\r"[random() % 5];
    Strings lines;
    std::vector<std::size_t> commas;
    ForEachLine(text, [&](std::string_view line, const char*, std::size_t count) {
      lines.push_back(line);
      commas.push_back(count);
    });
    Strings expected;
    LineReader reader(text);
    std::string_view line;
    while (reader.next(line)) expected.push_back(line);
    ASSERT_EQ(lines, expected) << round;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(commas[i], CountFields(lines[i]) - 1) << round;
    }
  }
}

}  // namespace
