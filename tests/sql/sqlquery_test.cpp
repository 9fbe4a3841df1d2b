/*
 * Checks that ConcatTerms nests its parentheses as a balanced tree would, since a plain chain of
 * 1,000 terms could nest far deeper.
 */
#include "sqlquery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(SqlText, ConcatenationDepthGrowsWithTheLogarithmOfTheTerms) {
  for (std::size_t count : {1u, 2u, 3u, 1000u}) {
    std::vector<std::string> terms;
    for (std::size_t i = 0; i < count; ++i)
      terms.push_back(std::string("t").append(std::to_string(i)));
    const std::string text = ConcatTerms(terms, 0, terms.size());
    std::size_t depth = 0;
    std::size_t deepest = 0;
    for (char c : text) {
      depth += c == '(';
      deepest = std::max(deepest, depth);
      depth -= c == ')';
    }
    // bound is the base-2 logarithm of count, rounded up: 0, 1, 2 and 10 for the four counts.
    std::size_t bound = 0;
    while ((std::size_t{1} << bound) < count) ++bound;
    EXPECT_EQ(deepest, bound) << count;
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '|')), 2 * (count - 1));
  }
}

}  // namespace
