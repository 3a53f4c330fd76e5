// SPDX-License-Identifier: MIT
// The library's state, its pool operations, and index files and handles:
// opening, flushing, closing and shutting down.
#include <cstring>

#include "btree/format.h"
#include "btree/internal.h"
#include "common/alloc.h"
#include "common/list.h"
#include "platform/file.h"
#include "wal/route.h"

int16_t bt_errno = 0;
int16_t bt_errdetail = 0;
// The entry points that set this do so before their checks, so a refused call is recorded too.
// bt_mark and bt_setmark leave it alone.
int16_t bt_lastop = 0;

BtState g_bt;

int bt_default_compare(const unsigned char* key1, int16_t length1, const unsigned char* key2,
                       int16_t length2) {
  return default_compare(key1, length1, key2, length2);
}

bool bt_check_handle(const BtTree* tree) {
  if (!list_contains(g_bt.trees, tree)) {
    bt_fail(BTE_NOT_OPEN, BTD_HANDLE);
    return false;
  }
  if (!list_contains(g_bt.files, tree->file)) {
    bt_fail(BTE_FILE_NOT_OPEN, BTD_HANDLE);
    return false;
  }
  return true;
}

int16_t bt_init(int16_t buffers, int16_t page_size) {
  bt_lastop = OP_INIT;
  if (g_bt.pool != nullptr) return bt_fail(BTE_POOL_STATE, BTD_POOL);
  if (buffers == 0) buffers = 5;
  if (page_size == 0) page_size = kDefaultPageSize;
  if (buffers < 4) buffers = 4;
  if (!page_size_holds_header(page_size)) page_size = kDefaultPageSize;
  g_bt.pool = pool_create(page_size, buffers);
  if (g_bt.pool == nullptr) return bt_fail(BTE_NO_MEMORY, BTD_POOL);
  g_bt.page_size = page_size;
  g_bt.buffers = buffers;
  return 1;
}

int16_t bt_buffers() {
  bt_lastop = OP_BUFFERS;
  return g_bt.buffers;
}

int16_t bt_pagesize() {
  bt_lastop = OP_PAGESIZE;
  return g_bt.page_size;
}

int16_t bt_addbuffers(int16_t n) {
  bt_lastop = OP_ADDBUFFERS;
  if (g_bt.pool == nullptr) {
    bt_fail(BTE_NO_POOL, BTD_POOL);
    return 0;
  }
  if (n <= 0) return 0;
  int16_t added = pool_add_buffers(g_bt.pool, n);
  if (added < n) bt_fail(BTE_NO_MEMORY, BTD_POOL);
  g_bt.buffers = static_cast<int16_t>(g_bt.buffers + added);
  return added;
}

int16_t bt_removebuffers(int16_t n) {
  bt_lastop = OP_REMOVEBUFFERS;
  if (g_bt.pool == nullptr) {
    bt_fail(BTE_NO_POOL, BTD_POOL);
    return 0;
  }
  if (g_bt.buffers - n < 4) n = static_cast<int16_t>(g_bt.buffers - 4);
  if (n <= 0) return 0;
  int16_t removed = pool_remove_buffers(g_bt.pool, n);
  g_bt.buffers = static_cast<int16_t>(g_bt.buffers - removed);
  return removed;
}

namespace {

void discard_file(BtFile* f) {
  list_remove(&g_bt.files, f);
  mem_free(f->name);
  mem_free(f);
}

}  // namespace

int header_length(const BtFile* f) {
  return f->has_mark ? kHeaderMarkBytes : kHeaderBytes;
}

void header_image(const BtFile* f, unsigned char* out) {
  header_encode(file_header(f), out);
  if (f->has_mark) std::memcpy(out + kHeaderBytes, f->mark, BT_MARK_SIZE);
}

