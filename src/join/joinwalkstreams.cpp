// The walk over levels whose partial rows come in order from the records
// of the join through temporary files (levelstream.h) rather than from
// lookups.
#include <string_view>
#include <utility>

#include "joinwalk.h"

// Needs at least the first table's stream. Each batch of first rows is walked down through all
// levels before the next is taken, which keeps the output in order.
void JoinWalker::walkStreams(std::size_t chunk, std::vector<LevelStream> streams) {
  streams_ = std::move(streams);
  block_.start(chunk);
  for (;;) {
    prefix_.forgetFrom(0);
    streams_[0].takeRows(batchSize_, batches_[0].entries);
    if (batches_[0].entries.empty()) break;
    walkFirstBatch();
  }
  // The number of streams decides which levels are streamed, so any left here would make a later
  // walk skip its lookups.
  streams_.clear();
  block_.finishChunk();
}

// False once the stream yields no more entries for the parents' batch, which sends walkDown back
// up a level.
bool JoinWalker::fillFromStream(std::size_t level) {
  prefix_.forgetFrom(level);
  streams_[level].takeRecords(streams_[level - 1], batches_[level - 1].entries.size(), batchSize_,
                              batches_[level]);
  return !batches_[level].entries.empty();
}

void JoinWalker::writeStreamedLevel() {
  const std::size_t last = batches_.size() - 1;
  const LevelPlan& plan = plans_[last];
  // One past the last parent index, so the first record always builds the prefix: with 128 parents
  // the indexes are 0 to 127 and this is 128. Consecutive records of one parent then share a
  // single build.
  std::size_t built = batches_[last - 1].entries.size();  // None.
  streams_[last].forEachRecord(streams_[last - 1], batches_[last - 1].entries.size(),
                               [&](std::uint32_t parent, std::string_view payload) {
                                 if (parent != built) {
                                   prefix_.build(plans_, batches_, last - 1, parent);
                                   built = parent;
                                 }
                                 prefix_.writeTo(plans_, batches_, last - 1, block_);
                                 AppendPayload(plan, last, payload, block_);
                                 block_.endRow(lineEnd_);
                               });
}
