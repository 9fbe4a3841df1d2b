#include "rowtext.h"

#include <functional>

#include "longlines.h"
#include "spillsources.h"

void RowPrefix::build(const std::vector<LevelPlan>& plans, const std::vector<LevelBatch>& batches,
                      std::size_t level, std::uint32_t entry) {
  // A first-table row is written from the input as it stands.
  if (level == 0) {
    chain_[0] = entry;
    valid_ = 1;
    textLevels_ = 0;
    return;
  }
  // Walk up from the entry until the chain meets entries already in place.
  std::size_t first = 0;
  for (std::size_t at = level + 1; at-- > 0;) {
    if (at < valid_ && chain_[at] == entry) {
      first = at + 1;
      break;
    }
    chain_[at] = entry;
    if (at > 0) entry = batches[at].entries[entry].parent;
  }
  textLevels_ = std::min(first, textLevels_);
  text_.resize(textLevels_ == 0 ? 0 : lengths_[textLevels_ - 1]);
  StringOut out{text_};
  for (std::size_t at = textLevels_; at <= level; ++at) {
    const std::string_view payload = batches[at].entries[chain_[at]].payload;
    if (text_.size() + payload.size() >= kMaxText) break;
    AppendPayload(plans[at], at, payload, out);
    lengths_[at] = text_.size();
    textLevels_ = at + 1;
  }
  valid_ = level + 1;
}

void OutputBlock::appendAcrossBlocks(std::string_view bytes) {
  while (rows_.size() + bytes.size() > kBlockSize) {
    const std::size_t room = kBlockSize - std::min(kBlockSize, rows_.size());
    rows_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    handOut();
  }
  rows_.append(bytes);
}

void OutputBlock::appendReferred(std::string_view bytes) {
  const std::function<void(std::string&)> handOutFull = [this](std::string&) { handOut(); };
  if (!AppendExpanded(bytes, referredFile_, rows_, kBlockSize, handOutFull)) InputReadFailed();
}

void OutputBlock::finishChunk() {
  if (rows_.size() < kBlockSize / 2) {
    // A short last block goes out in a string of its size, so that no
    // block waiting for its turn holds more than twice its bytes.
    std::string last(rows_);
    rows_.clear();
    output_.add(chunk_, last);
  } else {
    handOut();
  }
  output_.finish(chunk_);
}

void OutputBlock::handOut() {
  output_.add(chunk_, rows_);
  // A room grown by doubling would copy its rows over and over.
  if (rows_.capacity() < kBlockSize) rows_.reserve(kBlockSize);
}
