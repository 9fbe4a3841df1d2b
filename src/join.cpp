// The chained join.
//
// The query names tables T0, T1, ..., Tn in order. Each adjacent pair
// (left, right) is linked by the left table's last attribute name: the link
// column L is the first attribute of the right table with that name (-1 when
// there is none), and the pair shares its overlap of L + 1 columns: right
// column i, for i from 0 to L, pairs with left column (A - L - 1 + i), where
// A is the left table's attribute count. Only the last left attribute is
// matched by name; the other shared columns follow by position.
//
// A result row is T0's row as its line reads, then for each later table the
// fields of its matching row after the overlap, up to its last attribute.
// Rows come out depth-first, exactly as nested loops in query order produce
// them. Example, L = 1 for (Enrol, Offer) and -1 for (Offer, Shift):
//
//   Enrol 'ann,db,fall'   Offer 'db,fall,r1'   Shift 'am,4'
//                         Offer 'db,fall,r4'   Shift 'pm,3'
//   gives 'ann,db,fall,r1,am,4', 'ann,db,fall,r1,pm,3',
//         'ann,db,fall,r4,am,4', 'ann,db,fall,r4,pm,3'.
//
// Instead of trying every right row, each right table is indexed once by its
// first L + 1 fields (KeyIndex); a left row looks up the bytes of its last
// L + 1 fields and walks the matching right rows in ascending order, which
// is the order in which the nested loops would have met them. A cross
// product (L = -1) walks all right rows. The depth-first walk keeps one
// frame per level instead of recursing, so a query of any length runs in
// bounded stack, and finished rows go out in blocks, so memory does not grow
// with the result.
#include "join.h"

#include <algorithm>
#include <set>

#include "errors.h"
#include "stringutils.h"

namespace {

constexpr std::size_t kBlockSize = 1 << 20;  // Bytes of rows handed out at once.
constexpr std::size_t kBatchSize = 512;      // Partial rows per level and batch.
constexpr std::size_t kLookupRun = 32;        // Lookups whose reads overlap.

// Overlap of a pair: the number of columns it shares.
std::size_t Overlap(std::ptrdiff_t linkColumn) {
  return static_cast<std::size_t>(linkColumn + 1);
}

// True when the row has at least `wanted` fields.
bool HasFields(std::string_view row, std::size_t wanted) {
  std::size_t fields = 1;
  for (std::size_t at = row.find(','); fields < wanted && at != std::string_view::npos;
       at = row.find(',', at + 1)) {
    ++fields;
  }
  return fields >= wanted;
}

void CheckRows(const Table& table) {
  const std::size_t attributes = table.getAttributeCount();
  for (std::size_t row = 0; row < table.getRowCount(); ++row) {
    if (!HasFields(table.getRow(row), attributes)) {
      throw RunError(kExitBadInput,
                     messages::RowTooShort(table.getHeaderLine() + 1 + row,
                                           table.getName(), attributes,
                                           table.getFieldCount(row)));
    }
  }
}

// Fields `first` to `last` and `second` to `last` of a row line, each
// joined with "," as in the line; empty when the start lies past `last`.
struct FieldSpans {
  std::string_view fromFirst;
  std::string_view fromSecond;
};

FieldSpans FindFieldSpans(std::string_view line, std::size_t first, std::size_t second,
                          std::size_t last) {
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  const char* firstStart = end;
  const char* secondStart = end;
  const char* at = begin;
  for (std::size_t field = 0;; ++field) {
    if (field == first) firstStart = at;
    if (field == second) secondStart = at;
    while (at != end && *at != ',') ++at;
    if (field == last || at == end) break;
    ++at;
  }
  auto upToEnd = [at](const char* start) {
    return start <= at ? std::string_view(start, static_cast<std::size_t>(at - start))
                       : std::string_view();
  };
  return {upToEnd(firstStart), upToEnd(secondStart)};
}

void AppendEntry(const Table& table, std::size_t attribute, std::string& out) {
  out.append(table.getAttributeName(attribute))
      .append(" ")
      .append(table.getAttributeType(attribute));
}

}  // namespace

void ParseQueryTableNames(std::string_view queryLine,
                          std::vector<std::string_view>& names) {
  std::size_t open = queryLine.find('(');
  std::string_view list =
      open == std::string_view::npos ? queryLine : queryLine.substr(open + 1);
  std::size_t close = list.rfind(')');
  if (close == std::string_view::npos) {
    throw RunError(kExitBadInput, messages::QueryWithoutClosingParen());
  }
  list = list.substr(0, close);
  if (list.empty()) throw RunError(kExitBadInput, messages::QueryNamesNoTable());
  StringUtils::SplitPieces(list, ",", names);
}