int16_t bt_empty_page(unsigned char* page, int16_t page_size) {
  if (!page_size_holds_header(page_size)) return -1;
  BtFile empty{};  // root, highest, leaves, free list and height 0; no mark
  empty.page_size = page_size;
  std::memset(page, 0, static_cast<size_t>(page_size));
  header_image(&empty, page);
  return 1;
}

int16_t bt_create(const char* name, int16_t page_size) {
  bt_lastop = OP_CREATE;
  bt_clear_codes();
  if (!page_size_holds_header(page_size)) return bt_fail(BTE_PAGE_SIZE, BTD_CREATE);
  auto* page = static_cast<unsigned char*>(mem_alloc(static_cast<size_t>(page_size)));
  if (page == nullptr) return bt_fail(BTE_NO_MEMORY, BTD_CREATE);
  bt_empty_page(page, page_size);
  int fd = pf_create_new(name);
  if (fd < 0) {
    mem_free(page);
    return bt_fail(BTE_OPEN, BTD_CREATE);
  }
  bool ok = pf_write_at(fd, 0, page, page_size) == page_size && pf_sync(fd) == 0;
  ok = pf_close(fd) == 0 && ok;
  mem_free(page);
  return ok ? 1 : bt_fail(BTE_FLUSH, BTD_CREATE);
}

namespace {

int16_t read_header(BtFile* f) {
  unsigned char* page = pool_get_page(f->paged, 0);
  if (page == nullptr) return bt_fail(BTE_PIN, BTD_READ_HEADER);
  if (!header_check_ok(page)) {
    pool_release_page(f->paged, page);
    return bt_fail(BTE_CHECK_WORD, BTD_READ_HEADER);
  }
  const BtHeader h = header_decode(page);
  f->page_size = h.page_size;
  f->root = h.root;
  f->highest = h.highest;
  f->first_leaf = h.first_leaf;
  f->last_leaf = h.last_leaf;
  f->free_head = h.free_head;
  f->height = h.height;
  f->has_mark = page_size_holds_mark(f->page_size);
  if (f->has_mark) std::memcpy(f->mark, page + kHeaderBytes, BT_MARK_SIZE);
  std::memcpy(f->disk_header, page, static_cast<size_t>(header_length(f)));
  f->disk_known = true;
  if (pool_release_page(f->paged, page) != 1) return bt_fail(BTE_RELEASE, BTD_READ_HEADER);
  return 1;
}

int16_t write_header(BtFile* f) {
  unsigned char* page = pool_get_page(f->paged, 0);
  if (page == nullptr) return bt_fail(BTE_PIN, BTD_WRITE_HEADER);
  header_image(f, page);
  if (pool_release_changed(f->paged, page, 1) != 1) return bt_fail(BTE_RELEASE_CHANGED, BTD_WRITE_HEADER);
  return 1;
}

// Flushes the handle's file: pages, then the header when it differs from
// the file's, then a sync of whatever was written since the last one (the
// platform layer skips a file with nothing written). Keeps the first
// failure; after any failure the header is written by the next flush.
int16_t flush_file(BtFile* f) {
  int16_t result = 1;
  BtCodes first{BTE_NONE, BTD_NONE};
  unsigned char wanted[kHeaderMarkBytes];
  header_image(f, wanted);
  const auto length = static_cast<size_t>(header_length(f));
  bool header_same = f->disk_known && std::memcmp(wanted, f->disk_header, length) == 0;
  if (pool_flush_file(f->paged) != 1) {
    first = {BTE_FLUSH, BTD_FLUSH};
    result = -1;
  }
  if (!header_same && write_header(f) != 1 && result == 1) {
    first = bt_codes();
    result = -1;
  }
  // What a flush reports as written must survive a power loss.
  // (A file of an open log is made durable by the log's commit instead.)
  if (wio_sync(f->paged->fd) != 0 && result == 1) {
    first = {BTE_FLUSH, BTD_FLUSH};
    result = -1;
  }
  if (result == -1) {
    f->disk_known = false;
    bt_restore_codes(first);
  } else {
    std::memcpy(f->disk_header, wanted, length);
    f->disk_known = true;
  }
  return result;
}

// Takes a handle off the list and closes its file with the last handle.
// Returns 1, or -1 with the codes of the first failure.
int16_t discard_handle(BtTree* tree) {
  int16_t result = 1;
  BtFile* f = tree->file;
  if (!list_remove(&g_bt.trees, tree)) result = bt_fail(BTE_NOT_OPEN, BTD_DISCARD_HANDLE);
  mem_free(tree);
  if (--f->open_count <= 0) {
    if (pool_close_file(f->paged) != 1 && result == 1) result = bt_fail(BTE_CLOSE, BTD_CLOSE_FILE);
    if (!list_contains(g_bt.files, f)) {
      if (result == 1) result = bt_fail(BTE_FILE_NOT_OPEN, BTD_HANDLE);
    } else {
      discard_file(f);
    }
  }
  return result;
}

}  // namespace

