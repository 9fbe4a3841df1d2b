// How the text of a result row is put together and handed out by the
// walk: the batch of entries each level holds, the
// partial row the last level extends, and the blocks the rows go out in.
#ifndef CHAINJOIN_ROWTEXT_H_
#define CHAINJOIN_ROWTEXT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "keyindex.h"
#include "level.h"
#include "parallel.h"
#include "rowreading.h"

// The batch of one level. Invariant: `entries` are partial rows in (parent,
// row) order; matches[p] holds the candidate rows of parent p of the batch
// before that are not yet taken into a batch, and no parent before
// `nextParent` has any left.
struct LevelBatch {
  WorkerVector<WalkEntry> entries;
  WorkerVector<KeyIndex::Candidates> matches;
  std::size_t nextParent = 0;
};

// Copies the `count` bytes at `from` to `to`, from one Word to two, as a
// first and a last Word that may overlap.
template <class Word>
inline void CopyAsTwoWords(char* to, const char* from, std::size_t count) {
  Word first;
  Word last;
  std::memcpy(&first, from, sizeof(Word));
  std::memcpy(&last, from + count - sizeof(Word), sizeof(Word));
  std::memcpy(to, &first, sizeof(Word));
  std::memcpy(to + count - sizeof(Word), &last, sizeof(Word));
}

// Copies the `count` bytes at `from` to `to`; for the few bytes of a
// field, without a call.
inline void CopyBytes(char* to, const char* from, std::size_t count) {
  if (count > 16) {
    std::memcpy(to, from, count);
  } else if (count >= 8) {
    CopyAsTwoWords<std::uint64_t>(to, from, count);
  } else if (count >= 4) {
    CopyAsTwoWords<std::uint32_t>(to, from, count);
  } else if (count > 0) {
    to[0] = from[0];
    to[count / 2] = from[count / 2];
    to[count - 1] = from[count - 1];
  }
}

// Finished result rows of one chunk on their way to the ordered output, in
// blocks of a megabyte; a longer row spans blocks, so that no row, however
// long, is held whole. The block's room is its string, the whole megabyte
// of it, and the rows fill it up to `used_`.
class OutputBlock {
 public:
  static constexpr std::size_t kBlockSize = 1 << 20;
  static constexpr std::size_t kLeastRoom = 64 << 10;  // Bytes a room first grows to.

  explicit OutputBlock(OrderedOutput& output) : output_(output) { takeRoom(); }

  // Starts collecting the rows of chunk `chunk`.
  void start(std::size_t chunk) { chunk_ = chunk; }

  // Has what is appended from now on written with each reference to the
  // bytes of a long line (longlines.h) replaced by those bytes, read from
  // `file`.
  void readReferencesFrom(int file) { referredFile_ = file; }

  // Appends `bytes`, whole fields, to the rows. Throws RunError (exit code
  // 1) when bytes they refer to cannot be read.
  void append(std::string_view bytes) {
    if (referredFile_ >= 0 && HoldsReference(bytes)) {
      appendReferred(bytes);
    } else {
      appendBytes(bytes);
    }
  }
  // Ends a row with `end`: its line end, or the row's last bytes and then
  // its line end, where they hold no reference.
  void endRow(std::string_view end) { appendBytes(end); }
  void append(char byte) {
    if (used_ < rows_.size()) {
      rows_[used_++] = byte;
    } else {
      appendBeyondRoom(std::string_view(&byte, 1));
    }
  }

  // Adds a row of `length` bytes, which writeTo(out) writes with out's
  // append and endRow: in place where it fits in the block (`out` an
  // InPlace), else appended to the block (`out` the block itself).
  template <class WriteTo>
  void writeRow(std::size_t length, WriteTo writeTo);

  // Hands out what is left and marks the chunk finished.
  void finishChunk();

