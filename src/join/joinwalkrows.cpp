// The walk's rows written out: those of a chain of one table, and those
// that a last level's rows finish, read from its candidates or from the
// tails remembered of the parent's key.
#include <cstdint>
#include <string_view>

#include "heldrows.h"
#include "joinwalk.h"

// Runs when the chain has a single table, so there is no partial row to prepend: each entry's
// payload goes out as it stands, followed by the line end.
void JoinWalker::writeFirstLevel() {
  for (const WalkEntry& entry : batches_[0].entries) {
    block_.writeRow(entry.payload.size() + lineEnd_.size(), [&](auto& out) {
      out.append(entry.payload);
      out.endRow(lineEnd_);
    });
  }
}

// Relies on prefix_ having been built for the row's parent: writeCandidates does this before its
// first call for a parent. The length handed to the block is the sum of the three parts the
// callback appends, so a part added to one must be added to the other.
void JoinWalker::writeRow(std::size_t last, std::string_view payload) {
  const LevelPlan& plan = plans_[last];
  const std::size_t length =
      prefix_.length() + PayloadLength(plan, last, payload) + lineEnd_.size();
  block_.writeRow(length, [&](auto& out) {
    prefix_.writeTo(plans_, batches_, last - 1, out);
    AppendPayload(plan, last, payload, out);
    out.endRow(lineEnd_);
  });
}

void JoinWalker::writeLastLevel() {
  const std::size_t last = batches_.size() - 1;
  if (last < streams_.size()) return writeStreamedLevel();
  const RowReading reading(plans_[last], rowsMemo(last));
  const WorkerVector<WalkEntry>& parents = batches_[last - 1].entries;
  // lookUpMatches clears the matches when the last level remembers tails, so their count then
  // differs from that of the parents. walkPiece sets one candidate range for one parent, so a
  // piece that starts at the last level counts as looked up.
  const WorkerVector<KeyIndex::Candidates>& matches = batches_[last].matches;
  // Without candidates where lookUpMatches left them to be looked up here.
  const bool lookedUp = matches.size() == parents.size();
  for (std::uint32_t parent = 0; parent < parents.size(); ++parent) {
    if (lookedUp) {
      writeCandidates(reading, parent, matches[parent]);
    } else {
      writeRemembered(reading, parent);
    }
  }
}

void JoinWalker::writeRemembered(const RowReading& reading, std::uint32_t parent) {
  const std::size_t last = batches_.size() - 1;
  const KeyIndex& index = *plans_[last].index;
  const std::string_view probe = batches_[last - 1].entries[parent].probe;
  if (!TailMemo::Remembers(probe)) {
    const KeyIndex::Candidates candidates = index.find(index.hasher()(probe));
    // lookUpMatches returned before counting for this level, so a parent without a match is
    // counted as dead here.
    if (candidates.empty()) ++spent_;
    writeCandidates(reading, parent, candidates);
    return;
  }
  bool known = false;
  TailMemo::Tails& tails = tails_.slotOf(probe, known);
  // Only a key not yet known costs a lookup and a reading of its rows; later parents with the same
  // key reuse the slot.
  if (!known) readTails(reading, parent, index.find(index.hasher()(probe)), tails);
  if (tails.held) {
    writeTails(parent, tails);
  } else {
    // Tails that are not held may be incomplete, so the rows are read again from the candidates.
    // writeCandidates counts the dead and written rows itself, and the slot's own counts go
    // unused.
    writeCandidates(reading, parent, tails.candidates);
  }
}

void JoinWalker::writeCandidates(const RowReading& reading, std::uint32_t parent,
                                 KeyIndex::Candidates candidates) {
  const std::size_t last = batches_.size() - 1;
  const LevelPlan& plan = plans_[last];
  const std::string_view probe = batches_[last - 1].entries[parent].probe;
  bool built = false;
  for (std::size_t at = candidates.begin; at != candidates.end; ++at) {
    WalkEntry entry;
    const char* const row = plan.index->rowAt(at);
    if (!Extend(reading, parent, probe, row, entry)) {
      ++spent_;
      continue;
    }
    if (plan.standIns != nullptr) entry.payload = plan.standIns->payloadOf(row, entry.payload);
    // The prefix is built at the first match only, so a parent whose candidates all fail never
    // pays for it. With three candidates of which the second has another key, it is built once,
    // written_ grows by 2 and spent_ by 1.
    if (!built) {
      prefix_.build(plans_, batches_, last - 1, parent);
      built = true;
    }
    writeRow(last, entry.payload);
    ++written_;
  }
}

void JoinWalker::readTails(const RowReading& reading, std::uint32_t parent,
                           KeyIndex::Candidates candidates, TailMemo::Tails& tails) {
  const std::size_t last = batches_.size() - 1;
  const LevelPlan& plan = plans_[last];
  const std::string_view probe = batches_[last - 1].entries[parent].probe;
  // Stored before any row is read, so that writeRemembered can fall back on the candidates if the
  // tails end up not held.
  tails.candidates = candidates;
  if (candidates.empty()) tails.dead = 1;  // The partial row itself.
  TailMemo::TailOut out{tails};
  for (std::size_t at = candidates.begin; at != candidates.end && tails.held; ++at) {
    WalkEntry entry;
    if (Extend(reading, parent, probe, plan.index->rowAt(at), entry)) {
      AppendPayload(plan, last, entry.payload, out);
      out.append(lineEnd_);
      out.endTail();
    } else {
      ++tails.dead;
    }
  }
}

void JoinWalker::writeTails(std::uint32_t parent, const TailMemo::Tails& tails) {
  // Counted for each parent that has the key, not just the one that read the tails in: with 5
  // candidates of which 3 match, each adds 2 to spent_ and 3 to written_. This comes before the
  // early return so that parents without result rows still count.
  spent_ += tails.dead;
  written_ += tails.rows;
  if (tails.rows == 0) return;
  const std::size_t last = batches_.size() - 1;
  // Each row is the partial row, then a tail, which ends with the line end.
  auto writeEach = [&](std::size_t prefixLength, auto writePrefix) {
    for (std::size_t row = 0; row < tails.rows; ++row) {
      const std::string_view tail = tails.tail(row);
      block_.writeRow(prefixLength + tail.size(), [&](auto& out) {
        writePrefix(out);
        out.endRow(tail);
      });
    }
  };
  if (last == 1) {
    // The partial row is a first-table row, written as the input holds it.
    const std::string_view first = batches_[0].entries[parent].payload;
    writeEach(first.size(), [&](auto& out) { out.append(first); });
  } else {
    prefix_.build(plans_, batches_, last - 1, parent);
    writeEach(prefix_.length(),
              [&](auto& out) { prefix_.writeTo(plans_, batches_, last - 1, out); });
  }
}
