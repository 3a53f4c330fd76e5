// SPDX-License-Identifier: MIT
// Node pages: comparison, search in one node, edits, space accounting and
// cursor keeping, on page images in memory.
#include "btree/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/list.h"

namespace {

// Works on one 512-byte page image in memory, so no file is opened. The handle tree_ stands on
// g_bt.trees, the list that lets an edit made through one handle move the cursors of others.
class Node : public ::testing::Test {
 protected:
  void SetUp() override {
    file_.page_size = 512;
    tree_.file = &file_;
    tree_.compare = bt_default_compare;
    tree_.state = BT_BEFORE_FIRST;
    // tree_ is a member of the fixture, so TearDown must take it off the global list again, or the
    // list would keep a pointer to a destroyed object.
    list_push(&g_bt.trees, &tree_);
    leaf_init(page_.data(), 0, 0, 512);
  }
  void TearDown() override { list_remove(&g_bt.trees, &tree_); }
  unsigned char* n() { return page_.data(); }
  // Puts the entry at slot i without searching, so the caller must pass the slot that keeps the
  // node in order. Duplicates are allowed, and the whole layout is checked after each insertion.
  void add(const std::string& key, int32_t address, int i) {
    BtEntry e{reinterpret_cast<const unsigned char*>(key.data()), static_cast<int16_t>(key.size()), address,
              1, 0};
    ASSERT_EQ(node_insert_entry(&tree_, &e, n(), i), 1);
    ASSERT_TRUE(node_layout_ok(n(), 512));
  }
  int search(const std::string& key, int32_t address, int16_t* pos) {
    return node_search(&tree_, reinterpret_cast<const unsigned char*>(key.data()),
                       static_cast<int16_t>(key.size()), address, n(), pos);
  }
  std::string key(int i) {
    return std::string(reinterpret_cast<const char*>(slot_key(n(), i)),
                       static_cast<size_t>(slot_length(n(), i)));
  }
  BtFile file_{};
  BtTree tree_{};
  std::vector<unsigned char> page_ = std::vector<unsigned char>(512, 0);
};

// The bytes go in as unsigned char, so that 0xff sorts after the letters and not before them as a
// negative value.
int cmp(const std::string& a, const std::string& b) {
  return bt_default_compare(reinterpret_cast<const unsigned char*>(a.data()), static_cast<int16_t>(a.size()),
                            reinterpret_cast<const unsigned char*>(b.data()), static_cast<int16_t>(b.size()));
}

}  // namespace

