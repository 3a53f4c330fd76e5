// SPDX-License-Identifier: MIT
// Insertion: argument checks, tree growth, splits, page allocation, and I/O
// failures during splits.
#include <fstream>
#include <iterator>
#include <random>

#include "support/bt_helpers.h"

namespace {

class Insert : public BtFixture {
 protected:
  BtTree* empty_tree(int16_t file_page = 512, int16_t pool_page = 512, int16_t buffers = 5) {
    path = dir.file("i.idx");
    write_empty_index(path, file_page);
    if (g_bt.pool == nullptr) {
      EXPECT_EQ(bt_init(buffers, pool_page), 1);
    }
    return bt_open(path.c_str(), nullptr);
  }
  std::string path;
};

}  // namespace

TEST_F(Insert, FirstEntryMakesAOneLeafTree) {
  BtTree* t = empty_tree();
  ASSERT_EQ(ins(t, "hope", 14), 1);
  EXPECT_EQ(bt_lastop, OP_INSERT);
  BtFile* f = t->file;
  EXPECT_EQ(f->root, 1);
  EXPECT_EQ(f->first_leaf, 1);
  EXPECT_EQ(f->last_leaf, 1);
  EXPECT_EQ(f->height, 1);
  EXPECT_EQ(f->highest, 1);
  EXPECT_EQ(read_file_bytes(path).size(), 1024u);  // the appended page is written at once
  EXPECT_EQ(problems(t), "");
  EXPECT_EQ(t->state, BT_BEFORE_FIRST);  // the caller's cursor does not move
}

TEST_F(Insert, KeyLengthLimitLeavesTheCodesAlone) {
  BtTree* t = empty_tree();
  bt_errno = 77;
  bt_errdetail = 88;
  EXPECT_EQ(ins(t, std::string(485, 'k'), 1), -1);
  EXPECT_EQ(bt_errno, 77);
  EXPECT_EQ(bt_errdetail, 88);
  EXPECT_EQ(bt_lastop, OP_INSERT);
  EXPECT_EQ(ins(t, std::string(484, 'k'), 1), 1);  // fits alone in a node
  EXPECT_EQ(ins(t, std::string(484, 'j'), 2), 1);  // and splits cleanly
  EXPECT_EQ(ins(t, std::string(484, 'l'), 3), 1);
  EXPECT_EQ(problems(t), "");
  EXPECT_EQ(walk(path), (std::vector<int32_t>{2, 1, 3}));
}

TEST_F(Insert, KeysMustAlsoFitTheFilesOwnSmallerPages) {
  BtTree* t = empty_tree(256, 512);
  bt_errno = bt_errdetail = 0;
  EXPECT_EQ(ins(t, std::string(229, 'k'), 1), -1);  // fits a 512-byte page, not a 256-byte one
  EXPECT_EQ(bt_errno, BTE_NONE);
  EXPECT_EQ(ins(t, std::string(228, 'k'), 1), 1);
  EXPECT_EQ(problems(t), "");
}

TEST_F(Insert, PresentPairsAndRefusedDuplicatesChangeNothing) {
  BtTree* t = empty_tree();
  ASSERT_EQ(ins(t, "b", 10), 1);
  ASSERT_EQ(ins(t, "d", 10), 1);
  EXPECT_EQ(ins(t, "b", 10), -1);
  expect_codes(BTE_PAIR_PRESENT, BTD_ADD_ENTRY);
  EXPECT_EQ(ins(t, "B", 20, 0), -1);  // an equal key is the neighbour
  expect_codes(BTE_DUPLICATE_KEY, BTD_ADD_ENTRY);
  EXPECT_EQ(ins(t, "c", 20, 0), 1);  // no equal neighbour
  EXPECT_EQ(ins(t, "B", 20, 1), 1);
  EXPECT_EQ(walk(path), (std::vector<int32_t>{10, 20, 20, 10}));
  EXPECT_EQ(problems(t), "");
}

