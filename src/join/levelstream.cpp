#include "levelstream.h"

#include <algorithm>
#include <utility>

namespace {

// A batch's bytes grow by at most this beyond what they must hold once
// they are this large, and are given back after a batch that took more, so
// that a row megabytes long costs its length once, and only while its
// batch lasts.
constexpr std::size_t kGrowth = 256 << 10;
constexpr std::size_t kKeptBytes = 1 << 20;

}  // namespace

LevelStream::LevelStream(std::unique_ptr<PartialSource> source, std::uint64_t firstPlace)
    : source_(std::move(source)), nextPlace_(firstPlace) {
  advance();
}

void LevelStream::advance() { held_ = source_->next(head_); }

void LevelStream::startBatch() {
  if (bytes_.capacity() > kKeptBytes) std::vector<char>().swap(bytes_);
  bytes_.clear();
  batchBase_ = nextPlace_;
}

void LevelStream::takeRows(std::size_t most, WorkerVector<WalkEntry>& entries) {
  entries.clear();
  startBatch();
  while (held_ && entries.size() < most) {
    keep(0, entries);
    advance();
  }
  pointTo(entries);
}

void LevelStream::takeRecords(const LevelStream& before, std::size_t parents, std::size_t most,
                              LevelBatch& batch) {
  batch.entries.clear();
  startBatch();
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

void LevelStream::append(std::string_view bytes) {
  const std::size_t needed = bytes_.size() + bytes.size();
  if (needed > bytes_.capacity()) bytes_.reserve(needed + std::min(needed, kGrowth));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void LevelStream::keep(std::uint32_t parent, WorkerVector<WalkEntry>& entries) {
  const std::string_view text = head_.text;
  const std::string_view probe = head_.probe;
  Spans spans{bytes_.size(), text.size(), 0, probe.size()};
  append(text);
  // A first-table row's probe lies within its text, and is not copied again.
  if (probe.data() >= text.data() && probe.data() + probe.size() <= text.data() + text.size()) {
    spans.probe = spans.payload + static_cast<std::size_t>(probe.data() - text.data());
  } else {
    spans.probe = bytes_.size();
    append(probe);
  }
  spans_.push_back(spans);
  entries.push_back({parent, {}, {}});
  ++nextPlace_;
}

void LevelStream::pointTo(WorkerVector<WalkEntry>& entries) {
  // Views are made once the batch is full, as bytes_ may move while it
  // grows.
  const char* const base = bytes_.data();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Spans& spans = spans_[i];
    entries[i].payload = {base + spans.payload, spans.payloadLength};
    entries[i].probe = {base + spans.probe, spans.probeLength};
  }
  spans_.clear();
}
