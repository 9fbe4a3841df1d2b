#include "rowtext.h"

#include <algorithm>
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
    length_ = batches[0].entries[entry].payload.size();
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
  StringOut<WorkerString> out{text_};
  for (std::size_t at = textLevels_; at <= level; ++at) {
    const std::string_view payload = batches[at].entries[chain_[at]].payload;
    if (text_.size() + payload.size() >= kMaxText) break;
    AppendPayload(plans[at], at, payload, out);
    lengths_[at] = text_.size();
    textLevels_ = at + 1;
  }
  length_ = text_.size();
  for (std::size_t at = textLevels_; at <= level; ++at) {
    length_ += PayloadLength(plans[at], at, batches[at].entries[chain_[at]].payload);
  }
  valid_ = level + 1;
}

void OutputBlock::grow(std::size_t length) {
  // Doubling the bytes in use moves nothing (the room's capacity is a
  // block) and clears each byte once until the room is handed out.
  const std::size_t wanted = std::max({used_ + length, 2 * rows_.size(), kLeastRoom});
  rows_.resize(std::min(kBlockSize, wanted));
}

void OutputBlock::appendBeyondRoom(std::string_view bytes) {
  while (bytes.size() > kBlockSize - used_) {
    const std::size_t room = kBlockSize - used_;
    rows_.resize(kBlockSize);
    CopyBytes(rows_.data() + used_, bytes.data(), room);
    used_ = kBlockSize;
    bytes.remove_prefix(room);
    handOut();
  }
  if (bytes.size() > rows_.size() - used_) grow(bytes.size());
  CopyBytes(rows_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void OutputBlock::appendReferred(std::string_view bytes) {
  // The expansion appends to the string, which holds the rows alone
  // meanwhile, and hands it out whole as it fills.
  rows_.resize(used_);
  const std::function<void(std::string&)> handOutFull = [this](std::string&) {
    used_ = rows_.size();
    handOut();
    rows_.resize(used_);
  };
  const bool read = AppendExpanded(bytes, referredFile_, rows_, kBlockSize, handOutFull);
  used_ = rows_.size();
  takeRoom();
  if (!read) InputReadFailed();
}

void OutputBlock::finishChunk() {
  if (used_ < kBlockSize / 2) {
    // A short last block goes out in a string of its size, so that no
    // block waiting for its turn holds more than twice its bytes.
    std::string last = rows_.substr(0, used_);
    used_ = 0;
    output_.add(chunk_, last);
  } else {
    handOut();
  }
  output_.finish(chunk_);
}

void OutputBlock::handOut() {
  rows_.resize(used_);
  output_.add(chunk_, rows_);
  used_ = 0;
  takeRoom();
}

void OutputBlock::takeRoom() {
  // A room whose capacity grew by doubling would copy its rows over and
  // over.
  if (rows_.capacity() < kBlockSize) rows_.reserve(kBlockSize);
}
