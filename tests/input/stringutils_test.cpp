/*
 * Checks the two ways of cutting text at a separator against tables of cases.
 * SplitBetweenSeparators returns the number of separators and gives no piece when there is none.
 * SplitAtSeparators gives a non-empty text without a separator back as one piece.
 */
#include "stringutils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Pieces = std::vector<std::string_view>;

// One input with the pieces expected when empty ones are kept and when they are dropped. The count
// of separators is the same either way.
struct SplitCase {
  std::string_view input;
  std::string_view separator;
  Pieces keptEmpty;
  Pieces droppedEmpty;
  std::size_t occurrences;
};

// Matches are taken from left to right and never overlap: "aaa" at "aa" has one, leaving "" and
// "a", and "aaaa" has two, leaving three empty pieces. With empty pieces kept, n separators give n
// + 1 pieces, unless n is 0. An empty separator matches nowhere.
const SplitCase kSplitCases[] = {
    {"a,b,c", ",", {"a", "b", "c"}, {"a", "b", "c"}, 2},
    {"abc", ",", {}, {}, 0},
    {",a", ",", {"", "a"}, {"a"}, 1},
    {"a,", ",", {"a", ""}, {"a"}, 1},
    {"a,,b", ",", {"a", "", "b"}, {"a", "b"}, 2},
    {",", ",", {"", ""}, {}, 1},
    {",,", ",", {"", "", ""}, {}, 2},
    {"", ",", {}, {}, 0},
    {"abc", "", {}, {}, 0},
    {"x int, y int", ", ", {"x int", "y int"}, {"x int", "y int"}, 1},
    {"a, b,c", ", ", {"a", "b,c"}, {"a", "b,c"}, 1},
    {"a, b, c", ",", {"a", " b", " c"}, {"a", " b", " c"}, 2},
    {"x int", " ", {"x", "int"}, {"x", "int"}, 1},
    {"x  int", " ", {"x", "", "int"}, {"x", "int"}, 2},
    {",,,", ",,", {"", ","}, {","}, 1},
    {"aaa", "aa", {"", "a"}, {"a"}, 1},
    {"aaaa", "aa", {"", "", ""}, {}, 2},
    {"a,b", "a,b", {"", ""}, {}, 1},
    {"ab", "abc", {}, {}, 0},
    {std::string_view("a\0b", 3), std::string_view("\0", 1), {"a", "b"}, {"a", "b"}, 1},
};

TEST(SplitBetweenSeparators, CutsAtEveryOccurrenceAndCountsThem) {
  for (std::size_t i = 0; i < std::size(kSplitCases); ++i) {
    const SplitCase& c = kSplitCases[i];
    SCOPED_TRACE(testing::Message()
                 << "case " << i << ": '" << c.input << "' at '" << c.separator << "'");
    Pieces kept, dropped;
    EXPECT_EQ(StringUtils::SplitBetweenSeparators(c.input, c.separator, kept, true), c.occurrences);
    EXPECT_EQ(StringUtils::SplitBetweenSeparators(c.input, c.separator, dropped, false),
              c.occurrences);
    EXPECT_THAT(kept, ElementsAreArray(c.keptEmpty));
    EXPECT_THAT(dropped, ElementsAreArray(c.droppedEmpty));
  }
}

TEST(SplitBetweenSeparators, AppendsAfterWhatTheListHolds) {
  Pieces results = {"z"};
  EXPECT_EQ(StringUtils::SplitBetweenSeparators("a,b", ",", results, true), 1u);
  EXPECT_THAT(results, ElementsAre("z", "a", "b"));
}

// Empty pieces are kept here, so ", " alone gives two, while an empty text gives none.
TEST(SplitAtSeparators, TakesANonEmptyTextWithoutSeparatorAsOnePiece) {
  struct {
    std::string_view input;
    Pieces pieces;
  } const cases[] = {
      {"a int", {"a int"}}, {"7", {"7"}}, {"", {}}, {"a int, b int", {"a int", "b int"}},
      {", ", {"", ""}},
  };
  for (const auto& c : cases) {
    Pieces results;
    StringUtils::SplitAtSeparators(c.input, ", ", results);
    EXPECT_THAT(results, ElementsAreArray(c.pieces)) << "input '" << c.input << "'";
  }
}

}  // namespace