TEST(DefaultCompare, FoldsCapitalsOnly) {
  struct Case {
    const char *a, *b;
    int want;
  };
  // The cases with "_" and "[" fix the direction of the folding. Both lie between "Z" and "a" in
  // ASCII, so they sort before a letter only if capitals become small letters; folding the other
  // way would turn both results to 1.
  for (Case c : {Case{"abc", "ABC", 0}, Case{"ab", "abc", -1}, Case{"", "", 0}, Case{"", "a", -1},
                 Case{"a", "", 1}, Case{"_", "A", -1}, Case{"[", "Z", -1}, Case{"b", "a", 1},
                 Case{"\xff", "a", 1}, Case{"Faith", "faith", 0}}) {
    EXPECT_EQ(cmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST_F(Node, SearchOfEmptyNodesAndBranchesWithoutKeys) {
  int16_t pos = 9;
  EXPECT_EQ(search("x", 0, &pos), 1);
  EXPECT_EQ(pos, 0);
  // A new branch has count -1, not even a leftmost child; count 0 below means a leftmost child but
  // no keys. The search must treat both as having no slot to compare with.
  branch_init(n(), 5, 0, 0, 512);  // count -1
  EXPECT_EQ(search("x", 0, &pos), 1);
  node_put_count(n(), 0);
  EXPECT_EQ(search("x", 0, &pos), 1);
  EXPECT_EQ(pos, 0);
}

TEST_F(Node, SearchUsesTheAddressAsTieBreak) {
  add("b", 10, 0);
  add("b", 20, 1);
  struct Case {
    const char* key;
    int32_t address;
    int code;
    int16_t pos;
  };
  // Code 0 is an exact match, -1 means the pair sorts before the entry at pos, and 1 means it
  // sorts after them all, with pos equal to the count. So b/15 falls between b/10 and b/20 and
  // stops at slot 1 with -1, while c/0 gives 1 at slot 2. Addresses compare as signed numbers,
  // which puts b/-1 in front.
  for (Case c : {Case{"b", 15, -1, 1}, Case{"b", 20, 0, 1}, Case{"c", 0, 1, 2}, Case{"B", 10, 0, 0},
                 Case{"a", 99, -1, 0}, Case{"b", -1, -1, 0}}) {
    int16_t pos = -9;
    EXPECT_EQ(search(c.key, c.address, &pos), c.code) << c.key << "/" << c.address;
    EXPECT_EQ(pos, c.pos) << c.key << "/" << c.address;
  }
}

TEST_F(Node, EqualKeysShareOneCopy) {
  // The three key bytes lie at the end of the page, so the key area starts at 509 until the last
  // sharer goes.
  add("abc", 3, 0);
  int16_t ks = node_key_start(n());
  add("Abc", 7, 1);  // equal under the default comparison
  EXPECT_EQ(node_count(n()), 2);
  EXPECT_EQ(node_key_start(n()), ks);  // no key bytes added
  EXPECT_EQ(key(1), "abc");            // the bytes stored first
  EXPECT_TRUE(slot_key_shared(n(), 0));
  node_remove_entry(&tree_, n(), 0);  // one of two sharers: the copy stays
  EXPECT_EQ(node_key_start(n()), ks);
  EXPECT_EQ(key(0), "abc");
  node_remove_entry(&tree_, n(), 0);  // the last one frees the bytes
  EXPECT_EQ(node_key_start(n()), 512);
  EXPECT_TRUE(node_layout_ok(n(), 512));
}

TEST_F(Node, InsertAndRemoveKeepTheKeyAreaPacked) {
  for (const char* k : {"m", "c", "x", "a", "pp"}) {
    int16_t pos;
    // The return code can be ignored because each key is new; pos is then the slot where the key
    // belongs.
    search(k, 1, &pos);
    add(k, 1, pos);
  }
  std::vector<std::string> keys;
  for (int i = 0; i < node_count(n()); ++i) keys.push_back(key(i));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "m", "pp", "x"}));
  // 16 bytes of header, five leaf slots of 8 bytes and the 6 key bytes of a, c, m, pp and x make
  // 62.
  EXPECT_EQ(node_used_bytes(&tree_, n()), 16 + 5 * 8 + 6);
  // Both ends of a span are included: slots 1 to 3 hold c, m and pp, hence 24 slot bytes and 4 key
  // bytes. A span whose end lies before its start counts 0, and a negative start is taken as 0.
  EXPECT_EQ(node_span_bytes(n(), 1, 3), 3 * 8 + 4);
  EXPECT_EQ(node_span_bytes(n(), 2, 1), 0);
  EXPECT_EQ(node_span_bytes(n(), -3, 1), node_span_bytes(n(), 0, 1));
  node_remove_entry(&tree_, n(), 2);
  EXPECT_EQ(key(2), "pp");
  EXPECT_TRUE(node_layout_ok(n(), 512));
  EXPECT_EQ(node_used_bytes(&tree_, n()), 16 + 4 * 8 + 5);
}

TEST_F(Node, DuplicateRefusalLooksOnlyAtNeighbours) {
  add("a", 1, 0);
  add("b", 1, 1);
  BtEntry e{reinterpret_cast<const unsigned char*>("a"), 1, 5, 0, 0};
  EXPECT_EQ(node_duplicate_refused(&tree_, &e, n(), 0), 1);  // position 0: only slot 0
  EXPECT_EQ(node_duplicate_refused(&tree_, &e, n(), 1), 1);  // slot 0 is the left neighbour
  // An insertion at 2 has only slot 1, "b", beside it, so the equal key in slot 0 goes unnoticed.
  // The check therefore relies on the caller passing the position where the key sorts.
  EXPECT_EQ(node_duplicate_refused(&tree_, &e, n(), 2), 0);
  e.duplicates = 1;
  EXPECT_EQ(node_duplicate_refused(&tree_, &e, n(), 0), 0);
}

TEST_F(Node, RoomTestCountsSharedKeysOnce) {
  std::string big(400, 'k');
  add(big, 1, 0);
  BtEntry same{reinterpret_cast<const unsigned char*>(big.data()), 400, 2, 1, 0};
  BtEntry other{reinterpret_cast<const unsigned char*>("z"), 1, 2, 1, 0};
  std::string long_other(100, 'z');
  BtEntry too_big{reinterpret_cast<const unsigned char*>(long_other.data()), 100, 2, 1, 0};
  // The node already uses 16 + 8 + 400 = 424 bytes. The equal key adds only a slot and comes to
  // 432; counted with its own copy it would need 832 and be refused.
  EXPECT_EQ(node_run_fits(&tree_, &same, n(), 1, 0, 0), 1);
  EXPECT_EQ(node_run_fits(&tree_, &other, n(), 1, 0, 0), 1);
  EXPECT_EQ(node_run_fits(&tree_, &too_big, n(), 1, 0, 0), 0);  // 16 + 8 + 400 + 8 + 100 > 512
}

