// SPDX-License-Identifier: MIT
// Index files and handles: open, flush, close, shutdown, and their codes.
#include <filesystem>

#include "btree/check.h"
#include "platform/file.h"
#include "support/bt_fixture.h"

namespace {

class Tree : public BtFixture {
 protected:
  // An index file with one leaf holding the keys a, b, c at addresses 1..3.
  std::string small_file(const char* name = "t.idx") {
    IndexImage img;
    int32_t leaf = img.add_leaf(0, 0, {{"a", 1}, {"b", 2}, {"c", 3}});
    img.set_header(leaf, leaf, leaf, 0, 1);
    img.write(dir.file(name));
    return dir.file(name);
  }
  int open_files() {
    int n = 0;
    for (BtFile* f = g_bt.files; f != nullptr; f = f->next) ++n;
    return n;
  }
};

}  // namespace

// Callers print bt_lastop, bt_errno and bt_errdetail, so the numbers behind
// the names never change.
TEST(Codes, KeepTheirNumbers) {
  struct Code {
    int16_t code;
    int number;
  };
  const Code reasons[] = {
      {BTE_NONE, 0},           {BTE_OPEN, 2},
      {BTE_NO_POOL, 3},        {BTE_POOL_STATE, 4},
      {BTE_NO_MEMORY, 5},      {BTE_PIN, 6},
      {BTE_NEW_PAGE, 7},       {BTE_RELEASE_CHANGED, 8},
      {BTE_RELEASE, 9},        {BTE_FLUSH, 10},
      {BTE_CLOSE, 11},         {BTE_CHECK_WORD, 12},
      {BTE_PAGE_SIZE, 13},     {BTE_FILE_NOT_OPEN, 14},
      {BTE_NOT_OPEN, 15},      {BTE_SLOT, 16},
      {BTE_DUPLICATE_KEY, 17}, {BTE_PAIR_PRESENT, 18},
      {BTE_EMPTY, 19},         {BTE_DAMAGED, 20},
      {BTE_PAIR_ABSENT, 21},
  };
  const Code places[] = {
      {BTD_NONE, 0},           {BTD_OPEN, 2},         {BTD_SHUTDOWN, 3},        {BTD_POOL, 4},
      {BTD_DESTROY_POOL, 5},   {BTD_MAKE_FILE, 6},    {BTD_READ_HEADER, 7},     {BTD_WRITE_HEADER, 8},
      {BTD_HANDLE, 10},        {BTD_MAKE_HANDLE, 11}, {BTD_DISCARD_HANDLE, 12}, {BTD_READ_ADDRESS, 13},
      {BTD_LAST, 14},          {BTD_READ_KEY, 15},    {BTD_NEXT, 16},           {BTD_PREV, 17},
      {BTD_CLOSE_FILE, 18},    {BTD_DESCEND, 20},     {BTD_ADD_ENTRY, 21},      {BTD_START_TREE, 22},
      {BTD_ALLOC_PAGE, 23},    {BTD_GET_FIRST, 24},   {BTD_DELETE_EMPTY, 25},   {BTD_DELETE_ROOT, 26},
      {BTD_REMOVE, 27},        {BTD_SHIFT_RIGHT, 28}, {BTD_SHIFT_LEFT, 29},     {BTD_CHILD, 30},
      {BTD_LEFTMOST_LEAF, 31}, {BTD_SET_NEXT, 32},    {BTD_SET_PREV, 33},       {BTD_MOVE_TAIL, 34},
      {BTD_MERGE_MOVE, 35},    {BTD_GROW_ROOT, 38},   {BTD_GET_NEXT, 39},       {BTD_GET_COUNT, 41},
      {BTD_RESYNC, 42},        {BTD_MERGE_SIZE, 45},  {BTD_MERGE_AROUND, 46},   {BTD_MERGE, 47},
      {BTD_SHRINK_ROOT, 48},   {BTD_FLUSH, 49},       {BTD_CREATE, 50},
  };
  const Code operations[] = {
      {OP_INIT, 1},       {OP_SHUTDOWN, 2}, {OP_CLOSE, 3},     {OP_FLUSH, 5},       {OP_OPEN, 6},
      {OP_LAST, 8},       {OP_NEXT, 9},     {OP_PREV, 10},     {OP_ADDRESS, 11},    {OP_KEY, 12},
      {OP_KEYLEN, 13},    {OP_INSERT, 14},  {OP_DELETE, 15},   {OP_REPLACE, 16},    {OP_FIND, 17},
      {OP_FINDEXACT, 18}, {OP_BUFFERS, 21}, {OP_PAGESIZE, 22}, {OP_ADDBUFFERS, 23}, {OP_REMOVEBUFFERS, 24},
      {OP_CREATE, 25},
  };
  for (const Code& c : operations) EXPECT_EQ(c.code, c.number);
  for (const Code& c : reasons) EXPECT_EQ(c.code, c.number);
  for (const Code& c : places) EXPECT_EQ(c.code, c.number);
}