TEST_F(Insert, FirstSplitGivesHeightTwoAndMovesTheLastLeaf) {
  BtTree* t = empty_tree();
  int n = 0;
  do {
    ASSERT_EQ(ins(t, key_of('a', 20) + std::to_string(100 + n), n), 1);
    ++n;
  } while (t->file->height == 1);
  BtFile* f = t->file;
  EXPECT_EQ(f->height, 2);
  EXPECT_NE(f->root, f->first_leaf);
  EXPECT_NE(f->first_leaf, f->last_leaf);
  EXPECT_EQ(f->first_leaf, 1);  // the old leaf stays the leftmost
  EXPECT_EQ(problems(t), "");
  int16_t root_count;
  ASSERT_EQ(node_get_count(t, f->root, &root_count), 1);
  EXPECT_EQ(root_count, 1);  // two children
}

TEST_F(Insert, LongKeysGrowSeveralLevels) {
  BtTree* t = empty_tree();
  for (int i = 0; i < 40; ++i) {
    std::string k =
        std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i) + std::string(470, 'q');
    ASSERT_EQ(ins(t, k, i), 1) << i;
    ASSERT_EQ(problems(t), "") << i;
  }
  EXPECT_GE(t->file->height, 4);
  EXPECT_EQ(walk(path).size(), 40u);
}

TEST_F(Insert, CursorsFollowTheirEntriesThroughSplits) {
  BtTree* t = empty_tree();
  BtTree* c = bt_open(path.c_str(), nullptr);
  for (int i = 0; i < 200; i += 2) ASSERT_EQ(ins(t, key_of('k', 30) + std::to_string(1000 + i), i), 1);
  int32_t a = 100;
  std::string k = key_of('k', 30) + "1100";
  ASSERT_EQ(bt_findexact(c, k.data(), static_cast<int16_t>(k.size()), &a), 2);
  for (int i = 1; i < 200; i += 2) ASSERT_EQ(ins(t, key_of('k', 30) + std::to_string(1000 + i), i), 1);
  ASSERT_EQ(bt_address(c, &a), 1);
  EXPECT_EQ(a, 100);
  char buf[64];
  ASSERT_EQ(bt_key(c, buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), k);
  EXPECT_EQ(problems(t), "");
}

TEST_F(Insert, FreedPageIsReusedByTheNextInsertion) {
  BtTree* t = empty_tree();
  ASSERT_EQ(ins(t, "only", 1), 1);
  ASSERT_EQ(del(t, "only", 1), 1);
  BtFile* f = t->file;
  EXPECT_EQ(f->root, 0);
  EXPECT_EQ(f->height, 0);
  EXPECT_EQ(f->first_leaf, 0);
  EXPECT_EQ(f->last_leaf, 0);
  EXPECT_EQ(f->free_head, 1);
  EXPECT_EQ(problems(t), "");
  ASSERT_EQ(ins(t, "again", 2), 1);
  EXPECT_EQ(f->root, 1);
  EXPECT_EQ(f->free_head, 0);
  EXPECT_EQ(f->highest, 1);
  EXPECT_EQ(problems(t), "");
}

TEST_F(Insert, ReopenedFileReadsBackTheSameTree) {
  BtTree* t = empty_tree();
  for (int i = 0; i < 300; ++i) ASSERT_EQ(ins(t, std::to_string(i * 7919 % 1000), i), 1);
  std::vector<int32_t> before = walk(path);
  ASSERT_EQ(bt_close(t), 1);
  ASSERT_EQ(bt_shutdown(), 1);
  ASSERT_EQ(bt_init(5, 512), 1);
  std::vector<std::string> p;
  EXPECT_EQ(bt_check_file(path.c_str(), &p), 0) << (p.empty() ? "" : p[0]);
  EXPECT_EQ(walk(path), before);
}

// Every read or write during a run of insertions that split and grow the
// tree fails in turn: the call reports -1 with a pool code, nothing crashes,
// and no page stays pinned.
TEST_F(Insert, IoFailuresDuringSplitsAreReported) {
  for (PfOp op : {PF_OP_READ, PF_OP_WRITE}) {
    for (int n = 0; n < 60; ++n) {
      BtTree* t = empty_tree();
      for (int i = 0; i < 120; ++i) ASSERT_EQ(ins(t, key_of('a', 40) + std::to_string(1000 + i), i), 1);
      pf_fault_fail(op, n, 1);
      bool failed = false;
      for (int i = 120; i < 240 && !failed; ++i) {
        int16_t r = ins(t, key_of('a', 40) + std::to_string(1000 + i), i);
        if (r == -1) {
          failed = true;
          EXPECT_TRUE(bt_errno == BTE_PIN || bt_errno == BTE_NEW_PAGE || bt_errno == BTE_RELEASE_CHANGED)
              << "errno " << bt_errno;
        }
      }
      pf_fault_clear();
      EXPECT_EQ(pool_pinned_count(g_bt.pool), 0);
      bt_close(t);
      bt_shutdown();
    }
  }
}

