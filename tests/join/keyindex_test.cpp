#include "keyindex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "keyindex_inspector.h"
#include "loadedinput.h"

namespace {

using ::testing::ElementsAre;

// The rows of `table` whose first `keyColumns` fields equal `key`, as the
// index gives them: candidates whose key matches, in order.
std::vector<std::string_view> Lookup(const KeyIndex& index, const Table& table,
                                     std::size_t keyColumns, std::string_view key) {
  std::vector<std::string_view> rows;
  const KeyIndex::Candidates candidates = index.find(index.hasher()(key));
  const std::string_view text = table.getRowsText();
  for (std::size_t at = candidates.begin; at != candidates.end; ++at) {
    const char* row = index.rowAt(at);
    const std::size_t length = std::string_view(row, text.data() + text.size() - row).find('\n');
    const std::string_view line(row, std::min(length, text.size()));
    std::size_t end = 0;
    for (std::size_t field = 0; field < keyColumns; ++field) {
      end = line.find(',', end + (field > 0));
      if (end == std::string_view::npos) end = line.size();
    }
    if (line.substr(0, end) == key) rows.push_back(line);
  }
  return rows;
}

TEST(KeyIndex, GivesEveryRowOfAKeyInTableOrder) {
  Loaded input("q\n\nT(a text, b text, c text)\nk,1,x\nj,1,y\nk,1,z\nk,2,w\nk,1\n");
  const Table& table = input.tables[0];
  const KeyHasher hasher;
  for (bool wide : {false, true}) {
    KeyIndex index(table, LinkKey{2, 0}, hasher, wide);
    EXPECT_THAT(Lookup(index, table, 2, "k,1"), ElementsAre("k,1,x", "k,1,z", "k,1"));
    EXPECT_THAT(Lookup(index, table, 2, "k,2"), ElementsAre("k,2,w"));
    EXPECT_THAT(Lookup(index, table, 2, "k"), ElementsAre());
    EXPECT_THAT(Lookup(index, table, 2, "k,3"), ElementsAre());
  }
  KeyIndex all(table, LinkKey{0, 0}, hasher);
  EXPECT_TRUE(all.matchesAll());
  EXPECT_EQ(all.find(0).end - all.find(0).begin, 5u);
}

// A table too large for the cache is searched from a guessed place in each
// bucket; keys held by one row, by many rows and by none all find exactly
// their rows, in order, in 32-bit and 64-bit layouts alike.
TEST(KeyIndex, LargeTablesFindEveryRowOfEveryKeyWhoeverIndexedThem) {
  std::mt19937 random(3);
  std::string text = "q\n\nT(k text, v int)\n";
  std::map<std::string, std::vector<std::string>> rowsOf;
  for (int row = 0; row < 120000; ++row) {
    // Most keys random, one in ten from a few hot ones.
    const unsigned key = random() % 10 == 0 ? random() % 5 : random() % 90000;
    std::string line = "k";
    line.append(std::to_string(key)).append(",").append(std::to_string(row));
    rowsOf[line.substr(0, line.find(','))].push_back(line);
    text.append(line).append("\n");
  }
  Loaded input(text);
  const Table& table = input.tables[0];
  const KeyHasher hasher;
  for (const auto& [wide, workers] : {std::pair{false, 1}, {true, 1}, {false, 3}, {true, 2}}) {
    SCOPED_TRACE(std::to_string(workers) + (wide ? " workers, wide" : " workers"));
    KeyIndex index(table, LinkKey{1, 0}, hasher, wide, workers);
    for (unsigned key = 0; key < 100000; key += 7) {
      const std::string name = std::string("k").append(std::to_string(key));
      const auto found = rowsOf.find(name);
      const std::vector<std::string> expected =
          found == rowsOf.end() ? std::vector<std::string>() : found->second;
      const std::vector<std::string_view> rows = Lookup(index, table, 1, name);
      ASSERT_EQ(std::vector<std::string>(rows.begin(), rows.end()), expected) << name;
    }
    EXPECT_EQ(Lookup(index, table, 1, "k0").size(), rowsOf["k0"].size());
  }
}

// An index cut down to some of its rows finds, for every key, the rows of
// the full index that it kept, in order, and holds a key just when it kept a
// row of it; an index without key columns keeps its kept rows in order.
TEST(KeyIndex, ACutIndexFindsTheKeptRowsOfEachKey) {
  std::mt19937 random(11);
  std::string text = "q\n\nT(k text, v int)\n";
  for (int row = 0; row < 60000; ++row) {
    const unsigned key = random() % 10 == 0 ? random() % 5 : random() % 40000;
    text.append("k").append(std::to_string(key)).append(",").append(std::to_string(row));
    text.append("\n");
  }
  Loaded input(text);
  const Table& table = input.tables[0];
  const KeyHasher hasher;
  const auto kept = [](std::string_view row) {
    return std::stoi(std::string(row.substr(row.find(',') + 1))) % 3 != 0;
  };
  for (bool wide : {false, true}) {
    const KeyIndex index(table, LinkKey{1, 0}, hasher, wide);
    const char* const textEnd = table.getRowsText().data() + table.getRowsText().size();
    std::vector<bool> keep(index.size());
    for (std::size_t at = 0; at < index.size(); ++at) {
      const std::string_view rest(index.rowAt(at), textEnd - index.rowAt(at));
      keep[at] = kept(rest.substr(0, rest.find('\n')));
    }
    const KeyIndex cut(index, keep);
    for (unsigned key = 0; key < 41000; key += 3) {
      const std::string name = std::string("k").append(std::to_string(key));
      std::vector<std::string_view> expected = Lookup(index, table, 1, name);
      std::erase_if(expected, [&](std::string_view row) { return !kept(row); });
      ASSERT_EQ(Lookup(cut, table, 1, name), expected) << name;
      ASSERT_EQ(cut.holds(name), !expected.empty()) << name;
      ASSERT_EQ(index.holds(name), !Lookup(index, table, 1, name).empty()) << name;
    }
  }
  const KeyIndex all(table, LinkKey{0, 0}, hasher);
  std::vector<bool> keep(all.size(), false);
  keep[1] = keep[7] = true;
  const KeyIndex two(all, keep);
  EXPECT_TRUE(two.holds("anything"));
  ASSERT_EQ(two.find(0).end, 2u);
  EXPECT_EQ(two.rowAt(0), all.rowAt(1));
  EXPECT_EQ(two.rowAt(1), all.rowAt(7));
  EXPECT_FALSE(KeyIndex(all, std::vector<bool>(all.size(), false)).holds("anything"));
}

// The README gives an index of a large table as about 8.5 bytes a row: 8
// for the entry, and the bucket starts at most 1 more.
TEST(KeyIndex, LargeTableTakesUnderNineBytesARow) {
  for (const int rows : {40000, 100000, 250000}) {
    std::string text = "q\n\nT(k text, v text)\n";
    for (int i = 0; i < rows; ++i) text.append(std::to_string(i % 977)).append(",v\n");
    Loaded input(text);
    const KeyHasher hasher;
    const KeyIndex index(input.tables[0], LinkKey{1, 0}, hasher);
    EXPECT_LE(KeyIndexInspector::MemoryBytes(index), 9u * static_cast<std::size_t>(rows))
        << rows << " rows";
  }
}

// An unseeded multiply-and-xor hash of 8-byte words, of the kind an
// attacker can invert: flipping the top bit of a word's mix flips the top
// bit of the state, and the next word can flip it back.
std::uint64_t Mix(std::uint64_t value) {
  value ^= value >> 32;
  value *= 0xD6E8FEB86659FD93ULL;
  return value ^ (value >> 32);
}

std::uint64_t Unmix(std::uint64_t value) {
  value ^= value >> 32;
  std::uint64_t inverse = 0xD6E8FEB86659FD93ULL;  // Newton's steps for the odd inverse.
  for (int i = 0; i < 5; ++i) inverse *= 2 - 0xD6E8FEB86659FD93ULL * inverse;
  value *= inverse;
  return value ^ (value >> 32);
}

std::uint64_t UnseededHash(std::string_view bytes) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  std::uint64_t hash = bytes.size() * kMultiplier;
  for (std::size_t at = 0; at < bytes.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, 8);
    hash = (hash ^ Mix(word)) * kMultiplier;
  }
  return Mix(hash);
}

