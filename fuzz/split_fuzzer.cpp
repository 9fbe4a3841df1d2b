// Fuzzes the splitter: the first byte picks the separator's length, the
// rest is separator then text. Checks the pieces against the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "stringutils.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t separatorLength = std::min<std::size_t>(data[0] % 4, bytes.size());
  const std::string_view separator = bytes.substr(0, separatorLength);
  const std::string_view input = bytes.substr(separatorLength);

  std::vector<std::string_view> kept = {"sentinel"};
  std::vector<std::string_view> dropped;
  const std::size_t count = StringUtils::SplitBetweenSeparators(input, separator, kept, true);
  Require(StringUtils::SplitBetweenSeparators(input, separator, dropped, false) == count);
  Require(kept.front() == "sentinel");
  kept.erase(kept.begin());
  if (count == 0) {
    Require(kept.empty() && dropped.empty());
    Require(input.empty() || separator.empty() || input.find(separator) == std::string_view::npos);
    return 0;
  }
  // With empties kept, the pieces joined by the separator give the text back.
  Require(kept.size() == count + 1);
  std::string joined(kept.front());
  for (std::size_t i = 1; i < kept.size(); ++i) joined.append(separator).append(kept[i]);
  Require(joined == input);
  // Dropping empties keeps the others, in order.
  std::size_t next = 0;
  for (std::string_view piece : kept) {
    if (piece.empty()) continue;
    Require(next < dropped.size() && dropped[next++] == piece);
  }
  Require(next == dropped.size());
  return 0;
}
