// Cutting text at a separator.
#ifndef CHAINJOIN_STRINGUTILS_H_
#define CHAINJOIN_STRINGUTILS_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace StringUtils {

// Appends to `results` the pieces of `input` that lie between the
// non-overlapping, leftmost-first occurrences of `separator`, and returns the
// number of occurrences. With `keepEmpty` false, empty pieces are dropped
// (the count is unchanged). Nothing is appended, and 0 is returned, when
// `input` or `separator` is empty or `separator` does not occur in `input`.
// `results` is only appended to, never cleared. The pieces are views into
// `input`, which must outlive them.
//
//   SplitBetweenSeparators("a,,b", ",", v, true)  appends "a", "", "b" and returns 2.
//   SplitBetweenSeparators("abc", ",", v, true)   appends nothing and returns 0.
//   SplitBetweenSeparators("aaaa", "aa", v, true) appends "", "", "" and returns 2.
std::size_t SplitBetweenSeparators(std::string_view input, std::string_view separator,
                                   std::vector<std::string_view>& results, bool keepEmpty);

// Like SplitBetweenSeparators with empty pieces kept, except that a non-empty `input`
// without `separator` is appended whole as one piece. An empty `input` still
// appends nothing.
//
//   SplitAtSeparators("a int", ", ", v) appends "a int".
//   SplitAtSeparators("", ", ", v)      appends nothing.
void SplitAtSeparators(std::string_view input, std::string_view separator,
                       std::vector<std::string_view>& results);

}  // namespace StringUtils

#endif  // CHAINJOIN_STRINGUTILS_H_
