// SPDX-License-Identifier: MIT
// Deletion: codes, merging at the limit, root shrinking, and I/O failures
// during merges.
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "support/bt_helpers.h"

namespace {

class Delete : public BtFixture {
 protected:
  // Two leaves under one root: A holds a key of ka bytes; B holds a key of
  // kb bytes and the key "c".
  BtTree* two_leaves(int ka, int kb) {
    IndexImage img;
    img.add_leaf(0, 2, {{key_of('a', ka), 1}});
    img.add_leaf(1, 0, {{key_of('b', kb), 2}, {"c", 3}});
    img.add_branch(1, 0, 0, {{key_of('b', kb), 2, 2}});
    img.set_header(3, 1, 2, 0, 2);
    path = dir.file("d.idx");
    img.write(path);
    return open(path);
  }
  std::string path;
};

}  // namespace

TEST_F(Delete, EmptyTreeAndAbsentPairs) {
  write_empty_index(dir.file("e.idx"));
  BtTree* t = open(dir.file("e.idx"));
  EXPECT_EQ(del(t, "a", 1), -1);
  expect_codes(BTE_EMPTY, BTD_DELETE_EMPTY);
  EXPECT_EQ(bt_lastop, OP_DELETE);
  ASSERT_EQ(ins(t, "a", 1), 1);
  EXPECT_EQ(del(t, "a", 2), -1);  // present under another address
  expect_codes(BTE_PAIR_ABSENT, BTD_REMOVE);
  EXPECT_EQ(walk(dir.file("e.idx")), (std::vector<int32_t>{1}));
  EXPECT_EQ(del(t, "A", 1), 1);  // equal under the comparison
}

TEST_F(Delete, MergedSizeAtTheLimitDoesNotMerge) {
  // After "c" goes, A and B merged would take 16 + (8 + 200) + (8 + 140):
  // exactly the limit of 372 bytes.
  BtTree* t = two_leaves(200, 140);
  ASSERT_EQ(problems(t), "");
  ASSERT_EQ(del(t, "c", 3), 1);
  EXPECT_EQ(t->file->height, 2);  // no merge
  EXPECT_EQ(t->file->free_head, 0);
  EXPECT_EQ(problems(t), "");
}

TEST_F(Delete, MergedSizeOneBelowTheLimitMergesIntoTheLeftPage) {
  BtTree* t = two_leaves(200, 139);
  BtTree* c = open(path);
  int32_t a = 2;
  std::string k = key_of('b', 139);
  ASSERT_EQ(bt_findexact(c, k.data(), static_cast<int16_t>(k.size()), &a), 2);
  ASSERT_EQ(del(t, "c", 3), 1);
  BtFile* f = t->file;
  EXPECT_EQ(f->height, 1);  // the root had one child left and gave way to it
  EXPECT_EQ(f->root, 1);    // the left page survives
  EXPECT_EQ(f->first_leaf, 1);
  EXPECT_EQ(f->last_leaf, 1);
  EXPECT_EQ(f->free_head, 3);  // the old root, freed after the merged leaf 2
  EXPECT_EQ(problems(t), "");
  EXPECT_EQ(c->page, 1);  // the cursor moved with its entry
  EXPECT_EQ(c->slot, 1);
  ASSERT_EQ(bt_address(c, &a), 1);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(walk(path), (std::vector<int32_t>{1, 2}));
}

TEST_F(Delete, LeafAtTheLimitIsNotOffered) {
  // B keeps 16 + 8 + 348 = 372 bytes after the removal: not below the
  // limit, so it is not offered and the tree keeps both leaves.
  BtTree* t = two_leaves(10, 348);
  ASSERT_EQ(del(t, "c", 3), 1);
  EXPECT_EQ(t->file->height, 2);
  EXPECT_EQ(problems(t), "");
}

TEST_F(Delete, RemovingAFirstEntryKeepsItsSeparator) {
  BtTree* t = two_leaves(340, 50);  // too big together to merge
  std::string sep = key_of('b', 50);
  ASSERT_EQ(del(t, sep, 2), 1);
  EXPECT_EQ(problems(t), "");
  // Between the old separator and the new first pair: still reaches leaf 2.
  ASSERT_EQ(ins(t, sep + "a", 9), 1);
  int32_t a;
  ASSERT_EQ(bt_find(t, "c", 1, &a), 2);
  EXPECT_EQ(t->page, 2);
  EXPECT_EQ(problems(t), "");
}

TEST_F(Delete, DeletingEverythingEmptiesTheTreeAndFreesEveryPage) {
  write_empty_index(dir.file("all.idx"));
  BtTree* t = open(dir.file("all.idx"));
  std::vector<std::string> keys;
  for (int i = 0; i < 400; ++i)
    keys.push_back(std::to_string(i * 7919 % 1000) + std::string(static_cast<size_t>(i % 50), 'z'));
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(ins(t, keys[i], static_cast<int32_t>(i)), 1);
  EXPECT_GE(t->file->height, 3);
  for (size_t i = 0; i < keys.size(); ++i) {
    size_t j = (i * 37) % keys.size();
    ASSERT_EQ(del(t, keys[j], static_cast<int32_t>(j)), 1) << i;
    ASSERT_EQ(problems(t), "") << i;
  }
  BtFile* f = t->file;
  EXPECT_EQ(f->root, 0);
  EXPECT_EQ(f->height, 0);
  int freed = 0;
  for (int32_t p = f->free_head; p != 0 && freed <= f->highest; ++freed) {
    int32_t first;
    ASSERT_EQ(node_get_first(t, p, &first), 1);
    EXPECT_EQ(first, 0);
    unsigned char* img = pool_get_page(f->paged, p);
    int32_t next = get32(img + 4);
    pool_release_page(f->paged, img);
    p = next;
  }
  EXPECT_EQ(freed, f->highest);  // every node page is back on the free list
}