TEST_F(Node, BranchLeftmostChildEdits) {
  branch_init(n(), 0, 0, 0, 512);
  BtEntry child{nullptr, 0, 0, 0, 42};
  // Position -1 stands for the leftmost child, which lives in the header and has no key. Setting
  // it raises the count from -1 to 0, and removing it takes the count back to -1, with the key
  // area untouched.
  ASSERT_EQ(node_insert_entry(&tree_, &child, n(), -1), 1);  // count -1: only sets the child
  EXPECT_EQ(node_first(n()), 42);
  EXPECT_EQ(node_count(n()), 0);
  EXPECT_EQ(node_key_start(n()), 512);
  node_remove_entry(&tree_, n(), -1);
  EXPECT_EQ(node_count(n()), -1);
  EXPECT_TRUE(node_layout_ok(n(), 512));
}

TEST_F(Node, RemovalMovesCursorsToTheFollowingEntry) {
  for (int i = 0; i < 5; ++i) add(std::string(1, static_cast<char>('a' + i)), 1, i);
  node_put_next(n(), 0);
  BtTree other{};
  other.file = &file_;
  list_push(&g_bt.trees, &other);
  // Page 7 is only a number that must match the one passed to the edits; the image itself is
  // always the fixture's page.
  auto place = [&](BtTree& t, int slot) {
    t.state = BT_ON_KEY;
    t.page = 7;
    t.slot = static_cast<int16_t>(slot);
  };
  place(tree_, 4);
  place(other, 3);
  node_remove_keep_cursors(&tree_, 7, n(), 3);
  EXPECT_EQ(tree_.slot, 3);                     // followed its entry
  EXPECT_EQ(other.slot, 3);                     // on the entry that followed the removed one
  node_remove_keep_cursors(&tree_, 7, n(), 3);  // the last entry, no next leaf
  EXPECT_EQ(tree_.state, BT_AFTER_LAST);
  EXPECT_EQ(tree_.page, -1);
  node_put_next(n(), 9);
  // Three entries are left, so slot 2 is the last. With no follower in this node the cursor moves
  // to slot 0 of the next leaf, by number alone, as no page 9 exists here.
  place(other, 2);
  node_remove_keep_cursors(&tree_, 7, n(), 2);  // last again, with a next leaf
  EXPECT_EQ(other.page, 9);
  EXPECT_EQ(other.slot, 0);
  place(other, 1);
  BtEntry e{reinterpret_cast<const unsigned char*>("0"), 1, 1, 1, 0};
  ASSERT_EQ(node_insert_keep_cursors(&tree_, &e, 7, n(), 0), 1);
  EXPECT_EQ(other.slot, 2);
  // other is a local variable and must leave the global list before it goes out of scope.
  list_remove(&g_bt.trees, &other);
}

TEST(NodeLayout, DamagedImagesAreRecognised) {
  std::vector<unsigned char> page(512, 0);
  unsigned char* n = page.data();
  leaf_init(n, 0, 0, 512);
  EXPECT_TRUE(node_layout_ok(n, 512));
  struct Case {
    const char* what;
    int16_t count, key_start, off, len;
  };
  // Most images break a single rule. With key start 20, for instance, the key of 492 bytes ends
  // exactly at 512, but the one slot reaches up to byte 24. In the gap case 450 + 62 is also 512,
  // so only the unused bytes from 400 to 450 are wrong.
  for (Case c :
       {Case{"count too large", 80, 512, 0, 0}, Case{"negative count", -1, 512, 0, 0},
        Case{"key start beyond page", 0, 600, 0, 0}, Case{"key start inside slots", 1, 20, 20, 492},
        Case{"key runs past the page", 1, 500, 500, 40}, Case{"negative length", 1, 500, 500, -4},
        Case{"gap before the first key", 1, 400, 450, 62}, Case{"key does not end at P", 1, 500, 500, 4}}) {
    leaf_init(n, 0, 0, c.key_start);
    node_put_count(n, c.count);
    put16(n + 16, c.off);
    put16(n + 18, c.len);
    EXPECT_FALSE(node_layout_ok(n, 512)) << c.what;
  }
  // The bad slot and key start of the last case stay in place, so it is the zero first word alone
  // that makes the page acceptable.
  node_set_first_word(n, 0);  // a free page carries no slots
  EXPECT_TRUE(node_layout_ok(n, 512));
}