BtTree* bt_open(const char* name, BtCompare compare) {
  bt_lastop = OP_OPEN;
  bt_clear_codes();
  if (compare == nullptr) compare = bt_default_compare;
  if (g_bt.pool == nullptr) {
    bt_fail(BTE_NO_POOL, BTD_OPEN);
    return nullptr;
  }
  BtFile* f = nullptr;
  for (BtFile* p = g_bt.files; p != nullptr; p = p->next)
    if (std::strcmp(p->name, name) == 0) f = p;
  if (f == nullptr) {
    f = static_cast<BtFile*>(mem_alloc(sizeof(BtFile)));
    size_t len = std::strlen(name);
    char* copy = f == nullptr ? nullptr : static_cast<char*>(mem_alloc(len + 1));
    if (copy == nullptr) {
      mem_free(f);
      bt_fail(BTE_NO_MEMORY, BTD_MAKE_FILE);
      return nullptr;
    }
    std::memcpy(copy, name, len + 1);
    f->name = copy;
    f->disk_known = false;
    f->broken = false;
    list_push(&g_bt.files, f);
  }
  auto* tree = static_cast<BtTree*>(mem_alloc(sizeof(BtTree)));
  if (tree == nullptr) {
    if (f->open_count == 0) discard_file(f);
    bt_fail(BTE_NO_MEMORY, BTD_MAKE_HANDLE);
    return nullptr;
  }
  tree->file = f;
  tree->compare = compare;
  tree->state = BT_BEFORE_FIRST;
  tree->page = -1;
  tree->slot = -1;
  tree->walk.open = false;
  tree->walk.count = 0;
  list_push(&g_bt.trees, tree);
  if (f->open_count == 0) {
    f->paged = pool_open_file(name, g_bt.pool);
    if (f->paged == nullptr) {
      int16_t err = pool_errno == POOL_PAGE_TOO_BIG ? BTE_PAGE_SIZE : BTE_OPEN;
      list_remove(&g_bt.trees, tree);
      mem_free(tree);
      discard_file(f);
      bt_fail(err, BTD_OPEN);
      return nullptr;
    }
    if (read_header(f) != 1) {
      const BtCodes saved = bt_codes();
      pool_close_file(f->paged);
      list_remove(&g_bt.trees, tree);
      mem_free(tree);
      discard_file(f);
      bt_restore_codes(saved);
      return nullptr;
    }
  }
  tail_forget(f);
  ++f->open_count;
  return tree;
}

int16_t bt_flush(BtTree* tree) {
  bt_lastop = OP_FLUSH;
  bt_clear_codes();
  if (!bt_check_handle(tree)) return -1;
  if (flush_file(tree->file) != 1) return -1;
  // The flush itself succeeded, but a file marked broken is still reported as damaged.
  if (tree->file->broken) return bt_fail(BTE_DAMAGED, BTD_FLUSH);
  return 1;
}

