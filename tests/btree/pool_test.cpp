// SPDX-License-Identifier: MIT
// The page buffer pool and the library's pool operations.
#include "btree/pool.h"

#include <unistd.h>

#include <cstring>

#include "support/bt_fixture.h"

namespace {

class Pool : public BtFixture {
 protected:
  void TearDown() override {
    if (file_ != nullptr) pool_close_file(file_);
    if (pool_ != nullptr) pool_destroy(pool_);
    BtFixture::TearDown();
  }
  // A file of `pages` pages of `size` bytes; page n is filled with byte n.
  std::string make_file(const char* name, int pages, int16_t size = 512) {
    std::string bytes;
    for (int n = 0; n < pages; ++n) bytes += std::string(static_cast<size_t>(size), static_cast<char>(n));
    bytes[0] = static_cast<char>(size & 0xff);
    bytes[1] = static_cast<char>(size >> 8);
    write_file_bytes(dir.file(name), bytes);
    return dir.file(name);
  }
  void open_pool(int16_t buffers, const std::string& path) {
    pool_ = pool_create(512, buffers);
    ASSERT_NE(pool_, nullptr);
    file_ = pool_open_file(path.c_str(), pool_);
    ASSERT_NE(file_, nullptr);
  }
  BufferPool* pool_ = nullptr;
  PagedFile* file_ = nullptr;
};

}  // namespace

TEST_F(Pool, InitDefaultsAndLimits) {
  struct Case {
    int16_t buffers, page_size, want_buffers, want_size;
  };
  for (Case c : {Case{0, 0, 5, 512}, Case{2, 20, 4, 512}, Case{10, 26, 10, 26}}) {
    ASSERT_EQ(bt_init(c.buffers, c.page_size), 1);
    EXPECT_EQ(bt_lastop, OP_INIT);
    EXPECT_EQ(bt_buffers(), c.want_buffers);
    EXPECT_EQ(bt_pagesize(), c.want_size);
    EXPECT_EQ(g_bt.pool->buffer_count, c.want_buffers);
    EXPECT_EQ(bt_init(7, 1024), -1);  // a pool exists already
    expect_codes(BTE_POOL_STATE, BTD_POOL);
    EXPECT_EQ(bt_buffers(), c.want_buffers);
    ASSERT_EQ(bt_shutdown(), 1);
  }
}

TEST_F(Pool, AddAndRemoveBuffers) {
  EXPECT_EQ(bt_addbuffers(3), 0);
  expect_codes(BTE_NO_POOL, BTD_POOL);
  EXPECT_EQ(bt_removebuffers(3), 0);
  EXPECT_EQ(bt_buffers(), 0);
  EXPECT_EQ(bt_pagesize(), 0);
  ASSERT_EQ(bt_init(5, 512), 1);
  bt_errno = bt_errdetail = 0;
  EXPECT_EQ(bt_removebuffers(100), 1);  // never below 4
  EXPECT_EQ(bt_buffers(), 4);
  EXPECT_EQ(bt_removebuffers(1), 0);
  EXPECT_EQ(bt_addbuffers(60), 60);
  EXPECT_EQ(bt_lastop, OP_ADDBUFFERS);
  EXPECT_EQ(bt_buffers(), 64);
  EXPECT_EQ(g_bt.pool->buffer_count, 64);
  expect_codes(BTE_NONE, BTD_NONE);
}

TEST_F(Pool, PinningCachedPagesAndExhaustion) {
  open_pool(4, make_file("f.idx", 8));
  unsigned char* a = pool_get_page(file_, 3);
  unsigned char* b = pool_get_page(file_, 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);  // the same image
  EXPECT_EQ(a[10], 3);
  unsigned char* p[3];
  for (int i = 0; i < 3; ++i) ASSERT_NE(p[i] = pool_get_page(file_, 4 + i), nullptr);
  EXPECT_EQ(pool_get_page(file_, 7), nullptr);  // every buffer pinned
  EXPECT_EQ(pool_errno, POOL_NO_BUFFER);
  EXPECT_EQ(pool_release_page(file_, a), 1);
  EXPECT_EQ(pool_get_page(file_, 7), nullptr);  // page 3 is still pinned once
  EXPECT_EQ(pool_release_page(file_, b), 1);
  unsigned char* c = pool_get_page(file_, 7);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, a);  // the buffer of page 3 was reused
  EXPECT_EQ(c[10], 7);
  pool_release_page(file_, c);
  for (unsigned char* x : p) pool_release_page(file_, x);
  EXPECT_EQ(pool_pinned_count(pool_), 0);
}

TEST_F(Pool, LeastRecentlyUsedBufferIsReusedFirst) {
  open_pool(4, make_file("f.idx", 8));
  for (int32_t n : {1, 2, 3, 4, 1}) pool_release_page(file_, pool_get_page(file_, n));
  pool_stats = {0, 0};
  pool_release_page(file_, pool_get_page(file_, 5));  // evicts page 2, the oldest
  pool_release_page(file_, pool_get_page(file_, 1));  // still cached
  EXPECT_EQ(pool_stats.reads, 1);
  pool_release_page(file_, pool_get_page(file_, 2));  // must be read again
  EXPECT_EQ(pool_stats.reads, 2);
}

