// The chained join.
//
// The query names tables T0, T1, ..., Tn in order, and the plan gives each
// adjacent pair its link column L (queryplan.h): the right table's first
// L + 1 columns pair with the left table's last L + 1 attributes.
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
// L + 1 fields and walks the candidate right rows in ascending order, which
// is the order in which the nested loops would have met them, keeping those
// whose key equals its own. A cross product (L = -1) walks all right rows.
//
// The first table is cut into chunks of its text, which the workers take in
// turn, each walking its chunks (joinwalk.h); their rows reach the output in
// chunk order. A first table of too few rows to share is cut further down
// the chain: into pieces, each a partial row and a run of its candidates at
// the first level that has enough of them. When many partial rows die, the walkers go on with the
// chain cut down to the rows that lead to a result row (chainreduction.h).
#include "join.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>

#include "chainreduction.h"
#include "firsttablecut.h"
#include "linereader.h"
#include "platform.h"

namespace {

// Bytes of rows waiting for their turn: 4 MB a worker, as far as the
// memory that half the tables' text and 64 MB leave beside the indexes,
// the workers' own blocks and a margin affords, and at least 16 MB. An
// input of small rows has large indexes, and little room is left.
constexpr std::size_t kWaitingPerWorker = 4 << 20;
constexpr std::size_t kLeastWaiting = 16 << 20;
constexpr std::uint64_t kMemoryOverInput = 64 << 20;
constexpr std::uint64_t kWaitingMargin = 32 << 20;
constexpr std::size_t kMinChunk = 4 << 10;  // Bytes of first-table text per chunk.
constexpr std::size_t kMaxChunk = 512 << 10;
// Fewer chunks than this a worker leave workers idle while the last ones
// finish; the work is then cut into this many pieces a worker.
constexpr std::size_t kFewChunksPerWorker = 8;
constexpr std::size_t kPiecesPerWorker = 64;
// Text of the query's tables a piece stands for at most, about: the rows of
// a large piece, walked on one worker while the others wait for room, hold
// up the writing.
constexpr std::size_t kPieceText = 256 << 10;
constexpr std::size_t kParallelIndexRows = 1 << 16;  // Fewer are indexed on one thread.
// A worker's blocks of rows: the one it fills, its share of those waiting,
// and room they leave to reuse.
constexpr std::uint64_t kBlocksPerWorker = 8 << 20;
// What the workers keep of every level, together, beyond one worker's: a
// long chain runs on fewer workers rather than hold a copy of each level
// for each of them.
constexpr std::uint64_t kLevelStateOfWorkers = 64 << 20;

// The pieces into which work that the first table's chunks cannot share
// among `workers` workers is cut: kPiecesPerWorker a worker, or one for
// about kPieceText of the query's tables where that makes more.
std::size_t PieceTarget(const std::vector<LevelPlan>& levels, std::size_t workers) {
  std::uint64_t text = 0;
  for (const LevelPlan& level : levels) text += level.table->getRowsText().size();
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(workers * kPiecesPerWorker, text / kPieceText));
}

}  // namespace

ChainedJoin::ChainedJoin(const JoinPlan& plan, std::size_t workers) : workers_(workers) {
  const std::size_t count = plan.tables.size();
  for (std::size_t level = 1; level < count; ++level) {
    indexes_[{plan.tables[level], plan.sharedColumns(level)}].link = plan.link(level);
  }
  buildIndexes();
  levels_ = LinkedPlans(plan);
  levels_[0].table = plan.tables[0];
  for (std::size_t level = 1; level < count; ++level) planLookups(plan, level);
}

void ChainedJoin::planLookups(const JoinPlan& plan, std::size_t level) {
  const Table& table = *plan.tables[level];
  const std::string_view text = table.getRowsText();
  LevelPlan& planned = levels_[level];
  planned.table = &table;
  planned.rowsEnd = text.data() + text.size();
  planned.rowReach = std::min<std::size_t>(
      kCacheLine - 1, text.size() / std::max<std::size_t>(1, table.getRowCount()));
  planned.index = indexes_.at({&table, plan.sharedColumns(level)}).index.get();
}

ChainedJoin::~ChainedJoin() = default;

void ChainedJoin::buildIndexes() {
  std::vector<IndexJob> jobs;
  std::size_t rows = 0;
  for (auto& entry : indexes_) {
    jobs.push_back(IndexJob{&entry, 1});
    rows += entry.first.first->getRowCount();
  }
  if (jobs.empty()) return;
  std::stable_sort(jobs.begin(), jobs.end(), [](const IndexJob& a, const IndexJob& b) {
    return a.table->first.first->getRowCount() > b.table->first.first->getRowCount();
  });
  // Few rows in all are indexed on one thread.
  const std::size_t workers = rows < kParallelIndexRows ? 1 : workers_;
  std::size_t given = 0;
  const std::size_t shared = ShareIndexWorkers(jobs, rows, workers, given);
  // The other tables are built whole, largest first, so that no worker is
  // left with a large one at the end.
  const std::size_t sharers =
      std::min(std::max<std::size_t>(1, workers - given), jobs.size() - shared);
  std::atomic<std::size_t> next{shared};
  RunOnWorkers(shared + sharers, [&](std::size_t task) {
    if (task < shared) return buildIndex(*jobs[task].table, jobs[task].workers);
    for (std::size_t i = next++; i < jobs.size(); i = next++) buildIndex(*jobs[i].table, 1);
  });
}

