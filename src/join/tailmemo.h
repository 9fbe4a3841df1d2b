// The text that the rows of a small last level add to result rows,
// remembered by the short key of the partial rows they extend.
#ifndef CHAINJOIN_TAILMEMO_H_
#define CHAINJOIN_TAILMEMO_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keyindex.h"
#include "parallel.h"
#include "shortkeymemo.h"

// For the keys of up to 8 bytes met last, the candidates that the last
// level's index gives each and the tails those candidates add to a result
// row, in order: what each adds (AppendPayload), then the line end. A
// partial row whose key is met again has its result rows written from
// them, without its candidates being looked up, read and compared again.
// A key whose tails a slot cannot hold is remembered as such, with its
// candidates, so that it costs one comparison over the walk's own. Keys
// that share a slot push each other out.
class TailMemo {
 public:
  static constexpr std::size_t kMostRows = 8;
  static constexpr std::size_t kText = 96;  // Bytes of tails a slot holds.
  static constexpr unsigned kSlotBits = 7;

  // The tails of one key.
  struct Tails {
    std::uint64_t bits = 0;
    std::size_t length = 0;           // Of the key; 0: no key, as the empty key is not kept.
    KeyIndex::Candidates candidates;  // All of the key's, as the index gives them.
    bool held = false;                // Whether every tail of the key is held below.
    std::uint8_t rows = 0;
    std::uint8_t ends[kMostRows] = {};  // Where each tail ends in `text`.
    // The partial rows that die here: its candidates whose key is another,
    // or the one that extends none.
    std::uint32_t dead = 0;
    char text[kText] = {};

    // Tail `row`. REQUIRES: held and row < rows.
    std::string_view tail(std::size_t row) const {
      const std::size_t begin = row == 0 ? 0 : ends[row - 1];
      return {text + begin, static_cast<std::size_t>(ends[row] - begin)};
    }
  };

  // Appends the tails of a key to its Tails, as OutputBlock appends
  // (AppendPayload), while they hold them.
  struct TailOut {
    Tails& tails;
    std::size_t used = 0;
    void append(std::string_view bytes);
    void append(char byte) { append(std::string_view(&byte, 1)); }
    // Ends the tail of a row. Where the Tails cannot hold it, they are no
    // longer held.
    void endTail();
  };

  // The memory the memo holds once it has been used.
  static constexpr std::uint64_t Memory() {
    return (std::uint64_t{1} << kSlotBits) * sizeof(Tails);
  }

  // True for the keys the memo remembers.
  static bool Remembers(std::string_view key) {
    return !key.empty() && key.size() <= ShortKeyMemo::kLongestKey;
  }

  // The slot of `key`, which holds its candidates and tails when `known`
  // is set true, and is otherwise emptied for them. REQUIRES: Remembers(key).
  Tails& slotOf(std::string_view key, bool& known);

 private:
  WorkerVector<Tails> slots_;  // Taken on first use.
};

#endif  // CHAINJOIN_TAILMEMO_H_