int16_t bt_discard(BtTree* tree) {
  bt_lastop = OP_FLUSH;
  bt_clear_codes();
  if (!bt_check_handle(tree)) return -1;
  BtFile* f = tree->file;
  if (pool_discard_file(f->paged) != 0) return bt_fail(BTE_PIN, BTD_FLUSH);
  tail_forget(f);
  f->broken = false;
  f->disk_known = false;
  for (BtTree* t = g_bt.trees; t != nullptr; t = t->next) {
    if (t->file != f) continue;
    t->state = BT_BEFORE_FIRST;
    t->page = -1;
    t->slot = -1;
    t->walk.open = false;
    t->walk.count = 0;
  }
  return read_header(f);
}

int16_t bt_drop(BtTree* tree) {
  bt_lastop = OP_FLUSH;
  bt_clear_codes();
  if (!bt_check_handle(tree)) return -1;
  if (pool_discard_file(tree->file->paged) != 0) return bt_fail(BTE_PIN, BTD_FLUSH);
  return 1;
}

int16_t bt_mark(BtTree* tree, unsigned char mark[BT_MARK_SIZE]) {
  if (!bt_check_handle(tree)) return -1;
  if (!tree->file->has_mark) return bt_fail(BTE_PAGE_SIZE, BTD_READ_HEADER);
  std::memcpy(mark, tree->file->mark, BT_MARK_SIZE);
  return 1;
}

// Changes the mark in memory only. It reaches the file with the next flush, which finds the header
// image different from disk_header.
int16_t bt_setmark(BtTree* tree, const unsigned char mark[BT_MARK_SIZE]) {
  if (!bt_check_handle(tree)) return -1;
  if (!tree->file->has_mark) return bt_fail(BTE_PAGE_SIZE, BTD_WRITE_HEADER);
  std::memcpy(tree->file->mark, mark, BT_MARK_SIZE);
  return 1;
}

int16_t bt_close(BtTree* tree) {
  bt_lastop = OP_CLOSE;
  bt_clear_codes();
  if (!bt_check_handle(tree)) return -1;
  tail_forget(tree->file);
  if (bt_flush(tree) != 1) {
    // bt_flush has set bt_lastop to its own operation. If the flush failed on a file that is not
    // broken, the handle stays open and the caller can try again.
    bt_lastop = OP_CLOSE;
    if (!tree->file->broken) return -1;
    // Half changed: no later flush can succeed, so the handle goes.
    const BtCodes first = bt_codes();
    discard_handle(tree);
    bt_restore_codes(first);
    return -1;
  }
  bt_lastop = OP_CLOSE;
  return discard_handle(tree);
}

int16_t bt_shutdown() {
  bt_lastop = OP_SHUTDOWN;
  bt_clear_codes();
  if (g_bt.pool == nullptr) return bt_fail(BTE_NO_POOL, BTD_SHUTDOWN);
  int16_t result = 1;
  BtCodes first{BTE_NONE, BTD_NONE};
  auto keep = [&] {
    if (result == 1) {
      result = -1;
      first = bt_codes();
    }
  };
  while (BtTree* tree = g_bt.trees) {
    if (list_contains(g_bt.files, tree->file)) {
      if (flush_file(tree->file) != 1) {
        keep();
      } else if (tree->file->broken) {
        bt_fail(BTE_DAMAGED, BTD_FLUSH);
        keep();
      }
      if (discard_handle(tree) != 1) keep();
    } else {
      list_remove(&g_bt.trees, tree);
      mem_free(tree);
    }
  }
  if (pool_destroy(g_bt.pool) != 1 && result == 1) {
    bt_fail(BTE_POOL_STATE, BTD_DESTROY_POOL);
    keep();
  }
  g_bt.pool = nullptr;
  g_bt.page_size = 0;
  g_bt.buffers = 0;
  bt_lastop = OP_SHUTDOWN;
  if (result == -1) bt_restore_codes(first);
  return result;
}
