// SPDX-License-Identifier: MIT
// Private to the B-tree library: open files, handles, the library state and
// the one setter of the failure codes. The index file's bytes are in
// format.h.
//
// Invariants kept by every public operation:
//   1. Every handle is on g_bt.trees and its file on g_bt.files.
//   2. No page stays pinned between two public calls.
//   3. Header fields change in BtFile only; bt_flush and bt_close write them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "btree/btree.h"
#include "btree/format.h"
#include "btree/pool.h"
#include "common/ascii.h"
#include "common/bytes.h"

// The tree's rightmost path, root first and the last leaf last, as the
// last insertion walked it (levels 0: none remembered). It stands while the
// tree's shape stays as that walk saw it: an insertion that does not go
// along it forgets it before its walk, and bt_alloc_page, a deletion,
// bt_open, bt_close and a failed insertion forget it too (an insertion that
// took pages finds it again, tail.cpp). A tree taller than kTailLevels
// has none.
constexpr int kTailLevels = 16;
struct TailPath {
  int16_t levels;
  int32_t pages[kTailLevels];
};

struct BtFile {
  BtFile* next;
  int16_t page_size;
  int32_t root;
  int32_t highest;
  int32_t first_leaf;
  int32_t last_leaf;
  int32_t free_head;
  int16_t height;
  int16_t open_count;
  PagedFile* paged;
  char* name;
  // The caller's bytes of the header page (BT_MARK_SIZE after the header),
  // read with the header and written with it; has_mark false when the
  // file's pages are too small to hold them.
  unsigned char mark[16];
  bool has_mark;
  // The header's fields and the mark as the file holds them (read by
  // bt_open, or written and synced by the last flush), valid when
  // disk_known: a flush whose header equals them does not write it again.
  // Any failure in a flush clears disk_known.
  bool disk_known;
  unsigned char disk_header[kHeaderMarkBytes];
  // A change failed part way and left a tree that fails its check: every
  // later flush of this open file reports failure (its pages are still
  // written) and never success.
  bool broken;
  TailPath tail;
};

inline void tail_forget(BtFile* f) {
  f->tail.levels = 0;
}

// Watches one changing call on a tree. done(-1), after the call changed a
// page in place (a deferred write) or the root, the leaf chain's ends or
// the height, checks the tree and marks its file broken when the check
// finds a problem. Returns the call's result; the codes stay the call's.
class ChangeWatch {
 public:
  explicit ChangeWatch(BtTree* t);
  int16_t done(int16_t result);

 private:
  BtTree* t_;
  int32_t changes_, root_, first_, last_;
  int16_t height_;
};

// Depth beyond which a descent is taken to loop through damaged links.
constexpr int kMaxDepth = 48;

// The pages the insertion or deletion under way on a handle has walked,
// root first (see WalkScope, node.h). Scratch of that one call: open only
// while a WalkScope is, and read by nothing after it.
struct BtWalk {
  bool open;
  int16_t count;
  int32_t pages[kMaxDepth + 2];
};

struct BtTree {
  BtTree* next;
  BtFile* file;
  BtCompare compare;
  int16_t state;
  int32_t page;
  int16_t slot;
  BtWalk walk;
};

// The library's long-lived state, shared by its modules: one place, so that
// what lives between calls (the open files, their handles and the pool
// whose buffers hold their pages) is seen together.
struct BtState {
  BtFile* files = nullptr;     // open index files
  BtTree* trees = nullptr;     // open handles
  BufferPool* pool = nullptr;  // the shared pool; null before bt_init and after bt_shutdown
  int16_t page_size = 0;       // the pool's page size
  int16_t buffers = 0;         // the pool's buffers
};
extern BtState g_bt;

// The body of bt_default_compare, inline for the searches that use it:
// -1, 0 or 1; reads no byte past either length. Cannot fail.
inline int default_compare(const unsigned char* key1, int16_t length1, const unsigned char* key2,
                           int16_t length2) {
  if (length1 <= 0) return length2 <= 0 ? 0 : -1;
  if (length2 <= 0) return 1;
  int n = length1 < length2 ? length1 : length2;
  int i = 0;
  // Bytes that are equal are equal once folded: skip equal runs a word at a
  // time, straight to the first byte that differs.
  auto skip = [&](auto word) {
    using W = decltype(word);
    for (; i + static_cast<int>(sizeof(W)) <= n; i += static_cast<int>(sizeof(W))) {
      W x, y;
      std::memcpy(&x, key1 + i, sizeof x);
      std::memcpy(&y, key2 + i, sizeof y);
      if (x == y) continue;
      if constexpr (std::endian::native == std::endian::little) i += std::countr_zero(x ^ y) / 8;
      return false;
    }
    return true;
  };
  if (skip(uint64_t{})) skip(uint32_t{});
  for (; i < n; ++i) {
    unsigned a = key1[i], b = key2[i];
    if (a == b) continue;
    a = ascii_fold(a);
    b = ascii_fold(b);
    if (a != b) return a < b ? -1 : 1;
  }
  if (length1 == length2) return 0;
  return length1 < length2 ? -1 : 1;
}

// The one place where the library sets bt_errno and bt_errdetail.
inline void bt_set_codes(int16_t err, int16_t detail) {
  bt_errno = err;
  bt_errdetail = detail;
}
// Sets both codes; always returns -1.
inline int16_t bt_fail(int16_t err, int16_t detail) {
  bt_set_codes(err, detail);
  return -1;
}
// The clearing that bt_open, bt_flush, bt_close and bt_shutdown begin with.
inline void bt_clear_codes() {
  bt_set_codes(BTE_NONE, BTD_NONE);
}
// Keeps a step's failure codes for this place: the reason stays, the place
// becomes `detail`. Always returns -1.
inline int16_t bt_fail_here(int16_t detail) {
  return bt_fail(bt_errno, detail);
}
// Codes saved across a step whose own failure must not show (a cleanup
// after an earlier failure, a probe that may fail harmlessly).
struct BtCodes {
  int16_t err, detail;
};
// The codes as they stand.
inline BtCodes bt_codes() {
  return {bt_errno, bt_errdetail};
}
// Puts saved codes back.
inline void bt_restore_codes(BtCodes c) {
  bt_set_codes(c.err, c.detail);
}
// Every "this page is damaged" goes through here: one place to break on.
// Sets BTE_DAMAGED with `detail`; always returns -1.
int16_t bt_corrupt(int16_t detail);

// Checks a handle and its file. Returns true when usable.
// On failure: false, with BTE_NOT_OPEN or BTE_FILE_NOT_OPEN at BTD_HANDLE.
bool bt_check_handle(const BtTree* tree);

// The bytes of the header page that the file's fields and mark fill:
// kHeaderBytes, and BT_MARK_SIZE more when the file has a mark.
int header_length(const BtFile* f);
// Writes those header_length(f) bytes to out: the seven header fields of
// f, their check word, then the mark. Requires: out holds them.
void header_image(const BtFile* f, unsigned char* out);
// The header fields of an open file.
inline BtHeader file_header(const BtFile* f) {
  return BtHeader{f->page_size, f->root, f->highest, f->first_leaf, f->last_leaf, f->free_head, f->height};
}
