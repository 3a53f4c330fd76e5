// SPDX-License-Identifier: MIT
// Replacement: the equal-pair case, in-place exchange, the move to another
// leaf, and the codes of every refusal.
#include <algorithm>
#include <map>
#include <random>

#include "support/bt_helpers.h"

namespace {

class Replace : public BtFixture {
 protected:
  BtTree* filled(int n) {
    path = dir.file("r.idx");
    write_empty_index(path);
    BtTree* t = open(path);
    for (int i = 0; i < n; ++i) EXPECT_EQ(ins(t, "k" + std::to_string(100 + i), i), 1);
    return t;
  }
  std::string path;
};

}  // namespace

TEST_F(Replace, ByItselfOnlyAdvancesTheCallersCursor) {
  BtTree* t = filled(3);
  EXPECT_EQ(rep(t, "absent", 9, "absent", 9), 1);  // cursor not on a key: no look-up at all
  int32_t a = 1;
  ASSERT_EQ(bt_findexact(t, "k101", 4, &a), 2);
  EXPECT_EQ(rep(t, "k101", 1, "K101", 1), 1);  // equal under the comparison
  ASSERT_EQ(bt_address(t, &a), 1);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(rep(t, "k102", 2, "k102", 2), 1);
  EXPECT_EQ(t->state, BT_AFTER_LAST);
  EXPECT_EQ(bt_lastop, OP_REPLACE);
  EXPECT_EQ(walk(path), (std::vector<int32_t>{0, 1, 2}));
}

TEST_F(Replace, RefusalsChangeNothing) {
  BtTree* t = filled(3);
  EXPECT_EQ(rep(t, "k100", 0, "k101", 1), -1);
  expect_codes(BTE_PAIR_PRESENT, BTD_ADD_ENTRY);
  EXPECT_EQ(rep(t, "nope", 7, "k999", 7), -1);
  expect_codes(BTE_PAIR_ABSENT, BTD_DESCEND);
  EXPECT_EQ(rep(t, "k100", 0, "k100", 5, 0), -1);  // the old entry is the new one's neighbour
  expect_codes(BTE_DUPLICATE_KEY, BTD_ADD_ENTRY);
  bt_errno = 1;
  EXPECT_EQ(rep(t, "k100", 0, std::string(485, 'x'), 0), -1);
  EXPECT_EQ(bt_errno, 1);
  EXPECT_EQ(walk(path), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(problems(t), "");
}

TEST_F(Replace, InPlaceTouchesOnlyTheLeaf) {
  BtTree* t = filled(5);
  BtTree* c = open(path);
  int32_t a = 1;
  ASSERT_EQ(bt_findexact(c, "k101", 4, &a), 2);
  ASSERT_EQ(bt_flush(t), 1);
  pf_stats_reset();
  ASSERT_EQ(rep(t, "k101", 1, "k103x", 11), 1);
  EXPECT_EQ(bt_lastop, OP_REPLACE);
  EXPECT_EQ(pf_stats().calls[PF_OP_WRITE], 0);  // nothing written yet, and:
  ASSERT_EQ(bt_flush(t), 1);
  EXPECT_EQ(pf_stats().calls[PF_OP_WRITE], 1);  // the leaf alone: the header did not change
  ASSERT_EQ(bt_address(c, &a), 1);
  EXPECT_EQ(a, 2);  // the cursor went on to the entry that followed
  EXPECT_EQ(walk(path), (std::vector<int32_t>{0, 2, 3, 11, 4}));
  EXPECT_EQ(problems(t), "");
}

TEST_F(Replace, MoveToAnotherLeafEqualsDeleteThenInsert) {
  BtTree* t = filled(300);
  int height = t->file->height;
  ASSERT_GE(height, 2);
  ASSERT_EQ(rep(t, "k100", 0, "k399z", 1000), 1);
  EXPECT_EQ(bt_lastop, OP_REPLACE);
  std::vector<int32_t> w = walk(path);
  ASSERT_EQ(w.size(), 300u);
  EXPECT_EQ(w.front(), 1);
  EXPECT_EQ(w.back(), 1000);
  EXPECT_EQ(problems(t), "");
}

// With the caller's cursor on the old pair, a replacement that stays inside
// its leaf is made there without a walk; every other one takes the walks.
// Either way the tree equals the oracle after each call, the checker finds
// nothing, and the refusals give their codes.
TEST_F(Replace, WithTheCursorOnTheOldPairMatchesTheOracle) {
  BtTree* t = filled(400);
  std::multimap<std::string, int32_t> oracle;
  for (int i = 0; i < 400; ++i) oracle.emplace("k" + std::to_string(100 + i), i);
  std::mt19937 rng(23);
  for (int step = 0; step < 1500; ++step) {
    auto it = oracle.begin();
    std::advance(it, static_cast<long>(rng() % oracle.size()));
    const std::string old_key = it->first;
    const int32_t old_address = it->second;
    int32_t a = old_address;
    ASSERT_EQ(bt_findexact(t, old_key.data(), static_cast<int16_t>(old_key.size()), &a), 2);
    std::string new_key = old_key;
    int32_t new_address = old_address + 1000 + static_cast<int32_t>(rng() % 1000);
    int kind = static_cast<int>(rng() % 4);
    if (kind == 1) new_key = "k" + std::to_string(100 + rng() % 500) + "x";  // anywhere
    if (kind == 2) new_address = old_address;                                // refused when not equal
    if (kind == 2) new_key = old_key + "y";
    int16_t dup = kind == 3 ? 0 : 1;
    bool present = false, refused = false;
    for (auto [k, v] : oracle) {
      if (k == new_key && v == new_address) present = true;
      if (dup == 0 && k == new_key && !(k == old_key && v == old_address)) refused = true;
    }
    int16_t r = rep(t, old_key, old_address, new_key, new_address, dup);
    EXPECT_EQ(bt_lastop, OP_REPLACE);
    if (present) {
      ASSERT_EQ(r, -1);
      expect_codes(BTE_PAIR_PRESENT, BTD_ADD_ENTRY);
    } else if (dup == 0 && (refused || new_key == old_key)) {
      ASSERT_EQ(r, -1) << step;
      expect_codes(BTE_DUPLICATE_KEY, BTD_ADD_ENTRY);  // an equal key stands next to the new position
    } else {
      ASSERT_EQ(r, 1) << step << " " << bt_errno << "/" << bt_errdetail;
      oracle.erase(it);
      oracle.emplace(new_key, new_address);
    }
    ASSERT_EQ(problems(t), "") << step;
  }
  std::vector<int32_t> want;
  for (auto [k, v] : oracle) want.push_back(v);
  std::vector<int32_t> got = walk(path);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}
