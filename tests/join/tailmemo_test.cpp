#include "tailmemo.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Remembers `tails` for `key`, as the walk does on a miss.
void Remember(TailMemo& memo, std::string_view key, const std::vector<std::string>& tails) {
  bool known = true;
  TailMemo::Tails& slot = memo.slotOf(key, known);
  ASSERT_FALSE(known) << key;
  TailMemo::TailOut out{slot};
  for (const std::string& tail : tails) {
    out.append(',');
    out.append(tail);
    out.endTail();
  }
}

// The tails held for `key`, or "unknown", or "not held".
std::vector<std::string> Recall(TailMemo& memo, std::string_view key) {
  bool known = false;
  const TailMemo::Tails& slot = memo.slotOf(key, known);
  if (!known) return {"unknown"};
  if (!slot.held) return {"not held"};
  std::vector<std::string> tails;
  for (std::size_t row = 0; row < slot.rows; ++row) tails.emplace_back(slot.tail(row));
  return tails;
}

TEST(TailMemo, AKeyIsKnownUntilAnotherTakesItsSlot) {
  TailMemo memo;
  Remember(memo, "ab", {"x", "", "yz"});
  EXPECT_EQ(Recall(memo, "ab"), (std::vector<std::string>{",x", ",", ",yz"}));
  EXPECT_EQ(Recall(memo, "ab"), (std::vector<std::string>{",x", ",", ",yz"}));
  // Keys that share bytes, or their length, with it are others.
  for (const char* other : {"a", "abc", "ba", "abab", "abcdefgh"}) {
    EXPECT_EQ(Recall(memo, other), std::vector<std::string>{"unknown"}) << other;
  }
  // A key of the same slot pushes it out, and a miss empties the slot.
  const auto slot = [](const std::string& key) {
    return ShortKeySlot(ShortKeyBits(key), key.size(), TailMemo::kSlotBits);
  };
  std::string rival = "r0";
  for (int i = 1; slot(rival) != slot("ab"); ++i) rival = "r" + std::to_string(i);
  Remember(memo, rival, {});
  EXPECT_EQ(Recall(memo, rival), std::vector<std::string>{});
  EXPECT_EQ(Recall(memo, "ab"), std::vector<std::string>{"unknown"});
  EXPECT_TRUE(TailMemo::Remembers("abcdefgh"));
  EXPECT_FALSE(TailMemo::Remembers("abcdefghi"));
  EXPECT_FALSE(TailMemo::Remembers(""));
}

TEST(TailMemo, TailsPastWhatASlotHoldsAreRememberedAsNotHeld) {
  const std::string eleven(11, 'v');  // With its ",": 8 of them fill a slot.
  TailMemo memo;
  Remember(memo, "k1", std::vector<std::string>(TailMemo::kMostRows, eleven));
  EXPECT_EQ(Recall(memo, "k1").size(), TailMemo::kMostRows);
  Remember(memo, "k2", std::vector<std::string>(TailMemo::kMostRows + 1, "v"));
  EXPECT_EQ(Recall(memo, "k2"), std::vector<std::string>{"not held"});
  Remember(memo, "k3", {eleven, std::string(TailMemo::kText, 'v')});
  EXPECT_EQ(Recall(memo, "k3"), std::vector<std::string>{"not held"});
}

}  // namespace
