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
// product (L = -1) walks all right rows.
//
// The walk goes depth-first over batches rather than single rows: a batch of
// first-table rows is extended by every level in turn, each level holding a
// bounded batch of partial rows (an entry: its parent in the level above and
// its own row). Entries stay in (parent, row) order, so the last level,
// written straight out, emits rows in exactly the nested-loop order. Looking
// up a whole batch at once lets the memory reads of many lookups overlap,
// the walk needs no recursion however long the query, and finished rows go
// out in blocks, so memory does not grow with the result.
#include "join.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>

#include "errors.h"
#include "parallel.h"
#include "stringutils.h"

namespace {

constexpr std::size_t kBlockSize = 1 << 20;          // Bytes of rows handed out at once.
constexpr std::size_t kBatchSize = 512;              // Partial rows per level and batch.
constexpr std::size_t kLookupRun = 64;               // Lookups whose reads overlap.
constexpr std::size_t kParallelIndexRows = 1 << 16;  // Fewer are indexed on one thread.

// Overlap of a pair: the number of columns it shares.
std::size_t Overlap(std::ptrdiff_t linkColumn) { return static_cast<std::size_t>(linkColumn + 1); }

void CheckRows(const Table& table) {
  const std::size_t attributes = table.getAttributeCount();
  for (std::size_t row = 0; row < table.getRowCount(); ++row) {
    const std::size_t fields = table.getFieldCount(row);
    if (fields < attributes) {
      throw RunError(kExitBadInput, messages::RowTooShort(table.getHeaderLine() + 1 + row,
                                                          table.getName(), attributes, fields));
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

void ParseQueryTableNames(std::string_view queryLine, std::vector<std::string_view>& names) {
  std::size_t open = queryLine.find('(');
  std::string_view list = open == std::string_view::npos ? queryLine : queryLine.substr(open + 1);
  std::size_t close = list.rfind(')');
  if (close == std::string_view::npos) {
    throw RunError(kExitBadInput, messages::QueryWithoutClosingParen());
  }
  list = list.substr(0, close);
  if (list.empty()) throw RunError(kExitBadInput, messages::QueryNamesNoTable());
  StringUtils::SplitPieces(list, ",", names);
}

JoinPlan PlanQuery(std::string_view queryLine, const std::vector<Table>& tables) {
  std::vector<std::string_view> names;
  ParseQueryTableNames(queryLine, names);
  JoinPlan plan;
  for (std::string_view name : names) {
    auto found = std::find_if(tables.begin(), tables.end(),
                              [name](const Table& table) { return table.getName() == name; });
    if (found == tables.end()) throw RunError(kExitBadInput, messages::UnknownTable(name));
    plan.tables.push_back(&*found);
  }
  for (std::size_t pair = 0; pair + 1 < plan.tables.size(); ++pair) {
    plan.linkColumns.push_back(LinkColumn(*plan.tables[pair], *plan.tables[pair + 1]));
  }
  CheckJoinLimits(plan);
  return plan;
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
      throw RunError(kExitBadInput,
                     messages::TableWithoutAttributes(table->getHeaderLine(), table->getName()));
    }
  }
  for (std::size_t pair = 0; pair < plan.linkColumns.size(); ++pair) {
    const Table& left = *plan.tables[pair];
    const std::size_t overlap = Overlap(plan.linkColumns[pair]);
    if (overlap > left.getAttributeCount()) {
      throw RunError(
          kExitBadInput,
          messages::OverlapTooWide(left.getHeaderLine(), left.getName(), left.getAttributeCount(),
                                   plan.tables[pair + 1]->getName(), overlap));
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

// Hands the rows of consecutive chunks of the first table to the writer in
// chunk order, whichever worker produced them: a worker may write only while
// its chunk is the oldest unfinished one, and waits otherwise.
class ChainedJoin::OrderedOutput {
 public:
  // Thrown to a waiting worker when another one has failed.
  struct Abandoned {};

  explicit OrderedOutput(const std::function<void(std::string_view)>& write) : write_(write) {}

  void write(std::size_t chunk, std::string_view rows) {
    waitForTurn(chunk);
    write_(rows);
  }

  void finish(std::size_t chunk) {
    waitForTurn(chunk);
    std::lock_guard<std::mutex> lock(mutex_);
    ++nextChunk_;
    turn_.notify_all();
  }

  void fail(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::move(error);
    turn_.notify_all();
  }

  void rethrowFailure() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void waitForTurn(std::size_t chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    turn_.wait(lock, [&] { return error_ || nextChunk_ == chunk; });
    if (error_) throw Abandoned();
  }

  const std::function<void(std::string_view)>& write_;
  std::mutex mutex_;
  std::condition_variable turn_;
  std::size_t nextChunk_ = 0;
  std::exception_ptr error_;
};

// The state of one worker: a batch of partial rows per level, and the
// result row being built.
class ChainedJoin::Walker {
 public:
  Walker(const ChainedJoin& join, std::string_view lineEnd, OrderedOutput& output)
      : stages_(join.stages_),
        levels_(stages_.size()),
        chain_(stages_.size()),
        partialLength_(stages_.size()),
        lineEnd_(lineEnd),
        output_(output) {
    resultRows_.reserve(kBlockSize + kBlockSize / 4);
  }

  // Appends every result row that starts with a row of the chunk's first
  // table rows and hands them to the output.
  void walkChunk(std::size_t chunk);

 private:
  // A partial result row that ends at some level: the entry of the level
  // above that it extends, the row it takes from this level's table, what
  // that row adds to the result row, and the key it offers the next level.
  struct Entry {
    std::uint32_t parent;
    std::uint32_t row;
    std::string_view piece;
    std::string_view probe;
  };
  struct Level {
    std::vector<Entry> entries;  // The current batch.
    // Matching rows of every entry of the level above, and how far the
    // batch has taken them.
    std::vector<std::span<const std::uint32_t>> matches;
    std::size_t nextParent = 0;
    std::size_t taken = 0;
  };

  void loadFirstRows(std::size_t begin);
  void lookUpMatches(std::size_t depth);
  bool fillBatch(std::size_t depth);
  void writeFirstLevel();
  void writeLastLevel();
  void handOutFullBlock();
  void buildPartialRow(std::size_t depth, std::uint32_t entry);
  Entry makeEntry(std::size_t depth, std::uint32_t parent, std::uint32_t row) const;
  void appendPayload(const Stage& stage, std::string_view payload, std::string& out) const;

  const std::vector<Stage>& stages_;
  std::vector<Level> levels_;
  // The partial row of the entries chain_[0..validLevels_), and its length
  // after each level.
  std::string partialRow_;
  std::vector<std::uint32_t> chain_;
  std::vector<std::size_t> partialLength_;
  std::size_t validLevels_ = 0;
  std::string resultRows_;  // Finished rows waiting to be handed out.
  std::string_view lineEnd_;
  OrderedOutput& output_;
  std::size_t chunk_ = 0;
};

ChainedJoin::ChainedJoin(const JoinPlan& plan) {
  const std::size_t count = plan.tables.size();
  stages_.resize(count);
  stages_[0].table = plan.tables[0];
  stages_[0].payloadLast = plan.tables[0]->getAttributeCount() - 1;
  for (std::size_t depth = 1; depth < count; ++depth) {
    indexes_[{plan.tables[depth], plan.linkColumns[depth - 1]}] = nullptr;
  }
  buildIndexes();
  for (std::size_t depth = 1; depth < count; ++depth) {
    const Table& left = *plan.tables[depth - 1];
    const Table& right = *plan.tables[depth];
    const std::ptrdiff_t link = plan.linkColumns[depth - 1];
    Stage& stage = stages_[depth];
    stage.table = &right;
    stage.index = indexes_.at({&right, link}).get();
    stage.probeFirst = left.getAttributeCount() - Overlap(link);
    stage.payloadFirst = Overlap(link);
    stage.payloadLast = right.getAttributeCount() - 1;
    stage.hasPayload = stage.payloadFirst <= stage.payloadLast;
  }
}

ChainedJoin::~ChainedJoin() = default;

void ChainedJoin::buildIndexes() {
  std::vector<decltype(indexes_)::value_type*> pending;
  std::size_t rows = 0;
  for (auto& entry : indexes_) {
    pending.push_back(&entry);
    rows += entry.first.first->getRowCount();
  }
  const std::size_t workers = rows < kParallelIndexRows ? 1 : WorkerCount();
  std::atomic<std::size_t> next{0};
  RunOnWorkers(std::min(workers, pending.size()), [&](std::size_t) {
    for (std::size_t i = next++; i < pending.size(); i = next++) {
      auto& [key, index] = *pending[i];
      index = std::make_unique<KeyIndex>(*key.first, key.second);
    }
  });
}

void ChainedJoin::writeRows(std::string_view lineEnd,
                            const std::function<void(std::string_view)>& write) {
  const std::size_t chunks = (stages_[0].table->getRowCount() + kBatchSize - 1) / kBatchSize;
  OrderedOutput output(write);
  std::atomic<std::size_t> nextChunk{0};
  RunOnWorkers(std::min(WorkerCount(), chunks), [&](std::size_t) {
    try {
      Walker walker(*this, lineEnd, output);
      for (std::size_t chunk = nextChunk++; chunk < chunks; chunk = nextChunk++) {
        walker.walkChunk(chunk);
      }
    } catch (const OrderedOutput::Abandoned&) {
      // Another worker failed; its error is reported.
    } catch (...) {
      output.fail(std::current_exception());
    }
  });
  output.rethrowFailure();
}

void ChainedJoin::Walker::walkChunk(std::size_t chunk) {
  chunk_ = chunk;
  loadFirstRows(chunk * kBatchSize);
  const std::size_t last = levels_.size() - 1;
  if (last == 0) {
    writeFirstLevel();
  } else {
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
  if (!resultRows_.empty()) output_.write(chunk_, resultRows_);
  resultRows_.clear();
  output_.finish(chunk_);
}

void ChainedJoin::Walker::loadFirstRows(std::size_t begin) {
  const std::size_t end = std::min(begin + kBatchSize, stages_[0].table->getRowCount());
  Level& first = levels_[0];
  first.entries.clear();
  for (std::size_t row = begin; row < end; ++row) {
    first.entries.push_back(makeEntry(0, 0, static_cast<std::uint32_t>(row)));
  }
  validLevels_ = 0;
}

void ChainedJoin::Walker::lookUpMatches(std::size_t depth) {
  Level& level = levels_[depth];
  const KeyIndex& index = *stages_[depth].index;
  const Level& above = levels_[depth - 1];
  const std::size_t count = above.entries.size();
  level.matches.resize(count);
  level.nextParent = 0;
  level.taken = 0;
  if (index.matchesAll()) {
    std::fill(level.matches.begin(), level.matches.end(), index.find({}));
    return;
  }
  // In runs of lookups, each memory read is started for the whole run
  // before it is needed, so that the reads overlap.
  std::uint64_t hashes[kLookupRun];
  for (std::size_t start = 0; start < count; start += kLookupRun) {
    const std::size_t run = std::min(kLookupRun, count - start);
    const Entry* parents = above.entries.data() + start;
    for (std::size_t i = 0; i < run; ++i) {
      hashes[i] = HashBytes(parents[i].probe);
      index.prefetchSlot(hashes[i]);
    }
    for (std::size_t i = 0; i < run; ++i) index.prefetchCandidate(hashes[i]);
    for (std::size_t i = 0; i < run; ++i) index.prefetchCandidateText(hashes[i]);
    for (std::size_t i = 0; i < run; ++i) {
      level.matches[start + i] = index.find(parents[i].probe, hashes[i]);
    }
  }
}

bool ChainedJoin::Walker::fillBatch(std::size_t depth) {
  Level& level = levels_[depth];
  level.entries.clear();
  validLevels_ = std::min(validLevels_, depth);
  while (level.entries.size() < kBatchSize && level.nextParent < level.matches.size()) {
    std::span<const std::uint32_t> rows = level.matches[level.nextParent];
    const std::size_t take = std::min(rows.size() - level.taken, kBatchSize - level.entries.size());
    for (std::uint32_t row : rows.subspan(level.taken, take)) {
      level.entries.push_back(makeEntry(depth, static_cast<std::uint32_t>(level.nextParent), row));
    }
    level.taken += take;
    if (level.taken == rows.size()) {
      ++level.nextParent;
      level.taken = 0;
    }
  }
  return !level.entries.empty();
}

void ChainedJoin::Walker::writeFirstLevel() {
  for (const Entry& entry : levels_[0].entries) {
    resultRows_.append(entry.piece).append(lineEnd_);
    handOutFullBlock();
  }
}

void ChainedJoin::Walker::writeLastLevel() {
  const std::size_t last = levels_.size() - 1;
  const Stage& stage = stages_[last];
  const Level& level = levels_[last];
  const auto parents = static_cast<std::uint32_t>(levels_[last - 1].entries.size());
  for (std::uint32_t parent = 0; parent < parents; ++parent) {
    if (level.matches[parent].empty()) continue;
    buildPartialRow(last - 1, parent);
    for (std::uint32_t row : level.matches[parent]) {
      resultRows_.append(partialRow_);
      appendPayload(stage, stage.table->getFields(row, stage.payloadFirst, stage.payloadLast),
                    resultRows_);
      resultRows_.append(lineEnd_);
      handOutFullBlock();
    }
  }
}

void ChainedJoin::Walker::handOutFullBlock() {
  if (resultRows_.size() < kBlockSize) return;
  output_.write(chunk_, resultRows_);
  resultRows_.clear();
}

void ChainedJoin::Walker::buildPartialRow(std::size_t depth, std::uint32_t entry) {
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
    const std::string_view piece = levels_[level].entries[chain_[level]].piece;
    if (level == 0) {
      partialRow_.append(piece);
    } else {
      appendPayload(stages_[level], piece, partialRow_);
    }
    partialLength_[level] = partialRow_.size();
  }
  validLevels_ = depth + 1;
}

ChainedJoin::Walker::Entry ChainedJoin::Walker::makeEntry(std::size_t depth, std::uint32_t parent,
                                                          std::uint32_t row) const {
  // One scan of the row finds both what it adds to the result row and the
  // key for the next level; both end at the table's last attribute.
  const Stage& stage = stages_[depth];
  const std::string_view line = stage.table->getRow(row);
  const bool probes = depth + 1 < stages_.size() && !stages_[depth + 1].index->matchesAll();
  const std::size_t probeFirst = probes ? stages_[depth + 1].probeFirst : stage.payloadLast;
  FieldSpans spans = FindFieldSpans(line, stage.payloadFirst, probeFirst, stage.payloadLast);
  Entry entry{parent, row, {}, {}};
  entry.piece = depth == 0 ? line : spans.fromFirst;
  if (probes) entry.probe = spans.fromSecond;
  return entry;
}

void ChainedJoin::Walker::appendPayload(const Stage& stage, std::string_view payload,
                                        std::string& out) const {
  if (!stage.hasPayload) return;
  out.push_back(',');
  out.append(payload);
}
