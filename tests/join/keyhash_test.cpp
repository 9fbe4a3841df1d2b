/*
 * Checks that equal seeds hash a key alike, and that another seed, byte or length changes the
 * hash.
 */
#include "keyhash.h"

#include <gtest/gtest.h>

namespace {

TEST(KeyHasher, SeedsGiveUnrelatedHashes) {
  const KeyHasher first(1), second(2);
  EXPECT_EQ(first("key"), KeyHasher(1)("key"));
  EXPECT_NE(first("key"), second("key"));
  EXPECT_NE(first("key"), first("kez"));
  EXPECT_NE(first(""), first(std::string(1, '\0')));
}

}  // namespace
