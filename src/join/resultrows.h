// Result rows put together from the records of every level of the join
// through temporary files.
#ifndef CHAINJOIN_RESULTROWS_H_
#define CHAINJOIN_RESULTROWS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "spillfile.h"
#include "spillsources.h"

// Puts result rows together: rows of the first table, each followed by the
// payloads of the records that extend it, level by level, depth first, so
// that every level's records are read once, in order. The rows go to
// `emit` in blocks of whole rows, each of `blockBytes` or more but the last.
class ResultRows {
 public:
  // `levels` hands out each level's records from level 1 on (level 0's is
  // not used); `places` holds the place of each level's first record.
  ResultRows(std::vector<std::unique_ptr<PartialSource>> levels, std::vector<std::uint64_t> places,
             std::string_view lineEnd, std::size_t blockBytes,
             std::function<void(std::string&)> emit);

  // Writes the result rows that extend `row`, the first table's row at
  // `place`: depth first, each level's records taken in turn while they
  // extend the record taken last at the level before.
  void extend(std::string_view row, std::uint64_t place);

  // Hands out the rows not yet handed out.
  void finish();

 private:
  void advance(std::size_t level) { held_[level] = levels_[level]->next(heads_[level]) ? 1 : 0; }

  std::vector<std::unique_ptr<PartialSource>> levels_;
  std::vector<SpillRecord> heads_;      // Each level's next record,
  std::vector<char> held_;              // where there is one,
  std::vector<std::uint64_t> places_;   // and its place.
  std::vector<std::uint64_t> parents_;  // The place each level's records must extend,
  std::vector<std::size_t> marks_;      // and the length of the text before them.
  std::string_view lineEnd_;
  std::size_t blockBytes_;
  std::function<void(std::string&)> emit_;
  std::string text_;
  std::string block_;
};

#endif  // CHAINJOIN_RESULTROWS_H_
