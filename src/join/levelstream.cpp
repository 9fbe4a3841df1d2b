#include "levelstream.h"

#include <utility>

LevelStream::LevelStream(std::unique_ptr<PartialSource> source, std::uint64_t firstPlace)
    : source_(std::move(source)), nextPlace_(firstPlace) {
  advance();
}

void LevelStream::advance() { held_ = source_->next(head_); }

void LevelStream::takeRows(std::size_t most, std::vector<WalkEntry>& entries) {
  entries.clear();
  bytes_.clear();
  batchBase_ = nextPlace_;
  while (held_ && entries.size() < most) {
    keep(0, entries);
    advance();
  }
  pointTo(entries);
}

void LevelStream::takeRecords(const LevelStream& before, std::size_t parents, std::size_t most,
                              LevelBatch& batch) {
  batch.entries.clear();
  bytes_.clear();
  batchBase_ = nextPlace_;
  while (batch.nextParent < parents && batch.entries.size() < most) {
    if (held_ && head_.place == before.batchBase_ + batch.nextParent) {
      keep(static_cast<std::uint32_t>(batch.nextParent), batch.entries);
      advance();
    } else {
      ++batch.nextParent;
    }
  }
  pointTo(batch.entries);
}

void LevelStream::keep(std::uint32_t parent, std::vector<WalkEntry>& entries) {
  starts_.push_back(bytes_.size());
  bytes_.append(head_.text).append(head_.probe);
  entries.push_back({parent, {}, {}});
  lengths_.push_back({head_.text.size(), head_.probe.size()});
  ++nextPlace_;
}

void LevelStream::pointTo(std::vector<WalkEntry>& entries) {
  // Views are made once the batch is full, as bytes_ may move while it
  // grows.
  const char* const base = bytes_.data();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const char* const payload = base + starts_[i];
    entries[i].payload = {payload, lengths_[i].payload};
    entries[i].probe = {payload + lengths_[i].payload, lengths_[i].probe};
  }
  starts_.clear();
  lengths_.clear();
}