TEST_F(Pool, TouchMakesACachedPageTheNewestAndReadsNothing) {
  open_pool(4, make_file("f.idx", 8));
  for (int32_t n : {1, 2, 3, 4}) pool_release_page(file_, pool_get_page(file_, n));
  pool_stats = {0, 0};
  EXPECT_EQ(pool_touch_page(file_, 1), 1);  // 1 is now the newest, 2 the oldest
  EXPECT_EQ(pool_touch_page(file_, 7), 0);  // not cached: not read either
  EXPECT_EQ(pool_stats.reads, 0);
  pool_release_page(file_, pool_get_page(file_, 5));  // evicts page 2
  pool_release_page(file_, pool_get_page(file_, 1));
  EXPECT_EQ(pool_stats.reads, 1);
  pool_release_page(file_, pool_get_page(file_, 2));
  EXPECT_EQ(pool_stats.reads, 2);
  EXPECT_EQ(pool_touch_page(nullptr, 1), -1);
  EXPECT_EQ(pool_errno, POOL_BAD_FILE);
}

TEST_F(Pool, FilePageSizesAndShortFiles) {
  pool_ = pool_create(512, 4);
  EXPECT_EQ(pool_open_file(make_file("big.idx", 2, 1024).c_str(), pool_), nullptr);
  EXPECT_EQ(pool_errno, POOL_PAGE_TOO_BIG);
  EXPECT_EQ(pool_open_file(dir.file("missing.idx").c_str(), pool_), nullptr);
  EXPECT_EQ(pool_errno, POOL_IO);
  file_ = pool_open_file(make_file("small.idx", 3, 256).c_str(), pool_);
  ASSERT_NE(file_, nullptr);
  EXPECT_EQ(file_->page_size, 256);
  unsigned char* img = pool_get_page(file_, 2);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img[0], 2);
  EXPECT_EQ(img[255], 2);
  img[0] = 0x55;
  EXPECT_EQ(pool_release_changed(file_, img, 1), 1);  // written with the file's own size
  EXPECT_EQ(read_file_bytes(dir.file("small.idx")).size(), 768u);
  EXPECT_EQ(read_file_bytes(dir.file("small.idx"))[512], 0x55);
  EXPECT_EQ(pool_get_page(file_, 3), nullptr);  // beyond the end of the file
  EXPECT_EQ(pool_errno, POOL_IO);
  EXPECT_EQ(pool_pinned_count(pool_), 0);
}

TEST_F(Pool, ClosedFilesPagesAreNeverSeenByTheNextFileOnItsDescriptor) {
  open_pool(4, make_file("a.idx", 4));
  pool_release_page(file_, pool_get_page(file_, 2));
  int old_fd = file_->fd;
  EXPECT_EQ(pool_close_file(file_), 1);
  file_ = nullptr;
  std::string b = dir.file("b.idx");
  std::string bytes(2048, 'B');
  bytes[0] = 0;  // page size 512
  bytes[1] = 2;
  write_file_bytes(b, bytes);
  file_ = pool_open_file(b.c_str(), pool_);
  ASSERT_NE(file_, nullptr);
  ASSERT_EQ(file_->fd, old_fd);
  unsigned char* img = pool_get_page(file_, 2);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img[5], 'B');
  pool_release_page(file_, img);
}

TEST_F(Pool, IoFailureOnEveryPath) {
  open_pool(4, make_file("f.idx", 8));
  // Read: the chosen buffer stays free.
  pf_fault_fail(PF_OP_READ, 0, 1);
  EXPECT_EQ(pool_get_page(file_, 1), nullptr);
  EXPECT_EQ(pool_errno, POOL_IO);

  // Immediate write on release: -1, still dirty as before (clean here).
  unsigned char* img = pool_get_page(file_, 1);
  img[100] = 0xAA;
  pf_fault_fail(PF_OP_WRITE, 0, 1);
  EXPECT_EQ(pool_release_changed(file_, img, 1), -1);
  EXPECT_EQ(pool_errno, POOL_IO);
  EXPECT_EQ(pool_pinned_count(pool_), 0);

  // Write-back on reuse: the dirty buffer stays cached, another is chosen.
  img = pool_get_page(file_, 1);
  EXPECT_EQ(pool_release_changed(file_, img, 0), 1);
  for (int32_t n : {2, 3, 4}) pool_release_page(file_, pool_get_page(file_, n));
  pf_fault_fail(PF_OP_WRITE, 0, -1);
  unsigned char* other = pool_get_page(file_, 5);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(pool_errno, POOL_IO);  // said even though another buffer was chosen
  pool_release_page(file_, other);
  EXPECT_EQ(read_file_bytes(dir.file("f.idx"))[512 + 100], 1);  // not written

  // Flush: -1 and the page stays dirty; once writes work it goes out.
  EXPECT_EQ(pool_flush_file(file_), -1);
  EXPECT_EQ(pool_errno, POOL_IO);
  pf_fault_clear();
  EXPECT_EQ(pool_flush_file(file_), 1);
  EXPECT_EQ(static_cast<unsigned char>(read_file_bytes(dir.file("f.idx"))[512 + 100]), 0xAA);
}

