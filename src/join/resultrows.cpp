/*
 * Keeps one record of lookahead per level and compares its place with the number of the record
 * last taken a level up, so one forward pass is enough. This needs extend to be called in
 * ascending order of place, and finish after the last call.
 */
#include "resultrows.h"

#include <utility>

ResultRows::ResultRows(std::vector<std::unique_ptr<PartialSource>> levels,
                       std::vector<std::uint64_t> places, int input, std::string_view lineEnd,
                       std::size_t blockBytes, std::function<void(std::string&)> emit)
    : levels_(std::move(levels)),
      heads_(levels_.size()),
      held_(levels_.size()),
      places_(std::move(places)),
      parents_(levels_.size()),
      marks_(levels_.size()),
      input_(input),
      lineEnd_(lineEnd),
      blockBytes_(blockBytes),
      emit_(std::move(emit)) {
  // Rows up to a sixteenth of a block long fill a block without moving it.
  block_.reserve(blockBytes + blockBytes / 16);
  for (std::size_t level = 1; level < levels_.size(); ++level) advance(level);
}

void ResultRows::extend(std::string_view row, std::uint64_t place) {
  text_.assign(row);
  const std::size_t last = levels_.size() - 1;
  std::size_t level = 1;
  parents_[1] = place;
  marks_[1] = text_.size();
  while (level > 0) {
    // A head at another place ends this parent: with heads at 7, 7, 8 and parent 7, two are taken
    // and 8 waits for a later parent.
    if (!held_[level] || heads_[level].place != parents_[level]) {
      --level;
      continue;
    }
    // Drops the previous sibling's payload and whatever deeper levels added after it.
    text_.resize(marks_[level]);
    text_.append(heads_[level].text);
    const std::uint64_t taken = places_[level]++;
    advance(level);
    if (level == last) {
      AppendRow(text_, lineEnd_, input_, block_, blockBytes_, emit_);
    } else {
      ++level;
      parents_[level] = taken;
      marks_[level] = text_.size();
    }
  }
}

void ResultRows::finish() {
  if (!block_.empty()) emit_(block_);
}
