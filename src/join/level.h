// One level of a chained join, whichever join walks it: how its rows meet
// the level before and the next, and what a row adds to a result row.
//
// Levels are numbered by query table: level 0 is the first table, level L
// the L-th table after it.
#ifndef CHAINJOIN_LEVEL_H_
#define CHAINJOIN_LEVEL_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fields.h"
#include "keyindex.h"
#include "linkkey.h"
#include "longlines.h"
#include "queryplan.h"
#include "table.h"

class HeldRows;

// How the rows of one level meet those of the levels beside it, and which
// of their fields a result row takes.
struct LevelLinks {
  // How this level's rows meet the level before (no columns at level 0),
  // and how the next level's rows meet this one's (no columns, probeFirst
  // past the last attribute, when the next level does not look them up or
  // there is none).
  LinkKey link;
  LinkKey next;
  // The last field a row adds to a result row: the table's last attribute.
  // The fields from link.columns up to it are the row's payload; all of the
  // first table's row.
  std::size_t payloadLast = 0;

  bool hasPayload() const { return link.columns <= payloadLast; }
  bool probed() const { return !next.matchesAll(); }

  // The key of the row line `line` under `link`: empty without columns.
  std::string_view key(std::string_view line) const {
    return link.matchesAll() ? std::string_view() : FieldSpan(line, 0, link.lastKeyField());
  }
  // The probe the row line `line` offers the next level: empty when it is
  // not probed.
  std::string_view probe(std::string_view line) const {
    if (!probed()) return {};
    return FieldSpan(line, next.probeFirst, next.probeFirst + next.lastKeyField());
  }
  // The fields a line longer than can be held keeps whole: its key and its
  // probe.
  KeptFields keptFields() const {
    KeptFields kept;
    kept.firstEnd = link.columns;
    if (probed()) {
      kept.secondBegin = next.probeFirst;
      kept.secondEnd = next.probeFirst + next.columns;
    }
    kept.attributes = payloadLast + 1;
    return kept;
  }
};

// Appends what a row of level `level` adds to a result row: the whole row
// at level 0, else its payload after a ",", or nothing. `out` appends
// bytes and single bytes, as OutputBlock and StringOut do.
template <class Out>
void AppendPayload(const LevelLinks& links, std::size_t level, std::string_view payload, Out& out) {
  if (level == 0) {
    out.append(payload);
  } else if (links.hasPayload()) {
    out.append(',');
    out.append(payload);
  }
}

// The bytes AppendPayload appends.
inline std::size_t PayloadLength(const LevelLinks& links, std::size_t level,
                                 std::string_view payload) {
  if (level == 0) return payload.size();
  return links.hasPayload() ? payload.size() + 1 : 0;
}

// A string that appends as OutputBlock does.
template <class String>
struct StringOut {
  String& text;
  void append(std::string_view bytes) { text.append(bytes); }
  void append(char byte) { text.push_back(byte); }
};

// The links of level `level` of `plan`. REQUIRES: level < plan.tables.size().
LevelLinks LinksOf(const JoinPlan& plan, std::size_t level);

// A level held in memory: its table's row text and, after level 0, the
// index that finds its rows by key.
struct LevelPlan : LevelLinks {
  const Table* table = nullptr;
  const char* rowsEnd = nullptr;    // Where the table's row text ends.
  std::size_t rowReach = 0;         // From a row's start to its typical end.
  const KeyIndex* index = nullptr;  // Null at level 0.
  // Where some of its rows are stand-ins of rows too long to hold
  // (heldrows.h), what they add to a result row; else null.
  const HeldRows* standIns = nullptr;

  // The probe that the row at `row`, whose text may be read up to `end`,
  // offers the next level. REQUIRES: probed().
  std::string_view probeOf(const char* row, const char* end) const {
    const RowScan scan = ScanRow(row, end, -1, next.probeFirst, payloadLast);
    return {scan.markStart, static_cast<std::size_t>(scan.lastEnd - scan.markStart)};
  }
};

// A plan for each level of `plan` with its links alone, its rows not yet
// placed.
std::vector<LevelPlan> LinkedPlans(const JoinPlan& plan);

#endif  // CHAINJOIN_LEVEL_H_