TEST_F(Insert, LeftShiftThatEmptiesALeafKeepsItsCursorsOnTheNewEntry) {
  IndexImage img;
  img.add_leaf(0, 2, {{"a0", 1}});
  img.add_leaf(1, 0, {{"b", 2}, {"c", 3}});
  img.add_branch(1, 0, 0, {{"b", 2, 2}});
  img.set_header(3, 1, 2, 0, 2);
  path = dir.file("shift.idx");
  img.write(path);
  BtTree* t = open(path);
  BtTree* c = open(path);
  int32_t a = 2;
  ASSERT_EQ(bt_findexact(c, "b", 1, &a), 2);
  // 480 bytes do not fit beside "c": both b and c move into the left leaf.
  ASSERT_EQ(ins(t, "d" + std::string(479, 'x'), 4), 1);
  EXPECT_EQ(problems(t), "");
  ASSERT_EQ(bt_address(c, &a), 1);  // on the new entry, not past the end
  EXPECT_EQ(a, 4);
  EXPECT_EQ(walk(path), (std::vector<int32_t>{1, 2, 3, 4}));
}

namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// An insertion given a cursor near its place writes the same file as the
// walk, whatever the cursor: next to the place, at a leaf's end, anywhere
// else, on another file or on no key. Refusals give the walk's codes.
TEST_F(Insert, NearACursorWritesTheSameFileAsTheWalk) {
  ASSERT_EQ(bt_init(5, 512), 1);
  const std::string pa = dir.file("a.idx"), pb = dir.file("b.idx"), pc = dir.file("c.idx");
  for (const std::string& p : {pa, pb, pc}) write_empty_index(p);
  BtTree* a = bt_open(pa.c_str(), nullptr);
  BtTree* b = bt_open(pb.c_str(), nullptr);
  BtTree* near = bt_open(pb.c_str(), nullptr);
  BtTree* fresh = bt_open(pb.c_str(), nullptr);  // never placed: on no key
  BtTree* other = bt_open(pc.c_str(), nullptr);
  int32_t at = 0;
  ASSERT_EQ(ins(other, "k", 1), 1);
  ASSERT_EQ(bt_next(other, &at), 1);
  std::mt19937 rng(7);
  for (int step = 0; step < 3000; ++step) {
    const std::string k = "k" + std::to_string(rng() % 700) + std::string(rng() % 24, 'v');
    const auto address = static_cast<int32_t>(rng() % 3);
    const auto dup = static_cast<int16_t>(rng() % 4 == 0 ? 0 : 1);
    const BtTree* hint = near;
    switch (rng() % 5) {
      case 0:
      case 1:  // on the entry before the place
        if (bt_find(near, k.data(), static_cast<int16_t>(k.size()), &at) != -1) bt_prev(near, &at);
        break;
      case 2:  // anywhere
        bt_find(near, k.data(), 1 + static_cast<int16_t>(rng() % 3), &at);
        break;
      case 3:
        hint = other;
        break;
      default:
        hint = fresh;
    }
    const int16_t ra = ins(a, k, address, dup);
    const BtCodes ca = bt_codes();
    const int16_t rb = bt_insert_near(b, hint, k.data(), static_cast<int16_t>(k.size()), address, dup);
    ASSERT_EQ(rb, ra) << step << " " << k;
    EXPECT_EQ(bt_errno, ca.err);
    EXPECT_EQ(bt_errdetail, ca.detail);
  }
  EXPECT_GE(a->file->height, 3);
  EXPECT_EQ(problems(b), "");
  ASSERT_EQ(bt_flush(a), 1);
  ASSERT_EQ(bt_flush(b), 1);
  EXPECT_EQ(file_bytes(pa), file_bytes(pb));
  EXPECT_EQ(walk(pa), walk(pb));
}
