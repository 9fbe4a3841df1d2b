#include "shortkeymemo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "loadedinput.h"

namespace {

// Every string of "a", "b" and "c" from 1 to `longest` bytes, then a few longer
// keys: many keys share their first, middle and last bytes, or their
// first and last four, and differ only in length or inside.
std::vector<std::string> Keys(std::size_t longest) {
  std::vector<std::string> keys;
  std::vector<std::string> last = {""};
  for (std::size_t length = 1; length <= longest; ++length) {
    std::vector<std::string> longer;
    for (const std::string& key : last) {
      for (char byte : {'a', 'b', 'c'}) longer.push_back(key + byte);
    }
    keys.insert(keys.end(), longer.begin(), longer.end());
    last = std::move(longer);
  }
  for (const char* key : {"abababababab", "aaaaaaaaab", "abcdefghi"}) keys.emplace_back(key);
  return keys;
}

bool SameCandidates(KeyIndex::Candidates a, KeyIndex::Candidates b) {
  return a.begin == b.begin && a.end == b.end;
}

TEST(ShortKeyMemo, GivesTheIndexCandidatesOfEveryKeyAsKeysPushEachOtherOut) {
  const std::vector<std::string> keys = Keys(9);
  std::string input = "q\n\nT(k text, v text)\n";
  for (std::size_t i = 0; i < keys.size(); i += 2) {
    for (std::size_t copy = 0; copy <= i % 3; ++copy)
      input += keys[i] + "," + std::to_string(i) + "\n";
  }
  Loaded loaded(input);
  const KeyHasher hasher;
  const KeyIndex index(loaded.tables[0], LinkKey{1, 0}, hasher);
  std::vector<std::string> lookups = keys;
  lookups.insert(lookups.end(), {"d", "abd", "ba,a", "a\nb"});
  std::mt19937 random(7);
  // One slot makes every key push out the one before, "a" pushing out "aa".
  for (unsigned slotBits : {0u, ShortKeyMemo::kSlotBits}) {
    ShortKeyMemo memo(slotBits);
    for (int pass = 0; pass < 3; ++pass) {
      std::shuffle(lookups.begin(), lookups.end(), random);
      for (const std::string& key : lookups) {
        ASSERT_TRUE(SameCandidates(memo.find(index, key), index.find(hasher(key))))
            << key << " in " << slotBits;
      }
    }
  }
}

TEST(ShortKeyMemo, OnceClearedFollowsAnotherIndex) {
  Loaded loaded("q\n\nT(k text)\nx\ny\n\nU(k text)\ny\ny\nx\n");
  const KeyHasher hasher;
  const KeyIndex first(loaded.tables[0], LinkKey{1, 0}, hasher);
  const KeyIndex second(loaded.tables[1], LinkKey{1, 0}, hasher);
  ShortKeyMemo memo;
  for (const char* key : {"x", "y", "z"}) memo.find(first, key);
  memo.clear();
  for (const char* key : {"x", "y", "z"}) {
    EXPECT_TRUE(SameCandidates(memo.find(second, key), second.find(hasher(key)))) << key;
  }
  EXPECT_EQ(memo.find(second, "y").end - memo.find(second, "y").begin, 2u);
}

}  // namespace
