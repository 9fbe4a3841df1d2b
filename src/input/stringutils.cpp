/*
 * Cuts text by searching forward for a separator, where a count of 0 tells the whole-input variant
 * that nothing was appended.
 */
#include "stringutils.h"

namespace StringUtils {

std::size_t SplitBetweenSeparators(std::string_view input, std::string_view separator,
                                   std::vector<std::string_view>& results, bool keepEmpty) {
  // An empty separator matches everywhere without advancing, so the loop below would never end.
  if (input.empty() || separator.empty()) return 0;
  std::size_t found = input.find(separator);
  if (found == std::string_view::npos) return 0;

  std::size_t occurrences = 0;
  std::size_t pieceStart = 0;
  auto append = [&](std::string_view piece) {
    if (keepEmpty || !piece.empty()) results.push_back(piece);
  };
  while (found != std::string_view::npos) {
    ++occurrences;
    append(input.substr(pieceStart, found - pieceStart));
    pieceStart = found + separator.size();
    found = input.find(separator, pieceStart);
  }
  // After a trailing separator `pieceStart` equals input.size(), which substr accepts, giving an
  // empty last piece.
  append(input.substr(pieceStart));
  return occurrences;
}

void SplitAtSeparators(std::string_view input, std::string_view separator,
                       std::vector<std::string_view>& results) {
  // With an empty separator the count is also 0, so the input is appended whole.
  if (SplitBetweenSeparators(input, separator, results, true) == 0 && !input.empty()) {
    results.push_back(input);
  }
}

}  // namespace StringUtils