void ChainedJoin::buildIndex(Indexes::value_type& table, std::size_t workers) {
  auto& [key, lookup] = table;
  lookup.index = workers > 1
                     ? std::make_unique<KeyIndex>(*key.first, lookup.link, hasher_, false, workers)
                     : std::make_unique<KeyIndex>(*key.first, lookup.link, hasher_);
}

std::size_t ChainedJoin::ShareIndexWorkers(std::vector<IndexJob>& jobs, std::size_t rows,
                                           std::size_t workers, std::size_t& given) {
  std::size_t shared = 0;
  for (; shared < jobs.size() && given < workers; ++shared) {
    const std::size_t tableRows = jobs[shared].table->first.first->getRowCount();
    if (tableRows < kParallelIndexRows) break;
    const std::size_t share = (2 * workers * tableRows + rows) / (2 * rows);
    if (share < 2) break;
    jobs[shared].workers = std::min(share, workers - given);
    given += jobs[shared].workers;
  }
  return shared;
}

std::uint64_t ChainedJoin::WritingMemory(std::size_t workers, std::size_t levels) {
  return workers * (kBlocksPerWorker + JoinWalker::Memory(levels)) + (workers - 1) * Thread::kStack;
}

std::size_t ChainedJoin::writingWorkers(std::size_t jobs) const {
  const std::uint64_t levelState = JoinWalker::Memory(levels_.size());
  std::size_t workers = std::max<std::size_t>(1, std::min(workers_, jobs));
  while (workers > 1 && (workers - 1) * levelState > kLevelStateOfWorkers) --workers;
  const std::uint64_t left = MemoryLeft();
  while (workers > 1 && WritingMemory(workers, levels_.size()) > left) --workers;
  return workers;
}

std::size_t ChainedJoin::waitingRoom(std::size_t workers) const {
  std::uint64_t room = kMemoryOverInput;
  std::set<const Table*> tables;  // A table the query names twice is held once.
  for (const LevelPlan& level : levels_) {
    if (tables.insert(level.table).second) room += level.table->getRowsText().size() / 2;
  }
  for (const auto& [key, lookup] : indexes_) room -= std::min(room, lookup.index->memory());
  room -= std::min(room, workers * kBlocksPerWorker + kWaitingMargin);
  return static_cast<std::size_t>(std::min<std::uint64_t>(
      kWaitingPerWorker * workers, std::max<std::uint64_t>(kLeastWaiting, room)));
}

void ChainedJoin::writeRows(std::string_view lineEnd,
                            const std::function<void(std::string_view)>& write) {
  const std::string_view text = levels_[0].table->getRowsText();
  const std::size_t chunkSize = std::clamp(text.size() / (workers_ * 64), kMinChunk, kMaxChunk);
  std::vector<std::size_t> starts =
      CutAtLineStarts(text, (text.size() + chunkSize - 1) / chunkSize);
  // Too few chunks to share: the first table's rows one by one, or, when
  // they are too few as well, pieces of the levels below.
  WorkBelowFirstTable below;
  const std::size_t target = PieceTarget(levels_, workers_);
  if (workers_ > 1 && starts.size() - 1 < workers_ * kFewChunksPerWorker) {
    if (levels_[0].table->getRowCount() >= target || levels_.size() == 1) {
      starts = CutAtLineStarts(text, target);
    } else {
      below = CutBelowFirstTable(levels_, text, target);
    }
  }
  const bool inPieces = below.depth > 0;
  const std::size_t jobs = inPieces ? below.pieces.size() : starts.size() - 1;
  const std::size_t workers = writingWorkers(jobs);
  DeadRowWatch watch(levels_);
  std::atomic<std::size_t> nextJob{0};
  const std::size_t waiting = waitingRoom(workers);
  RunOrderedWorkers(
      workers, waiting, [&write](std::size_t, std::string_view rows) { write(rows); },
      [&](OrderedOutput& output) {
        JoinWalker walker(levels_, lineEnd, output, &watch);
        for (std::size_t job = nextJob++; job < jobs; job = nextJob++) {
          if (inPieces) {
            const WorkBelowFirstTable::Piece& piece = below.pieces[job];
            walker.walkPiece(job, below.paths[piece.path], piece.candidates);
          } else {
            walker.walkChunk(job, text.substr(starts[job], starts[job + 1] - starts[job]));
          }
        }
      });
}
