// The rows of a table, or of one part of it, held in memory as lines for
// the join through temporary files and looked up by key with a KeyIndex,
// as the join in memory looks up a table of the input.
#ifndef CHAINJOIN_HELDROWS_H_
#define CHAINJOIN_HELDROWS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keyhash.h"
#include "keyindex.h"
#include "level.h"
#include "rowreading.h"
#include "table.h"

// The rows held, each a line of one text, indexed by their key once all
// are added. A row too long to hold comes as its stand-in (longlines.h),
// whose references hold line feeds: the text holds it with its references
// taken out, so that its fields stand where the line's do, and the
// stand-in is kept beside it for what the row adds to a result row.
class HeldRows {
 public:
  // Bytes a row takes beyond its text, at most, while the index is built
  // and once it is: its line feed, its hash and start, its entry, its
  // buckets and its count.
  static constexpr std::uint64_t kRowCost = 42;

  // Rows of level `links` to be looked up with `hasher`.
  // REQUIRES: `hasher` outlives the rows.
  HeldRows(const LevelLinks& links, const KeyHasher& hasher);
  HeldRows(const HeldRows&) = delete;  // The plan points into the rows.
  HeldRows& operator=(const HeldRows&) = delete;

  // Drops the rows held and makes room for `rows` rows of `bytes` bytes in
  // all, reusing the memory of earlier rows where it is large enough, and
  // else giving it back before taking more.
  void reset(std::uint64_t rows, std::uint64_t bytes);

  // Adds a row's line, whose key has the hash `hash`.
  // REQUIRES: index() not called since reset().
  void add(std::uint64_t hash, std::string_view line);

  // Adds the rows of `batch`, records that SpillFile::Encode made of each
  // row's hash (as its place) and line, in order.
  void addAll(std::string_view batch);

  // Indexes the rows added.
  void index();

  // The rows as a level that the walk looks up (joinwalk.h), whose
  // plan.standIns is this where some are stand-ins. REQUIRES: index() called.
  const LevelPlan& plan() const { return plan_; }

  // Whether a row of the key `probe` is held, under a link without columns
  // whether any row is. REQUIRES: index() called.
  bool meets(std::string_view probe) const;

  // The payload of the row at `row`, read from the text as `read`: the
  // stand-in's own where the row is one.
  std::string_view payloadOf(const char* row, std::string_view read) const;

  // Hints for a batch of lookups, as KeyIndex's.
  void prefetch(std::uint64_t hash) const { index_->prefetchBucket(hash); }
  void prefetchRow(std::uint64_t hash) const { index_->prefetchCandidates(hash); }

  // Calls match(payload, probe) for every row whose key is `key`, of hash
  // `hash`, in the order the rows were added: what the row adds to a
  // result row after its ",", and its probe for the next level; every row
  // under a link without columns. REQUIRES: index() called.
  template <class Match>
  void forEachMatch(std::string_view key, std::uint64_t hash, Match match) const {
    const RowReading reading(plan_, nullptr);
    const KeyIndex::Candidates candidates = index_->find(hash);
    for (std::size_t at = candidates.begin; at != candidates.end; ++at) {
      WalkEntry entry;
      const char* const row = index_->rowAt(at);
      if (!Extend(reading, 0, key, row, entry)) continue;
      if (!standIns_.empty()) entry.payload = payloadOf(row, entry.payload);
      match(entry.payload, entry.probe);
    }
  }

 private:
  // Where a stand-in's row starts in text_, and the stand-in.
  struct StandIn {
    std::size_t at;
    std::string line;
  };
  LevelPlan plan_;
  const KeyHasher& hasher_;
  std::string text_;                       // The rows' lines, then bytes that reads ahead may meet.
  std::vector<KeyIndex::HashedRow> rows_;  // Where each row starts, and its key's hash.
  std::vector<StandIn> standIns_;          // In text order.
  Table table_;
  std::unique_ptr<KeyIndex> index_;
};

#endif  // CHAINJOIN_HELDROWS_H_