TEST_F(Tree, OpenNeedsAPoolAndAnExistingFile) {
  std::string path = small_file();
  EXPECT_EQ(bt_open(path.c_str(), nullptr), nullptr);
  expect_codes(BTE_NO_POOL, BTD_OPEN);
  EXPECT_EQ(bt_lastop, OP_OPEN);
  ASSERT_EQ(bt_init(5, 512), 1);
  EXPECT_EQ(bt_open(dir.file("missing.idx").c_str(), nullptr), nullptr);
  expect_codes(BTE_OPEN, BTD_OPEN);
  EXPECT_EQ(open_files(), 0);
}

TEST_F(Tree, BadHeadersAreRefusedAndLeaveNothingOpen) {
  std::string path = small_file();
  std::string bytes = read_file_bytes(path);
  bytes[24] ^= 1;
  write_file_bytes(dir.file("check.idx"), bytes);
  EXPECT_EQ(open(dir.file("check.idx")), nullptr);
  expect_codes(BTE_CHECK_WORD, BTD_READ_HEADER);
  write_empty_index(dir.file("big.idx"), 1024);
  EXPECT_EQ(open(dir.file("big.idx")), nullptr);
  expect_codes(BTE_PAGE_SIZE, BTD_OPEN);
  write_file_bytes(dir.file("short.idx"), bytes.substr(0, 100));  // shorter than one page
  EXPECT_EQ(open(dir.file("short.idx")), nullptr);
  expect_codes(BTE_PIN, BTD_READ_HEADER);
  write_file_bytes(dir.file("tiny.idx"), std::string("\x10\x00", 2) + std::string(30, '\0'));
  EXPECT_EQ(open(dir.file("tiny.idx")), nullptr);  // page size 16 cannot hold a header
  expect_codes(BTE_OPEN, BTD_OPEN);
  EXPECT_EQ(open_files(), 0);
  EXPECT_EQ(pool_pinned_count(g_bt.pool), 0);
}

TEST_F(Tree, TwoHandlesShareOneFile) {
  std::string path = small_file();
  BtTree* a = open(path);
  pool_stats = {0, 0};
  BtTree* b = open(path);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->file, b->file);
  EXPECT_EQ(pool_stats.reads, 0);  // the header is read once
  EXPECT_EQ(a->file->open_count, 2);
  int32_t addr;
  EXPECT_EQ(bt_next(a, &addr), 1);
  EXPECT_EQ(addr, 1);
  EXPECT_EQ(b->state, BT_BEFORE_FIRST);  // cursors are per handle
  EXPECT_EQ(bt_close(a), 1);
  EXPECT_EQ(bt_lastop, OP_CLOSE);
  EXPECT_EQ(open_files(), 1);
  EXPECT_EQ(bt_next(b, &addr), 1);
  EXPECT_EQ(bt_close(b), 1);
  EXPECT_EQ(open_files(), 0);
  EXPECT_EQ(bt_close(b), -1);  // closed already
  expect_codes(BTE_NOT_OPEN, BTD_HANDLE);
}

TEST_F(Tree, FlushWritesTheHeaderAndKeepsTheRestOfPageZero) {
  std::string path = small_file();
  std::string bytes = read_file_bytes(path);
  bytes[300] = 'Z';
  write_file_bytes(path, bytes);
  BtTree* t = open(path);
  ASSERT_NE(t, nullptr);
  t->file->height = 7;  // only in memory until a flush
  EXPECT_EQ(read_file_bytes(path)[22], 1);
  EXPECT_EQ(bt_flush(t), 1);
  EXPECT_EQ(bt_lastop, OP_FLUSH);
  std::string after = read_file_bytes(path);
  EXPECT_EQ(after[22], 7);
  EXPECT_EQ(after[300], 'Z');
  EXPECT_EQ(header_check_word(reinterpret_cast<const unsigned char*>(after.data())),
            get16(reinterpret_cast<const unsigned char*>(after.data()) + 24));
  t->file->height = 1;
  pf_stats_reset();
  EXPECT_EQ(bt_flush(t), 1);  // back as it was before: the file's header differs, so it is written
  EXPECT_EQ(pf_stats().calls[PF_OP_WRITE], 1);
  EXPECT_EQ(read_file_bytes(path)[22], 1);
}

