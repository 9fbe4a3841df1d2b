#include "tailmemo.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Remembers `tails` for `key` and `candidates`, as the walk does on a miss.
void Remember(TailMemo& memo, std::string_view key, KeyIndex::Candidates candidates,
              const std::vector<std::string>& tails) {
  bool known = true;
  TailMemo::Tails& slot = memo.slotOf(key, candidates, known);
  ASSERT_FALSE(known) << key;
  TailMemo::TailOut out{slot};
  for (const std::string& tail : tails) {
    out.append(',');
    out.append(tail);
    out.endTail();
  }
}

// The tails held for `key` and `candidates`, or "unknown", or "not held".
std::vector<std::string> Recall(TailMemo& memo, std::string_view key,
                                KeyIndex::Candidates candidates) {
  bool known = false;
  const TailMemo::Tails& slot = memo.slotOf(key, candidates, known);
  if (!known) return {"unknown"};
  if (!slot.held) return {"not held"};
  std::vector<std::string> tails;
  for (std::size_t row = 0; row < slot.rows; ++row) tails.emplace_back(slot.tail(row));
  return tails;
}

TEST(TailMemo, AKeyIsKnownWithTheCandidatesItWasRememberedWithOnly) {
  TailMemo memo;
  Remember(memo, "ab", {4, 9}, {"x", "", "yz"});
  EXPECT_EQ(Recall(memo, "ab", {4, 9}), (std::vector<std::string>{",x", ",", ",yz"}));
  EXPECT_EQ(Recall(memo, "ab", {4, 9}), (std::vector<std::string>{",x", ",", ",yz"}));
  // A share of the same candidates, as a piece of work holds, is another.
  EXPECT_EQ(Recall(memo, "ab", {4, 6}), std::vector<std::string>{"unknown"});
  // Each miss empties the slot for the key that missed.
  Remember(memo, "ab", {4, 9}, {});
  EXPECT_EQ(Recall(memo, "ab", {4, 9}), std::vector<std::string>{});
  for (const char* other : {"a", "abc", "ba", "abcdefgh"}) {
    EXPECT_EQ(Recall(memo, other, {4, 9}), std::vector<std::string>{"unknown"}) << other;
  }
  EXPECT_TRUE(TailMemo::Remembers("abcdefgh"));
  EXPECT_FALSE(TailMemo::Remembers("abcdefghi"));
  EXPECT_FALSE(TailMemo::Remembers(""));
}

TEST(TailMemo, TailsPastWhatASlotHoldsAreRememberedAsNotHeld) {
  const std::string eleven(11, 'v');  // With its ",": 8 of them fill a slot.
  TailMemo memo;
  Remember(memo, "k1", {0, 8}, std::vector<std::string>(TailMemo::kMostRows, eleven));
  EXPECT_EQ(Recall(memo, "k1", {0, 8}).size(), TailMemo::kMostRows);
  Remember(memo, "k2", {0, 9}, std::vector<std::string>(TailMemo::kMostRows + 1, "v"));
  EXPECT_EQ(Recall(memo, "k2", {0, 9}), std::vector<std::string>{"not held"});
  Remember(memo, "k3", {0, 2}, {eleven, std::string(TailMemo::kText, 'v')});
  EXPECT_EQ(Recall(memo, "k3", {0, 2}), std::vector<std::string>{"not held"});
  memo.clear();
  EXPECT_EQ(Recall(memo, "k1", {0, 8}), std::vector<std::string>{"unknown"});
}

}  // namespace
