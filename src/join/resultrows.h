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

#include "longlines.h"
#include "spillfile.h"
#include "spillsources.h"

// Puts result rows together: rows of the first table, each followed by the
// payloads of the records that extend it, level by level, depth first, so
// that every level's records are read once, in order. The rows go to
// `emit` in blocks of `blockBytes` or more but the last, each of whole rows
// but where a row that refers to bytes of the input (see longlines.h) is
// written across blocks, its bytes read back a block at a time.
class ResultRows {
 public:
  // `levels` hands out each level's records from level 1 on (level 0's is
  // not used); `places` holds the place of each level's first record;
  // `input` is the file the rows refer to.
  ResultRows(std::vector<std::unique_ptr<PartialSource>> levels, std::vector<std::uint64_t> places,
             int input, std::string_view lineEnd, std::size_t blockBytes,
             std::function<void(std::string&)> emit);

  // Writes the result rows that extend `row`, the first table's row at
  // `place`: depth first, each level's records taken in turn while they
  // extend the record taken last at the level before.
  void extend(std::string_view row, std::uint64_t place);

  // Hands out the rows not yet handed out.
  void finish();

  // Appends `row` and `lineEnd` to `block`, handing `block` to `emit`
  // whenever it reaches `blockBytes`; where the row refers to bytes of
  // `input`, they are read on the way. Throws RunError (exit code 1) when
  // they cannot be read.
  static void AppendRow(std::string_view row, std::string_view lineEnd, int input,
                        std::string& block, std::size_t blockBytes,
                        const std::function<void(std::string&)>& emit) {
    if (HoldsReference(row)) {
      if (!AppendExpanded(row, input, block, blockBytes, emit)) InputReadFailed();
    } else {
      block.append(row);
    }
    block.append(lineEnd);
    if (block.size() >= blockBytes) emit(block);
  }

 private:
  void advance(std::size_t level) { held_[level] = levels_[level]->next(heads_[level]) ? 1 : 0; }

  std::vector<std::unique_ptr<PartialSource>> levels_;
  std::vector<SpillRecord> heads_;      // Each level's next record,
  std::vector<char> held_;              // where there is one,
  std::vector<std::uint64_t> places_;   // and its place.
  std::vector<std::uint64_t> parents_;  // The place each level's records must extend,
  std::vector<std::size_t> marks_;      // and the length of the text before them.
  int input_;
  std::string_view lineEnd_;
  std::size_t blockBytes_;
  std::function<void(std::string&)> emit_;
  std::string text_;
  std::string block_;
};

#endif  // CHAINJOIN_RESULTROWS_H_
