// SPDX-License-Identifier: MIT
// Search and cursor on index files laid out by hand, and damaged pages.
#include <cstring>

#include "support/bt_fixture.h"

namespace {

// Compares the shared prefix as unsigned bytes, then lets the shorter key sort first: "b" against
// "bb" has n = 1 and equal bytes, so the lengths decide and the result is -1. Unlike the default
// comparison it keeps case apart.
int binary_compare(const unsigned char* a, int16_t la, const unsigned char* b, int16_t lb) {
  int n = la < lb ? la : lb;
  int c = std::memcmp(a, b, static_cast<size_t>(n));
  if (c != 0) return c < 0 ? -1 : 1;
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

// The trees are laid out through IndexImage instead of bt_insert, so page numbers, slots and leaf
// boundaries are fixed and the tests can name them.
class Search : public BtFixture {
 protected:
  // One leaf: a, b, b, c with the addresses 1 to 4.
  BtTree* one_leaf() {
    IndexImage img;
    int32_t leaf = img.add_leaf(0, 0, {{"a", 1}, {"b", 2}, {"b", 3}, {"c", 4}});
    // The single leaf is root, first leaf and last leaf at once, in a tree of height 1.
    img.set_header(leaf, leaf, leaf, 0, 1);
    img.write(dir.file("one.idx"));
    return open(dir.file("one.idx"));
  }
  // Three leaves under a branch root: [a1 b2 b3] [c4 d5] [e6 f7].
  IndexImage three_leaves() {
    IndexImage img;
    // Pages are numbered from 1 in the order they are added, and the first two arguments are the
    // previous and next leaf, 0 for none. Adding the leaves in another order would break these
    // links and the child numbers in the branch.
    img.add_leaf(0, 2, {{"a", 1}, {"b", 2}, {"b", 3}});
    img.add_leaf(1, 3, {{"c", 4}, {"d", 5}});
    img.add_leaf(2, 0, {{"e", 6}, {"f", 7}});
    // Keys below ("c", 4) belong to page 1, those from there up to ("e", 6) to page 2, the rest to
    // page 3.
    img.add_branch(1, 0, 0, {{"c", 4, 2}, {"e", 6, 3}});
    img.set_header(4, 1, 3, 0, 2);
    return img;
  }
  BtTree* open_image(const IndexImage& img, BtCompare compare = nullptr) {
    img.write(dir.file("t.idx"));
    return open(dir.file("t.idx"), compare);
  }
  // Calls bt_key, so bt_lastop is OP_KEY afterwards; the cursor must be on an entry.
  std::string key_under(BtTree* t) {
    char buf[64];
    EXPECT_EQ(bt_key(t, buf, sizeof buf), 1);
    return buf;
  }
};

}  // namespace

// A result of 2 means an equal key, 3 the next larger entry, -3 that no entry is left. "bb" passes
// both b entries and lands on c, address 4.
TEST_F(Search, FindLandsOnTheFirstEntryNotBelowTheKey) {
  BtTree* t = one_leaf();
  struct Case {
    std::string key;
    int16_t result;
    int32_t address;
  };
  for (const Case& c :
       {Case{"b", 2, 2}, Case{"B", 2, 2}, Case{"bb", 3, 4}, Case{"", 3, 1}, Case{"a", 2, 1}}) {
    // No entry has the address -7, so finding it unchanged shows that the call wrote nothing.
    int32_t addr = -7;
    EXPECT_EQ(bt_find(t, c.key.data(), static_cast<int16_t>(c.key.size()), &addr), c.result) << c.key;
    EXPECT_EQ(addr, c.address) << c.key;
    EXPECT_EQ(bt_lastop, OP_FIND);
  }
  int32_t addr = -7;
  EXPECT_EQ(bt_find(t, "d", 1, &addr), -3);
  EXPECT_EQ(addr, -7);
  EXPECT_EQ(t->state, BT_AFTER_LAST);
}

TEST_F(Search, FindExactComparesTheAddressToo) {
  BtTree* t = one_leaf();
  struct Case {
    int32_t in;
    int16_t result;
    int32_t out;
    std::string under;
  };
  // Entries are ordered by key, then address: ("b", 5) lies above ("b", 3) and lands on ("c", 4),
  // while ("b", 1) lies below ("b", 2) and lands there.
  for (const Case& c : {Case{3, 2, 3, "b"}, Case{5, 3, 4, "c"}, Case{1, 3, 2, "b"}, Case{2, 2, 2, "b"}}) {
    int32_t addr = c.in;
    EXPECT_EQ(bt_findexact(t, "b", 1, &addr), c.result) << c.in;
    EXPECT_EQ(addr, c.out) << c.in;
    EXPECT_EQ(key_under(t), c.under);
  }
  EXPECT_EQ(bt_lastop, OP_KEY);
}

TEST_F(Search, CursorStatesAtBothEnds) {
  BtTree* t = one_leaf();
  int32_t addr = -7;
  EXPECT_EQ(bt_address(t, &addr), -2);
  EXPECT_EQ(addr, -7);
  EXPECT_EQ(bt_prev(t, &addr), -2);
  EXPECT_EQ(bt_next(t, &addr), 1);
  EXPECT_EQ(addr, 1);
  // Stepping back from the first entry leaves the cursor before it, so the following bt_next
  // returns a again instead of skipping to b.
  EXPECT_EQ(bt_prev(t, &addr), -2);  // from a
  EXPECT_EQ(t->state, BT_BEFORE_FIRST);
  EXPECT_EQ(bt_next(t, &addr), 1);
  EXPECT_EQ(addr, 1);
  ASSERT_EQ(bt_find(t, "c", 1, &addr), 2);
  EXPECT_EQ(bt_next(t, &addr), -3);
  EXPECT_EQ(bt_next(t, &addr), -3);
  int16_t len = -1;
  EXPECT_EQ(bt_keylen(t, &len), -3);
  EXPECT_EQ(len, -1);
  // From past the end, one step back gives the last entry, even after repeated bt_next calls.
  EXPECT_EQ(bt_prev(t, &addr), 1);
  EXPECT_EQ(addr, 4);
  EXPECT_EQ(bt_last(t, &addr), 1);
  EXPECT_EQ(addr, 4);
  EXPECT_EQ(bt_lastop, OP_LAST);
}

TEST_F(Search, KeyCopiesAreCutToTheBuffer) {
  BtTree* t = one_leaf();
  int32_t addr;
  ASSERT_EQ(bt_find(t, "b", 1, &addr), 2);
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(bt_key(t, buf, 1), 1);
  EXPECT_EQ(buf[0], 'b');
  EXPECT_EQ(buf[1], 'x');  // no NUL when the key fills the buffer
  EXPECT_EQ(bt_key(t, buf, 2), 1);
  EXPECT_EQ(buf[1], '\0');
  EXPECT_EQ(bt_key(t, buf, 0), 1);  // size 0 copies nothing
  int16_t len;
  EXPECT_EQ(bt_keylen(t, &len), 1);
  EXPECT_EQ(len, 1);
}

TEST_F(Search, EmptyTree) {
  write_empty_index(dir.file("e.idx"));
  BtTree* t = open(dir.file("e.idx"));
  ASSERT_NE(t, nullptr);
  int32_t addr;
  EXPECT_EQ(bt_prev(t, &addr), -2);
  EXPECT_EQ(bt_next(t, &addr), -3);
  // A fresh handle is needed because the cursor of t now stands past the end.
  BtTree* u = open(dir.file("e.idx"));
  EXPECT_EQ(bt_last(u, &addr), -2);
  EXPECT_EQ(u->state, BT_BEFORE_FIRST);
  EXPECT_EQ(bt_find(u, "a", 1, &addr), -3);
  EXPECT_EQ(u->state, BT_AFTER_LAST);
}

TEST_F(Search, WalksAcrossLeavesBothWays) {
  BtTree* t = open_image(three_leaves());
  std::vector<int32_t> forward, backward;
  int32_t addr;
  while (bt_next(t, &addr) == 1) forward.push_back(addr);
  // The forward loop ended past the last entry, so the backward walk starts at 7 without
  // repositioning.
  EXPECT_EQ(forward, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
  while (bt_prev(t, &addr) == 1) backward.push_back(addr);
  EXPECT_EQ(backward, (std::vector<int32_t>{7, 6, 5, 4, 3, 2, 1}));
  // A key above every entry of its leaf lands on slot 0 of the next one.
  EXPECT_EQ(bt_find(t, "bz", 2, &addr), 3);
  // "bz" is below the branch key "c", so the descent reaches page 1, whose entries are all
  // smaller; the cursor then moves on to page 2.
  EXPECT_EQ(addr, 4);
  EXPECT_EQ(t->page, 2);
  EXPECT_EQ(t->slot, 0);
  EXPECT_EQ(bt_find(t, "e", 1, &addr), 2);
  EXPECT_EQ(addr, 6);
  EXPECT_EQ(bt_find(t, "z", 1, &addr), -3);
}

TEST_F(Search, EachHandleUsesItsOwnComparison) {
  // Stored in binary order: "B" (0x42) before "a" (0x61).
  IndexImage img;
  int32_t leaf = img.add_leaf(0, 0, {{"B", 1}, {"a", 2}});
  img.set_header(leaf, leaf, leaf, 0, 1);
  BtTree* bin = open_image(img, binary_compare);
  // Opened by path, since open_image would write the file again under the open handle.
  BtTree* fold = open(dir.file("t.idx"));
  int32_t addr;
  EXPECT_EQ(bt_find(bin, "B", 1, &addr), 2);
  EXPECT_EQ(addr, 1);
  EXPECT_EQ(bt_find(bin, "b", 1, &addr), -3);  // binary: above both
  EXPECT_EQ(bt_find(fold, "A", 1, &addr), 3);  // folded: a < b lands on slot 0 ("B")
  EXPECT_EQ(addr, 1);
}

TEST_F(Search, DamagedPagesFailCleanly) {
  struct Case {
    const char* what;
    void (*damage)(IndexImage&);
  };
  // Offsets used here: count at 12, start of the keys at 14, slots from 16 with key offset, then
  // key length; a branch has its first child at 0 and a slot's child 8 bytes into the slot.
  const Case cases[] = {
      {"leaf count too large", [](IndexImage& i) { put16(i.page(2) + 12, 3000); }},
      {"key offset outside the page", [](IndexImage& i) { put16(i.page(1) + 16, 600); }},
      {"key length runs past the page", [](IndexImage& i) { put16(i.page(3) + 18, 2000); }},
      {"key start below the slots", [](IndexImage& i) { put16(i.page(4) + 14, 20); }},
      {"child on the free list", [](IndexImage& i) { put32(i.page(2), 0); }},
      {"child outside the file", [](IndexImage& i) { put32(i.page(4) + 16 + 8, 99); }},
      {"child is the header page", [](IndexImage& i) { put32(i.page(4), 0); }},
      {"branch points to itself", [](IndexImage& i) { put32(i.page(4), 4); }},
      {"leaf chain leads to a branch", [](IndexImage& i) { put32(i.page(1) + 8, 4); }},
      {"root outside the file", [](IndexImage& i) { put32(i.page(0) + 2, 77); }},
  };
  for (const Case& c : cases) {
    IndexImage img = three_leaves();
    c.damage(img);
    // Renews the check word while keeping the root now in the header, so the case with root 77
    // gets past bt_open and fails in the search.
    img.set_header(get32(img.page(0) + 2), 1, 3, 0, 2);
    BtTree* t = open_image(img);
    ASSERT_NE(t, nullptr) << c.what;
    int32_t addr;
    std::vector<int32_t> seen;
    // These keys lead to all three leaves and past the end, so the damage is met wherever it sits;
    // single results may differ by case and are not checked.
    for (const char* k : {"a", "b", "c", "d", "e", "f", "z"}) bt_find(t, k, 1, &addr);
    // The tree has seven entries; the limit of 20 ends the walk should damaged links form a loop.
    for (int steps = 0; steps < 20 && bt_next(t, &addr) == 1; ++steps) seen.push_back(addr);
    for (int steps = 0; steps < 20 && bt_prev(t, &addr) == 1; ++steps) seen.push_back(addr);
    char buf[8];
    bt_key(t, buf, sizeof buf);
    bt_last(t, &addr);
    EXPECT_EQ(bt_errno, BTE_DAMAGED) << c.what;
    // A failing search must still release its pages, or each failure would take a buffer out of
    // use.
    EXPECT_EQ(pool_pinned_count(g_bt.pool), 0) << c.what;
    bt_close(t);
    // Successful calls keep an earlier code, so without this reset a case that went unnoticed
    // would pass on the code of the one before.
    bt_errno = 0;
  }
}

// bt_entry gives what bt_key, bt_keylen and bt_address give, the key cut
// and NUL-ended as bt_key cuts it, and the cursor's state off a key.
TEST_F(Search, EntryReadsKeyLengthAndAddressAtOnce) {
  BtTree* t = one_leaf();
  char key[4];
  int16_t len = -1;
  int32_t addr = -7;
  EXPECT_EQ(bt_entry(t, key, sizeof key, &len, &addr), BT_BEFORE_FIRST);
  EXPECT_EQ(len, -1);
  EXPECT_EQ(addr, -7);
  for (int32_t want = 1; want <= 4; ++want) {
    ASSERT_EQ(bt_next(t, &addr), 1);
    // With no zero byte left in the buffer, the NUL that ends the string below has to come from
    // bt_entry.
    std::memset(key, 'z', sizeof key);
    ASSERT_EQ(bt_entry(t, key, sizeof key, &len, &addr), 1);
    EXPECT_EQ(bt_lastop, OP_KEY);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(addr, want);
    EXPECT_EQ(std::string(key), key_under(t));
    char cut = 'z';
    ASSERT_EQ(bt_entry(t, &cut, 0, &len, &addr), 1);  // nothing copied
    EXPECT_EQ(cut, 'z');
    EXPECT_EQ(len, 1);
  }
  ASSERT_EQ(bt_next(t, &addr), BT_AFTER_LAST);
  EXPECT_EQ(bt_entry(t, key, sizeof key, &len, &addr), BT_AFTER_LAST);
}