TEST_F(Delete, IoFailuresDuringMergesAreReported) {
  for (PfOp op : {PF_OP_READ, PF_OP_WRITE}) {
    for (int n = 0; n < 40; ++n) {
      write_empty_index(dir.file("m.idx"));
      BtTree* t = open(dir.file("m.idx"));
      for (int i = 0; i < 200; ++i) ASSERT_EQ(ins(t, key_of('m', 30) + std::to_string(1000 + i), i), 1);
      ASSERT_EQ(bt_flush(t), 1);
      pf_fault_fail(op, n, 1);
      for (int i = 0; i < 200; ++i) {
        if (del(t, key_of('m', 30) + std::to_string(1000 + i), i) == -1) {
          EXPECT_TRUE(bt_errno == BTE_PIN || bt_errno == BTE_RELEASE_CHANGED || bt_errno == BTE_RELEASE)
              << "errno " << bt_errno;
          break;
        }
      }
      pf_fault_clear();
      EXPECT_EQ(pool_pinned_count(g_bt.pool), 0);
      bt_close(t);
      bt_shutdown();
    }
  }
}

TEST_F(Delete, RootWithOneChildWhoseLastEntryGoesEmptiesTheTree) {
  IndexImage img;
  img.add_leaf(0, 0, {{"only", 5}});
  img.add_branch(1, 0, 0, {});  // a root with one child and no separator
  img.set_header(2, 1, 1, 0, 2);
  path = dir.file("single.idx");
  img.write(path);
  BtTree* t = open(path);
  ASSERT_EQ(problems(t), "");
  ASSERT_EQ(del(t, "only", 5), 1);
  BtFile* f = t->file;
  EXPECT_EQ(f->root, 0);
  EXPECT_EQ(f->height, 0);
  EXPECT_EQ(f->first_leaf, 0);
  EXPECT_EQ(f->last_leaf, 0);
  EXPECT_EQ(problems(t), "");  // both pages are on the free list
  ASSERT_EQ(ins(t, "again", 6), 1);
  EXPECT_EQ(walk(path), (std::vector<int32_t>{6}));
}

// bt_delete_here writes the same file as bt_delete, whether its cursor is
// on the pair in a leaf that stays full enough, on the pair in a leaf that
// must merge, elsewhere or on no key; refusals give bt_delete's codes.
TEST_F(Delete, HereWritesTheSameFileAsTheWalk) {
  ASSERT_EQ(bt_init(5, 512), 1);
  const std::string pa = dir.file("a.idx"), pb = dir.file("b.idx");
  write_empty_index(pa);
  write_empty_index(pb);
  BtTree* a = bt_open(pa.c_str(), nullptr);
  BtTree* b = bt_open(pb.c_str(), nullptr);
  std::multimap<std::string, int32_t> oracle;
  std::mt19937 rng(11);
  for (int i = 0; i < 2500; ++i) {
    const std::string k = "k" + std::to_string(rng() % 5000) + std::string(rng() % 20, 'v');
    const auto address = static_cast<int32_t>(i);
    ASSERT_EQ(ins(a, k, address), 1);
    ASSERT_EQ(ins(b, k, address), 1);
    oracle.emplace(k, address);
  }
  for (int step = 0; !oracle.empty(); ++step) {
    auto it = oracle.begin();
    std::advance(it, static_cast<long>(rng() % oracle.size()));
    std::string k = it->first;
    int32_t address = it->second;
    int32_t at = address;
    switch (rng() % 4) {
      case 0:
      case 1:  // on the pair
        ASSERT_EQ(bt_findexact(b, k.data(), static_cast<int16_t>(k.size()), &at), 2);
        break;
      case 2:  // elsewhere, and sometimes a pair that is not there
        ASSERT_NE(bt_find(b, "k", 1, &at), -1) << step;
        if (rng() % 4 == 0) address = -5;
        break;
      default:
        break;  // where the last deletion left it
    }
    const int16_t ra = del(a, k, address);
    const BtCodes ca = bt_codes();
    const int16_t rb = bt_delete_here(b, k.data(), static_cast<int16_t>(k.size()), address);
    ASSERT_EQ(rb, ra) << step;
    EXPECT_EQ(bt_errno, ca.err);
    EXPECT_EQ(bt_errdetail, ca.detail);
    if (ra == 1) oracle.erase(it);
    if (step % 500 == 0) {
      ASSERT_EQ(problems(b), "") << step;
    }
  }
  ASSERT_EQ(bt_flush(a), 1);
  ASSERT_EQ(bt_flush(b), 1);
  std::ifstream fa(pa, std::ios::binary), fb(pb, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(fa), {}),
            std::string(std::istreambuf_iterator<char>(fb), {}));
}