namespace {

// The layout rules checked slot by slot, each bound on its own: the oracle
// for the one-pass check.
bool layout_reference(const unsigned char* n, int page_size) {
  int32_t first = node_first(n);
  if (first == 0) return true;
  const int s = first == NODE_LEAF_MARK ? kLeafSlot : kBranchSlot;
  const int count = node_count(n), ks = node_key_start(n);
  // Only a branch may have count -1; it is then treated as having no slots, and its key area must
  // be empty.
  if (count < (first == NODE_LEAF_MARK ? 0 : -1)) return false;
  const int used = count > 0 ? count : 0;
  if (kNodeHeader + used * s > page_size || ks < kNodeHeader + used * s || ks > page_size) return false;
  if (used == 0) return ks == page_size;
  // expected is where the next new key must begin, and the owned pair is the last key copy seen.
  // With key start 500, slots (500,5), (500,5), (505,7) pass: the first moves expected to 505, the
  // second shares its copy, and the third ends at 512.
  int expected = ks, owned_off = -1, owned_len = -1;
  for (int i = 0; i < used; ++i) {
    const unsigned char* sl = n + kNodeHeader + i * s;
    int off = get16(sl), len = get16(sl + 2);
    if (len < 0 || off < ks || off + len > page_size) return false;
    // An empty key takes no bytes but must still point at the expected offset. It does not replace
    // the owned copy, so a later slot may go on sharing that.
    if (len == 0) {
      if (off != expected) return false;
    } else if (off == owned_off && len == owned_len) {
      continue;
    } else if (off == expected) {
      owned_off = off;
      owned_len = len;
      expected = off + len;
    } else {
      return false;
    }
  }
  return expected == page_size;
}

}  // namespace

// Sound leaves and branches, then each with one field of one slot or of
// the header changed at random: the check agrees with the oracle on every
// image.
TEST(NodeLayout, OnePassCheckAgreesWithTheSlotBySlotRules) {
  std::mt19937 rng(17);
  std::vector<unsigned char> page(512, 0);
  unsigned char* n = page.data();
  long bad = 0;
  for (int round = 0; round < 20000; ++round) {
    const bool leaf = round % 2 == 0;
    const int s = leaf ? kLeafSlot : kBranchSlot;
    std::fill(page.begin(), page.end(), 0);
    if (leaf)
      leaf_init(n, 0, 0, 512);
    else
      branch_init(n, 5, 0, 0, 512);
    int count = static_cast<int>(rng() % 20), end = 512;
    // Keys are laid from the page end down, and a shared key repeats the pair before it. Lengths
    // 4, shared, 3 give (508,4), (508,4), (505,3); reversed, the offsets rise with the slots as
    // the layout demands.
    std::vector<std::pair<int, int>> keys;  // offset, length, from the last slot back
    for (int i = 0; i < count; ++i) {
      int len = static_cast<int>(rng() % 4 == 0 ? 0 : rng() % 12);
      bool share = !keys.empty() && keys.back().second > 0 && rng() % 4 == 0;
      keys.push_back(share ? keys.back() : std::pair<int, int>{end - len, len});
      if (!share) end -= len;
    }
    std::reverse(keys.begin(), keys.end());
    // Offsets were laid from P down; shift each so that slot order runs upward.
    for (int i = 0; i < count; ++i) {
      put16(n + kNodeHeader + i * s, static_cast<int16_t>(keys[static_cast<size_t>(i)].first));
      put16(n + kNodeHeader + i * s + 2, static_cast<int16_t>(keys[static_cast<size_t>(i)].second));
    }
    node_put_count(n, static_cast<int16_t>(count));
    node_put_key_start(n, static_cast<int16_t>(end));
    // Every third round stays sound, as do nodes without slots, so that wrong refusals show up as
    // well as wrong acceptances.
    if (round % 3 != 0 && count > 0) {
      int i = static_cast<int>(rng() % static_cast<unsigned>(count));
      int field = static_cast<int>(rng() % 4);
      // Values run from -300 to 799, which covers negative offsets and lengths as well as ones
      // beyond the page.
      int16_t v = static_cast<int16_t>(static_cast<int>(rng() % 1100) - 300);
      if (field == 0)
        put16(n + kNodeHeader + i * s, v);
      else if (field == 1)
        put16(n + kNodeHeader + i * s + 2, v);
      else if (field == 2)
        node_put_key_start(n, v);
      else
        node_put_count(n, static_cast<int16_t>(static_cast<int>(rng() % 70) - 2));
    }
    // A random change can happen to leave the image sound, so the expected answer comes from the
    // reference and not from whether a field was changed.
    bool want = layout_reference(n, 512);
    bad += want ? 0 : 1;
    ASSERT_EQ(node_layout_ok(n, 512), want) << "round " << round;
  }
  EXPECT_GT(bad, 1000);  // the damaged images were really damaged
}