bool UsableInAField(std::uint64_t word) {
  char bytes[8];
  std::memcpy(bytes, &word, 8);
  return std::string_view(bytes, 8).find_first_of(",\n\r") == std::string_view::npos;
}

// 2^13 keys of 13 blocks of two words, each block in one of two forms that
// leave the unseeded hash's state alike: every key has the same hash there.
std::vector<std::string> CollidingKeys() {
  std::mt19937_64 random(5);
  std::vector<std::pair<std::string, std::string>> blocks;
  while (blocks.size() < 13) {
    std::uint64_t words[4];
    words[0] = random();
    words[1] = random();
    words[2] = Unmix(Mix(words[0]) ^ (1ULL << 63));
    words[3] = Unmix(Mix(words[1]) ^ (1ULL << 63));
    bool usable = true;
    for (std::uint64_t word : words) usable = usable && UsableInAField(word);
    if (!usable) continue;
    std::string forms[2] = {std::string(16, '\0'), std::string(16, '\0')};
    std::memcpy(forms[0].data(), &words[0], 16);
    std::memcpy(forms[1].data(), &words[2], 8);
    std::memcpy(forms[1].data() + 8, &words[3], 8);
    blocks.emplace_back(forms[0], forms[1]);
  }
  std::vector<std::string> keys;
  for (std::uint32_t choice = 0; choice < (1u << blocks.size()); ++choice) {
    std::string key;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      key += (choice >> b & 1) ? blocks[b].second : blocks[b].first;
    }
    keys.push_back(key);
  }
  return keys;
}

TEST(KeyIndex, KeysBuiltToCollideSpreadOverTheBuckets) {
  const std::vector<std::string> keys = CollidingKeys();
  for (const std::string& key : keys) ASSERT_EQ(UnseededHash(key), UnseededHash(keys[0]));
  std::string text = "q\n\nT(k text, v int)\n";
  for (const std::string& key : keys) text += key + ",1\n";
  Loaded input(text);
  const Table& table = input.tables[0];
  ASSERT_EQ(table.getRowCount(), keys.size());
  const KeyHasher hasher;
  KeyIndex index(table, LinkKey{1, 0}, hasher);
  // 8192 keys in 1024 buckets: about 8 each, far from all in one.
  EXPECT_LT(KeyIndexInspector::LargestBucket(index), 40u);
  EXPECT_EQ(Lookup(index, table, 1, keys[77]).size(), 1u);
}

}  // namespace