// A flush writes and syncs only what changed: a header equal to the file's
// is not written again, and a file with nothing written is not synced.
TEST_F(Tree, FlushWritesAndSyncsOnlyWhatChanged) {
  std::string path = small_file();
  BtTree* a = open(path);
  BtTree* b = open(path);
  ASSERT_NE(b, nullptr);
  pf_stats_reset();
  EXPECT_EQ(bt_flush(a), 1);  // nothing changed
  EXPECT_EQ(pf_stats().calls[PF_OP_WRITE], 0);
  EXPECT_EQ(pf_stats().syncs, 0);
  EXPECT_EQ(bt_insert(a, "k", 1, 9, 0), 1);
  pf_stats_reset();
  EXPECT_EQ(bt_close(a), 1);  // the changed leaf, then one sync
  EXPECT_EQ(pf_stats().calls[PF_OP_WRITE], 1);
  EXPECT_EQ(pf_stats().syncs, 1);
  EXPECT_FALSE(pf_unsynced(b->file->paged->fd));
  pf_stats_reset();
  EXPECT_EQ(bt_close(b), 1);  // the same file, clean: nothing more
  EXPECT_EQ(pf_stats().calls[PF_OP_WRITE], 0);
  EXPECT_EQ(pf_stats().syncs, 0);
  BtTree* c = open(path);
  int32_t addr = 0;
  EXPECT_EQ(bt_find(c, "k", 1, &addr), 2);
  EXPECT_EQ(addr, 9);
  // A failed sync leaves the file unsynced and the header unknown: the next
  // flush writes the header again and syncs.
  EXPECT_EQ(bt_insert(c, "m", 1, 10, 0), 1);
  pf_fault_fail(PF_OP_SYNC, 0, 1);
  EXPECT_EQ(bt_flush(c), -1);
  expect_codes(BTE_FLUSH, BTD_FLUSH);
  EXPECT_TRUE(pf_unsynced(c->file->paged->fd));
  pf_stats_reset();
  EXPECT_EQ(bt_flush(c), 1);
  EXPECT_EQ(pf_stats().calls[PF_OP_WRITE], 1);  // the header, as the file's may not be on the disk
  EXPECT_EQ(pf_stats().syncs, 1);
}

TEST_F(Tree, FailedFlushKeepsTheHandleOpenAndCloseCanBeRetried) {
  std::string path = small_file();
  BtTree* t = open(path);
  unsigned char* img = pool_get_page(t->file->paged, 1);
  pool_release_changed(t->file->paged, img, 0);
  pf_fault_fail(PF_OP_WRITE, 0, 1);  // the dirty page fails, the header goes out
  EXPECT_EQ(bt_flush(t), -1);
  expect_codes(BTE_FLUSH, BTD_FLUSH);
  pf_fault_fail(PF_OP_WRITE, 0, -1);
  EXPECT_EQ(bt_close(t), -1);
  EXPECT_EQ(bt_lastop, OP_CLOSE);
  EXPECT_TRUE(list_contains(g_bt.trees, t));
  pf_fault_clear();
  EXPECT_EQ(bt_close(t), 1);
  expect_codes(BTE_NONE, BTD_NONE);
}