// An immediate write that fails leaves the change in the buffer, which the
// next get hands out again: the buffer must then be dirty, so that no later
// flush or close reports success while the file lacks the page the pool
// serves. A cut write (part of the page on disk) is the same case.
TEST_F(Pool, FailedImmediateWriteLeavesTheChangeToTheNextFlush) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut write" : "failed write");
    open_pool(4, make_file("f.idx", 8));
    unsigned char* img = pool_get_page(file_, 1);
    ASSERT_NE(img, nullptr);
    img[10] = 0xAA;
    img[500] = 0xBB;
    if (cut)
      pf_fault_short_write(0, 20);
    else
      pf_fault_fail(PF_OP_WRITE, 0, 1);
    EXPECT_EQ(pool_release_changed(file_, img, 1), -1);
    EXPECT_EQ(pool_errno, POOL_IO);
    pf_fault_clear();
    img = pool_get_page(file_, 1);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img[500], 0xBB);  // the pool serves the change
    pool_release_page(file_, img);
    EXPECT_EQ(pool_flush_file(file_), 1);
    std::string disk = read_file_bytes(dir.file("f.idx"));
    EXPECT_EQ(static_cast<unsigned char>(disk[512 + 10]), 0xAA);
    EXPECT_EQ(static_cast<unsigned char>(disk[512 + 500]), 0xBB);  // so the file holds it
    EXPECT_EQ(pool_close_file(file_), 1);
    file_ = nullptr;
    pool_destroy(pool_);
    pool_ = nullptr;
  }
}

TEST_F(Pool, WriteBackFailureOnReuseReportsIoWhenNothingElseIsFree) {
  open_pool(4, make_file("f.idx", 8));
  for (int32_t n = 1; n <= 4; ++n) {
    unsigned char* img = pool_get_page(file_, n);
    pool_release_changed(file_, img, 0);
  }
  pf_fault_fail(PF_OP_WRITE, 0, -1);
  EXPECT_EQ(pool_get_page(file_, 5), nullptr);
  EXPECT_EQ(pool_errno, POOL_NO_BUFFER);
  pf_fault_clear();
  EXPECT_EQ(pool_close_file(file_), 1);  // writes all four
  file_ = nullptr;
}

TEST_F(Pool, StaleHandlesAreRefused) {
  open_pool(4, make_file("f.idx", 2));
  PagedFile fake = *file_;
  EXPECT_EQ(pool_get_page(&fake, 1), nullptr);
  EXPECT_EQ(pool_errno, POOL_BAD_FILE);
  BufferPool fake_pool{};
  EXPECT_EQ(pool_add_buffers(&fake_pool, 1), 0);
  EXPECT_EQ(pool_errno, POOL_BAD_POOL);
  EXPECT_EQ(pool_destroy(&fake_pool), -1);
}

// A handle that was in use a moment ago is refused as soon as its file is
// closed or its pool destroyed: the pool's memory of the last good handle
// goes with them. The stale pointers are only compared, never followed.
TEST_F(Pool, HandlesJustUsedAreRefusedOnceClosedOrTheirPoolIsGone) {
  open_pool(4, make_file("f.idx", 3));
  unsigned char* img = pool_get_page(file_, 1);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(pool_release_page(file_, img), 1);
  PagedFile* closed = file_;
  EXPECT_EQ(pool_close_file(file_), 1);
  file_ = nullptr;
  EXPECT_EQ(pool_get_page(closed, 1), nullptr);
  EXPECT_EQ(pool_errno, POOL_BAD_FILE);
  EXPECT_EQ(pool_touch_page(closed, 1), -1);

  file_ = pool_open_file(make_file("g.idx", 3).c_str(), pool_);
  ASSERT_NE(file_, nullptr);
  img = pool_get_page(file_, 2);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(pool_release_page(file_, img), 1);
  EXPECT_EQ(pool_destroy(pool_), 1);
  pool_ = nullptr;
  EXPECT_EQ(pool_get_page(file_, 2), nullptr);
  EXPECT_EQ(pool_errno, POOL_BAD_POOL);
  EXPECT_EQ(pool_close_file(file_), -1);  // its pool is gone: refused, not followed
  EXPECT_EQ(pool_errno, POOL_BAD_POOL);
  file_ = nullptr;  // leaks the record and its descriptor, as any file of a destroyed pool does
}
