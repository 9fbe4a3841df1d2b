// How the text of a result row is put together and handed out by the
// walk: the batch of entries each level holds, the
// partial row the last level extends, and the blocks the rows go out in.
#ifndef CHAINJOIN_ROWTEXT_H_
#define CHAINJOIN_ROWTEXT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
  std::vector<WalkEntry> entries;
  std::vector<KeyIndex::Candidates> matches;
  std::size_t nextParent = 0;
};

// Finished result rows of one chunk on their way to the ordered output, in
// blocks of a megabyte; a longer row spans blocks, so that no row, however
// long, is held whole.
class OutputBlock {
 public:
  static constexpr std::size_t kBlockSize = 1 << 20;

  explicit OutputBlock(OrderedOutput& output) : output_(output) { rows_.reserve(kBlockSize); }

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
  // Ends a row with `lineEnd`.
  void endRow(std::string_view lineEnd) { appendBytes(lineEnd); }
  void append(char byte) {
    if (rows_.size() < kBlockSize) {
      rows_.push_back(byte);
    } else {
      appendAcrossBlocks(std::string_view(&byte, 1));
    }
  }

  // Hands out what is left and marks the chunk finished.
  void finishChunk();

 private:
  void appendBytes(std::string_view bytes) {
    if (rows_.size() + bytes.size() <= kBlockSize) {
      rows_.append(bytes);
    } else {
      appendAcrossBlocks(bytes);
    }
  }
  void appendAcrossBlocks(std::string_view bytes);
  void appendReferred(std::string_view bytes);
  // Adds the rows to the output and takes a room for the next.
  void handOut();

  OrderedOutput& output_;
  std::string rows_;
  std::size_t chunk_ = 0;
  int referredFile_ = -1;  // None.
};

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

  explicit RowPrefix(std::size_t levels) : chain_(levels), lengths_(levels) {}

  // Makes this the partial row that ends with entry `entry` of level `level`.
  void build(const std::vector<LevelPlan>& plans, const std::vector<LevelBatch>& batches,
             std::size_t level, std::uint32_t entry);

  // Appends the partial row last built, which ends at level `level`, to
  // `out`. REQUIRES: the batches have not changed since it was built.
  void writeTo(const std::vector<LevelPlan>& plans, const std::vector<LevelBatch>& batches,
               std::size_t level, OutputBlock& out) const {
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
  std::string text_;
  std::vector<std::uint32_t> chain_;
  std::vector<std::size_t> lengths_;
  std::size_t valid_ = 0;
  std::size_t textLevels_ = 0;
};

#endif  // CHAINJOIN_ROWTEXT_H_