TEST_F(Tree, ShutdownClosesEverythingAndCanBeFollowedByInit) {
  BtTree* a = open(small_file("a.idx"));
  BtTree* b = open(small_file("b.idx"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a->file->height = 9;
  EXPECT_EQ(bt_shutdown(), 1);
  EXPECT_EQ(bt_lastop, OP_SHUTDOWN);
  EXPECT_EQ(read_file_bytes(dir.file("a.idx"))[22], 9);  // flushed on the way
  EXPECT_EQ(g_bt.trees, nullptr);
  EXPECT_EQ(g_bt.files, nullptr);
  EXPECT_EQ(bt_pagesize(), 0);
  EXPECT_EQ(bt_shutdown(), -1);
  expect_codes(BTE_NO_POOL, BTD_SHUTDOWN);
  EXPECT_EQ(bt_init(5, 512), 1);
}

TEST_F(Tree, ShutdownGoesOnAfterAFailedFlush) {
  BtTree* a = open(small_file("a.idx"));
  BtTree* b = open(small_file("b.idx"));
  b->file->height = 2;  // b's header has to be written
  unsigned char* img = pool_get_page(a->file->paged, 1);
  pool_release_changed(a->file->paged, img, 0);
  pf_fault_fail(PF_OP_WRITE, 0, -1);
  EXPECT_EQ(bt_shutdown(), -1);
  expect_codes(BTE_RELEASE_CHANGED,
               BTD_WRITE_HEADER);  // b, the newest handle, is closed first: its header write fails
  EXPECT_EQ(g_bt.trees, nullptr);
  EXPECT_EQ(g_bt.files, nullptr);
  EXPECT_EQ(g_bt.pool, nullptr);
}

TEST_F(Tree, StaleHandlesAreRefusedByEveryOperation) {
  BtTree* t = open(small_file());
  ASSERT_EQ(bt_close(t), 1);
  int32_t addr = 77;
  int16_t len;
  char buf[4];
  struct Op {
    int16_t code;
    int16_t result;
  };
  for (Op op : {Op{9, bt_next(t, &addr)}, Op{10, bt_prev(t, &addr)}, Op{8, bt_last(t, &addr)},
                Op{11, bt_address(t, &addr)}, Op{12, bt_key(t, buf, 4)}, Op{13, bt_keylen(t, &len)},
                Op{17, bt_find(t, "a", 1, &addr)}, Op{18, bt_findexact(t, "a", 1, &addr)},
                Op{14, bt_insert(t, "a", 1, 9, 0)}, Op{15, bt_delete(t, "a", 1, 1)},
                Op{16, bt_replace(t, "a", 1, 1, "b", 1, 1, 0)}, Op{5, bt_flush(t)}}) {
    EXPECT_EQ(op.result, -1) << "operation " << op.code;
  }
  expect_codes(BTE_NOT_OPEN, BTD_HANDLE);
  EXPECT_EQ(addr, 77);
}

TEST_F(Tree, SuccessfulSearchKeepsAnEarlierFailureCode) {
  BtTree* t = open(small_file());
  EXPECT_EQ(bt_open(dir.file("missing.idx").c_str(), nullptr), nullptr);
  int32_t addr;
  EXPECT_EQ(bt_find(t, "b", 1, &addr), 2);
  expect_codes(BTE_OPEN, BTD_OPEN);
  EXPECT_EQ(bt_lastop, OP_FIND);
}

namespace {

// The header page that the tools and tests used to build by hand: the page
// size, zeros, and the check word over the first 24 bytes.
std::string hand_built_header(int16_t page_size) {
  std::string page(static_cast<size_t>(page_size), '\0');
  page[0] = static_cast<char>(page_size & 0xff);
  page[1] = static_cast<char>(page_size >> 8);
  unsigned x = 0;
  for (int i = 0; i < 24; i += 2)
    x ^= static_cast<unsigned char>(page[i]) | (static_cast<unsigned char>(page[i + 1]) << 8);
  page[24] = static_cast<char>(x & 0xff);
  page[25] = static_cast<char>(x >> 8);
  return page;
}

}  // namespace

TEST_F(Tree, CreateMakesTheHandBuiltHeaderAndAnEmptyTree) {
  for (int16_t p : {int16_t{26}, int16_t{42}, int16_t{256}, int16_t{512}, int16_t{1024}, int16_t{4096}}) {
    SCOPED_TRACE(p);
    const std::string path = dir.file("c" + std::to_string(p) + ".idx");
    ASSERT_EQ(bt_create(path.c_str(), p), 1);
    EXPECT_EQ(bt_lastop, OP_CREATE);
    expect_codes(BTE_NONE, BTD_NONE);
    EXPECT_EQ(read_file_bytes(path), hand_built_header(p));
    std::vector<unsigned char> image(static_cast<size_t>(p), 0xAA);
    ASSERT_EQ(bt_empty_page(image.data(), p), 1);
    EXPECT_EQ(std::string(image.begin(), image.end()), hand_built_header(p));
    std::vector<std::string> problems;
    EXPECT_EQ(bt_check_file(path.c_str(), &problems), 0) << (problems.empty() ? "" : problems[0]);
  }
  BtTree* t = open(dir.file("c512.idx"));
  ASSERT_NE(t, nullptr);
  int32_t a = 0;
  EXPECT_EQ(bt_next(t, &a), BT_AFTER_LAST);
  EXPECT_EQ(bt_insert(t, "k", 1, 7, 0), 1);
  EXPECT_EQ(bt_close(t), 1);
}

TEST_F(Tree, CreateRefusesWhatIsThereAndPagesTooSmall) {
  const std::string path = dir.file("x.idx");
  EXPECT_EQ(bt_create(path.c_str(), 25), -1);
  expect_codes(BTE_PAGE_SIZE, BTD_CREATE);
  EXPECT_FALSE(std::filesystem::exists(path));
  unsigned char untouched[25] = {1};
  EXPECT_EQ(bt_empty_page(untouched, 25), -1);
  EXPECT_EQ(untouched[0], 1);
  write_file_bytes(path, "keep");
  EXPECT_EQ(bt_create(path.c_str(), 512), -1);
  expect_codes(BTE_OPEN, BTD_CREATE);
  EXPECT_EQ(read_file_bytes(path), "keep");
  const std::string victim = dir.file("victim");
  std::filesystem::create_symlink(victim, dir.file("planted.idx"));
  EXPECT_EQ(bt_create(dir.file("planted.idx").c_str(), 512), -1);
  EXPECT_FALSE(std::filesystem::exists(victim));
}

// Making, writing and syncing the file go through the fault seam; each
// failing is reported, never taken for a made file.
TEST_F(Tree, CreateReportsAFailedOpenWriteOrSync) {
  struct Case {
    PfOp op;
    int16_t err;
    bool file_made;
  };
  for (const Case& c : {Case{PF_OP_OPEN, BTE_OPEN, false}, Case{PF_OP_WRITE, BTE_FLUSH, true},
                        Case{PF_OP_SYNC, BTE_FLUSH, true}}) {
    SCOPED_TRACE(c.op);
    const std::string path = dir.file("f" + std::to_string(c.op) + ".idx");
    pf_fault_fail(c.op, 0, 1);
    EXPECT_EQ(bt_create(path.c_str(), 512), -1);
    expect_codes(c.err, BTD_CREATE);
    EXPECT_EQ(pf_fault_fired(), 1);
    EXPECT_EQ(std::filesystem::exists(path), c.file_made);
    pf_fault_clear();
  }
}

// A write that fails or is cut, at each write in turn, while keys go in and
// pages split: once writes work again the next flush reports success only
// when the file holds every key whose insertion said so, in a tree that
// checks clean after reopening.
TEST_F(Tree, FailedWriteAtEachPointLosesNoKeyALaterFlushReports) {
  for (bool cut : {false, true}) {
    for (int skip = 0;; ++skip) {
      SCOPED_TRACE(testing::Message() << (cut ? "cut" : "failed") << " write " << skip);
      std::string path = dir.file("w.idx");
      std::filesystem::remove(path);
      ASSERT_EQ(bt_init(5, 512), 1);
      ASSERT_EQ(bt_create(path.c_str(), 512), 1);
      BtTree* t = bt_open(path.c_str(), nullptr);
      ASSERT_NE(t, nullptr);
      if (cut)
        pf_fault_short_write(skip, 7);
      else
        pf_fault_fail(PF_OP_WRITE, skip, 1);
      std::vector<std::string> in;
      for (int n = 0; n < 150; ++n) {
        std::string key =
            "key" + std::to_string(n * 7919 % 1000) + std::string(static_cast<size_t>(n % 40), 'x');
        if (bt_insert(t, key.data(), static_cast<int16_t>(key.size()), n + 1, 1) == 1) in.push_back(key);
        if (n % 37 == 0) bt_flush(t);
      }
      bool fired = pf_fault_fired() > 0;
      pf_fault_clear();
      if (bt_flush(t) != 1) {
        // Only a change that failed part way may leave a flush failing,
        // and then for good: the handle goes with the close.
        expect_codes(BTE_DAMAGED, BTD_FLUSH);
        EXPECT_EQ(bt_close(t), -1);
        EXPECT_EQ(open_files(), 0);
        EXPECT_EQ(bt_shutdown(), 1);
        continue;
      }
      ASSERT_EQ(bt_close(t), 1);
      ASSERT_EQ(bt_shutdown(), 1);
      std::vector<std::string> problems;
      EXPECT_EQ(bt_check_file(path.c_str(), &problems), 0) << (problems.empty() ? "" : problems[0]);
      ASSERT_EQ(bt_init(5, 512), 1);
      t = bt_open(path.c_str(), nullptr);
      ASSERT_NE(t, nullptr);
      for (const std::string& key : in) {
        int32_t a = 0;
        EXPECT_EQ(bt_find(t, key.data(), static_cast<int16_t>(key.size()), &a), 2) << key;
      }
      ASSERT_EQ(bt_close(t), 1);
      ASSERT_EQ(bt_shutdown(), 1);
      if (!fired || HasFailure()) break;
    }
  }
}