std::ptrdiff_t LinkColumn(const Table& left, const Table& right) {
  if (left.getAttributeCount() == 0) return -1;
  std::string_view linkName = left.getAttributeName(left.getAttributeCount() - 1);
  for (std::size_t i = 0; i < right.getAttributeCount(); ++i) {
    if (right.getAttributeName(i) == linkName) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

void CheckJoinLimits(const JoinPlan& plan) {
  for (const Table* table : plan.tables) {
    if (table->getAttributeCount() == 0) {
      throw RunError(kExitBadInput, messages::TableWithoutAttributes(
                                        table->getHeaderLine(), table->getName()));
    }
  }
  for (std::size_t pair = 0; pair < plan.linkColumns.size(); ++pair) {
    const Table& left = *plan.tables[pair];
    const std::size_t overlap = Overlap(plan.linkColumns[pair]);
    if (overlap > left.getAttributeCount()) {
      throw RunError(kExitBadInput,
                     messages::OverlapTooWide(left.getHeaderLine(), left.getName(),
                                              left.getAttributeCount(),
                                              plan.tables[pair + 1]->getName(),
                                              overlap));
    }
  }
  std::set<const Table*> checked;
  for (const Table* table : plan.tables) {
    if (checked.insert(table).second) CheckRows(*table);
  }
}

std::string ResultHeader(const JoinPlan& plan) {
  std::string header = "result(";
  bool first = true;
  for (std::size_t t = 0; t < plan.tables.size(); ++t) {
    const Table& table = *plan.tables[t];
    std::size_t contributed = table.getAttributeCount();
    if (t < plan.linkColumns.size()) contributed -= Overlap(plan.linkColumns[t]);
    for (std::size_t attribute = 0; attribute < contributed; ++attribute) {
      if (!first) header.append(", ");
      first = false;
      AppendEntry(table, attribute, header);
    }
  }
  return header + ")";
}

ChainedJoin::ChainedJoin(JoinPlan plan) : plan_(std::move(plan)) {
  const std::size_t count = plan_.tables.size();
  levels_.resize(count);
  chain_.resize(count);
  partialLength_.resize(count);
  levels_[0].table = plan_.tables[0];
  levels_[0].payloadLast = plan_.tables[0]->getAttributeCount() - 1;
  for (std::size_t depth = 1; depth < count; ++depth) {
    const Table& left = *plan_.tables[depth - 1];
    const Table& right = *plan_.tables[depth];
    const std::ptrdiff_t link = plan_.linkColumns[depth - 1];
    Level& level = levels_[depth];
    level.table = &right;
    level.index = &indexFor(right, link);
    level.probeFirst = left.getAttributeCount() - Overlap(link);
    level.probeLast = left.getAttributeCount() - 1;
    level.payloadFirst = Overlap(link);
    level.payloadLast = right.getAttributeCount() - 1;
    level.hasPayload = level.payloadFirst <= level.payloadLast;
  }
}

const KeyIndex& ChainedJoin::indexFor(const Table& table, std::ptrdiff_t linkColumn) {
  auto& index = indexes_[{&table, linkColumn}];
  if (!index) index = std::make_unique<KeyIndex>(table, linkColumn);
  return *index;
}

void ChainedJoin::writeRows(std::string_view lineEnd,
                            const std::function<void(std::string_view)>& write) {
  lineEnd_ = lineEnd;
  write_ = &write;
  resultRows_.reserve(kBlockSize + kBlockSize / 4);
  const std::size_t last = levels_.size() - 1;
  for (std::size_t begin = 0; begin < plan_.tables[0]->getRowCount(); begin += kBatchSize) {
    loadFirstRows(begin);
    if (last == 0) {
      writeFirstLevel();
      continue;
    }
    // Depth-first over batches: refill the deepest level that still has
    // partial rows to extend; the last level is written out directly.
    std::size_t depth = 1;
    lookUpMatches(1);
    while (depth > 0) {
      if (depth == last) {
        writeLastLevel();
        --depth;
      } else if (fillBatch(depth)) {
        lookUpMatches(++depth);
      } else {
        --depth;
      }
    }
  }
  if (!resultRows_.empty()) write(resultRows_);
  resultRows_.clear();
}

void ChainedJoin::loadFirstRows(std::size_t begin) {
  Level& first = levels_[0];
  const std::size_t end = std::min(begin + kBatchSize, first.table->getRowCount());
  first.entries.clear();
  for (std::size_t row = begin; row < end; ++row) {
    first.entries.push_back(makeEntry(0, 0, static_cast<std::uint32_t>(row)));
  }
  validLevels_ = 0;
}

void ChainedJoin::lookUpMatches(std::size_t depth) {
  Level& level = levels_[depth];
  const Level& above = levels_[depth - 1];
  const std::size_t count = above.entries.size();
  level.matches.resize(count);
  level.nextParent = 0;
  level.taken = 0;
  if (level.index->matchesAll()) {
    std::fill(level.matches.begin(), level.matches.end(), level.index->find({}));
    return;
  }
  // In runs of lookups, each memory read is started for the whole run
  // before it is needed, so that the reads overlap.
  std::string_view keys[kLookupRun];
  std::uint64_t hashes[kLookupRun];
  for (std::size_t start = 0; start < count; start += kLookupRun) {
    const std::size_t run = std::min(kLookupRun, count - start);
    for (std::size_t i = 0; i < run; ++i) {
      keys[i] = above.entries[start + i].probe;
      hashes[i] = HashBytes(keys[i]);
      level.index->prefetchSlot(hashes[i]);
    }
    for (std::size_t i = 0; i < run; ++i) level.index->prefetchCandidate(hashes[i]);
    for (std::size_t i = 0; i < run; ++i) level.index->prefetchCandidateText(hashes[i]);
    for (std::size_t i = 0; i < run; ++i) {
      level.matches[start + i] = level.index->find(keys[i], hashes[i]);
    }
  }
}

bool ChainedJoin::fillBatch(std::size_t depth) {
  Level& level = levels_[depth];
  level.entries.clear();
  validLevels_ = std::min(validLevels_, depth);
  while (level.entries.size() < kBatchSize && level.nextParent < level.matches.size()) {
    std::span<const std::uint32_t> rows = level.matches[level.nextParent];
    const std::size_t take =
        std::min(rows.size() - level.taken, kBatchSize - level.entries.size());
    for (std::uint32_t row : rows.subspan(level.taken, take)) {
      level.entries.push_back(
          makeEntry(depth, static_cast<std::uint32_t>(level.nextParent), row));
    }
    level.taken += take;
    if (level.taken == rows.size()) {
      ++level.nextParent;
      level.taken = 0;
    }
  }
  return !level.entries.empty();
}

void ChainedJoin::writeFirstLevel() {
  for (const Entry& entry : levels_[0].entries) {
    resultRows_.append(levels_[0].table->getRow(entry.row)).append(lineEnd_);
    handOutFullBlock();
  }
}

void ChainedJoin::writeLastLevel() {
  const std::size_t last = levels_.size() - 1;
  const Level& level = levels_[last];
  const auto parents = static_cast<std::uint32_t>(levels_[last - 1].entries.size());
  for (std::uint32_t parent = 0; parent < parents; ++parent) {
    if (level.matches[parent].empty()) continue;
    buildPartialRow(last - 1, parent);
    for (std::uint32_t row : level.matches[parent]) {
      resultRows_.append(partialRow_);
      appendPayload(level,
                    level.table->getFields(row, level.payloadFirst, level.payloadLast),
                    resultRows_);
      resultRows_.append(lineEnd_);
      handOutFullBlock();
    }
  }
}

void ChainedJoin::handOutFullBlock() {
  if (resultRows_.size() < kBlockSize) return;
  (*write_)(resultRows_);
  resultRows_.clear();
}

void ChainedJoin::buildPartialRow(std::size_t depth, std::uint32_t entry) {
  // Walk up from the entry until the chain meets entries already in place.
  std::size_t first = 0;
  for (std::size_t level = depth + 1; level-- > 0;) {
    if (level < validLevels_ && chain_[level] == entry) {
      first = level + 1;
      break;
    }
    chain_[level] = entry;
    if (level > 0) entry = levels_[level].entries[entry].parent;
  }
  partialRow_.resize(first == 0 ? 0 : partialLength_[first - 1]);
  for (std::size_t level = first; level <= depth; ++level) {
    const Level& onChain = levels_[level];
    const std::string_view piece = onChain.entries[chain_[level]].piece;
    if (level == 0) {
      partialRow_.append(piece);
    } else {
      appendPayload(onChain, piece, partialRow_);
    }
    partialLength_[level] = partialRow_.size();
  }
  validLevels_ = depth + 1;
}

ChainedJoin::Entry ChainedJoin::makeEntry(std::size_t depth, std::uint32_t parent,
                                          std::uint32_t row) const {
  // One scan of the row finds both what it adds to the result row and the
  // key for the next level; both end at the table's last attribute.
  const Level& level = levels_[depth];
  const std::string_view line = level.table->getRow(row);
  const bool probes = depth + 1 < levels_.size() && !levels_[depth + 1].index->matchesAll();
  const std::size_t probeFirst = probes ? levels_[depth + 1].probeFirst : level.payloadLast;
  FieldSpans spans = FindFieldSpans(line, level.payloadFirst, probeFirst, level.payloadLast);
  Entry entry{parent, row, {}, {}};
  entry.piece = depth == 0 ? line : spans.fromFirst;
  if (probes) entry.probe = spans.fromSecond;
  return entry;
}

void ChainedJoin::appendPayload(const Level& level, std::string_view payload,
                                std::string& out) const {
  if (!level.hasPayload) return;
  out.push_back(',');
  out.append(payload);
}
