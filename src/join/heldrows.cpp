/*
 * Keeps rows as consecutive lines of one text and finds them by key through an index over it.
 * Buffers are sized by reset, filled by add, then index points the plan at the finished text,
 * which lookups need. Rows holding references stand stripped in the text and whole in a side list,
 * which supplies their payloads.
 */
#include "heldrows.h"

#include "longlines.h"
#include "spillfile.h"

namespace {

// Bytes after the last row that a scan reading ahead may meet.
constexpr std::size_t kReadAhead = 64;

}  // namespace

HeldRows::HeldRows(const LevelLinks& links, const KeyHasher& hasher) : hasher_(hasher) {
  static_cast<LevelLinks&>(plan_) = links;
}

void HeldRows::reset(std::uint64_t rows, std::uint64_t bytes) {
  table_ = Table();
  standIns_.clear();
  // One line feed a row and the padding come on top: 10 rows of 200 bytes reserve 274.
  const auto text = static_cast<std::size_t>(bytes + rows + kReadAhead);
  if (text > text_.capacity()) std::string().swap(text_);
  text_.clear();
  text_.reserve(text);
  if (rows > rows_.capacity()) std::vector<KeyIndex::HashedRow>().swap(rows_);
  rows_.clear();
  rows_.reserve(static_cast<std::size_t>(rows));
}

void HeldRows::add(std::uint64_t hash, std::string_view line) {
  rows_.push_back(KeyIndex::HashedRow{hash, text_.size()});
  if (HoldsReference(line)) {
    standIns_.push_back(StandIn{text_.size(), std::string(line)});
    text_.append(WithoutReferences(line));
  } else {
    text_.append(line);
  }
  text_.push_back('\n');
}

void HeldRows::addAll(std::string_view batch) {
  for (SpillRecord record; SpillFile::Decode(batch, record);) add(record.place, record.text);
}

void HeldRows::index() {
  // The end is taken before padding, so the padding is no row; the pointers are taken after it,
  // since appending may move the text.
  const std::size_t end = text_.size();
  text_.append(kReadAhead, '\n');
  const std::string_view rows(text_.data(), end);
  table_ = Table("", 0, rows, rows_.size());
  plan_.table = &table_;
  plan_.rowsEnd = rows.data() + rows.size();
  // The index of the rows before gives its memory to this one's.
  if (index_ == nullptr) {
    index_ = std::make_unique<KeyIndex>(table_, plan_.link, hasher_, rows_);
  } else {
    index_->reindex(table_, rows_);
  }
  plan_.index = index_.get();
  plan_.standIns = standIns_.empty() ? nullptr : this;
}

bool HeldRows::meets(std::string_view probe) const {
  if (plan_.link.matchesAll()) return !rows_.empty();
  const RowReading reading(plan_, nullptr);
  const KeyIndex::Candidates candidates = index_->find(hasher_(probe));
  for (std::size_t at = candidates.begin; at != candidates.end; ++at) {
    WalkEntry entry;
    // Candidates share a hash, not surely a key, so each is checked until one matches.
    if (Extend(reading, 0, probe, index_->rowAt(at), entry)) return true;
  }
  return false;
}

std::string_view HeldRows::payloadOf(const char* row, std::string_view read) const {
  const auto at = static_cast<std::size_t>(row - text_.data());
  const auto standIn = std::lower_bound(
      standIns_.begin(), standIns_.end(), at,
      [](const StandIn& held, std::size_t position) { return held.at < position; });
  if (standIn == standIns_.end() || standIn->at != at || !plan_.hasPayload()) return read;
  const std::string_view line = standIn->line;
  return FieldSpan(line, plan_.link.columns, plan_.payloadLast);
}