 private:
  void appendBytes(std::string_view bytes) {
    if (bytes.size() <= rows_.size() - used_) {
      CopyBytes(rows_.data() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
    } else {
      appendBeyondRoom(bytes);
    }
  }
  // Appends what the room's bytes so far do not hold: in the room grown,
  // or across blocks.
  void appendBeyondRoom(std::string_view bytes);
  void appendReferred(std::string_view bytes);
  // Adds the rows to the output and takes a room for the next.
  void handOut();
  // Makes sure the string may grow to a whole block without moving, the
  // rows in it kept.
  void takeRoom();
  // Grows the string's bytes, the room in use, to hold `length` more, or
  // more where the block affords. REQUIRES: used_ + length <= kBlockSize.
  void grow(std::size_t length);
  // Where `length` more bytes of rows may be written in place; null where
  // they do not fit in the block, or where their references are to be
  // expanded.
  char* roomFor(std::size_t length) {
    if (referredFile_ >= 0) return nullptr;
    if (length > rows_.size() - used_) {
      if (length > kBlockSize - used_) return nullptr;
      grow(length);
    }
    return rows_.data() + used_;
  }

  OrderedOutput& output_;
  // Its bytes are the room in use: they grow as rows need them, so that a
  // worker whose chunks make few rows touches no more memory than those.
  std::string rows_;
  std::size_t used_ = 0;
  std::size_t chunk_ = 0;
  int referredFile_ = -1;  // None.
};

// Appends as OutputBlock does, in place from `at`, where the caller has
// made room (OutputBlock::roomFor).
struct InPlace {
  char* at;
  void append(std::string_view bytes) {
    CopyBytes(at, bytes.data(), bytes.size());
    at += bytes.size();
  }
  void append(char byte) { *at++ = byte; }
  void endRow(std::string_view end) { append(end); }
};

template <class WriteTo>
void OutputBlock::writeRow(std::size_t length, WriteTo writeTo) {
  if (char* const room = roomFor(length)) {
    InPlace out{room};
    writeTo(out);
    used_ = static_cast<std::size_t>(out.at - rows_.data());
  } else {
    writeTo(*this);
  }
}

// The partial row that ends with a given entry, kept between calls: rows
// built one after another share their leading levels, which are not built
// again. Its text holds the payloads of the first levels, up to
// kMaxText bytes; the payloads past those are written from the entries
// themselves, so that a long row is never copied whole. Invariant: text_
// holds the payloads of the entries chain_[0 .. textLevels_) in order,
// lengths_[L] its length after level L, and chain_[0 .. valid_) stand.
class RowPrefix {
 public:
  static constexpr std::size_t kMaxText = 64 << 10;
  static constexpr std::size_t kLined = CacheLineAllocator<char>::kLinedFrom;

  // Its arrays, which every row rewrites, are large enough to be on cache
  // lines of their own (CacheLineAllocator) however short the chain.
  explicit RowPrefix(std::size_t levels)
      : chain_(std::max(levels, kLined / sizeof(std::uint32_t))),
        lengths_(std::max(levels, kLined / sizeof(std::size_t))) {
    text_.reserve(kLined);
  }

  // Makes this the partial row that ends with entry `entry` of level `level`.
  void build(const std::vector<LevelPlan>& plans, const std::vector<LevelBatch>& batches,
             std::size_t level, std::uint32_t entry);

  // The bytes of the partial row last built.
  std::size_t length() const { return length_; }

  // Appends the partial row last built, which ends at level `level`, to
  // `out`, an OutputBlock or InPlace. REQUIRES: the batches have not
  // changed since it was built.
  template <class Out>
  void writeTo(const std::vector<LevelPlan>& plans, const std::vector<LevelBatch>& batches,
               std::size_t level, Out& out) const {
    out.append(text_);
    for (std::size_t at = textLevels_; at <= level; ++at) {
      AppendPayload(plans[at], at, batches[at].entries[chain_[at]].payload, out);
    }
  }

  // To be called when the batch of `level` is replaced: the prefixes it
  // held no longer stand.
  void forgetFrom(std::size_t level) {
    valid_ = std::min(valid_, level);
    textLevels_ = std::min(textLevels_, level);
  }

 private:
  WorkerString text_;
  WorkerVector<std::uint32_t> chain_;
  WorkerVector<std::size_t> lengths_;
  std::size_t length_ = 0;
  std::size_t valid_ = 0;
  std::size_t textLevels_ = 0;
};

#endif  // CHAINJOIN_ROWTEXT_H_
