// Private to the B-tree library: open files, handles, the library state and
// the on-disk layout of the header page.
//
// Index file: pages of the file's page size P; page n at byte n x P.
//
// Header page (page 0), little-endian:
//   offset width field
//        0     2 page size P (signed; not above the pool's page size)
//        2     4 root page (0: empty tree)
//        6     4 highest page number in the file
//       10     4 first leaf (0 when empty)
//       14     4 last leaf (0 when empty)
//       18     4 free-list head (0: none)
//       22     2 height (1 when the root is a leaf; 0 when empty)
//       24     2 check word: XOR of the twelve 16-bit words at 0..22
//   The rest of page 0 is kept as read.
//
// A free page holds 0 in bytes 0..3 and the next free page in bytes 4..7.
// Node pages are described in node.h.
//
// Invariants kept by every public operation:
//   1. Every handle is on g_trees and its file on g_files.
//   2. No page stays pinned between two public calls.
//   3. Header fields change in BtFile only; bt_flush and bt_close write them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "btree/btree.h"
#include "btree/pool.h"
#include "common/bytes.h"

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
  // The caller's bytes of the header page (BT_MARK_SIZE from offset 26),
  // read with the header and written with it; has_mark false when the
  // file's pages are too small to hold them.
  unsigned char mark[16];
  bool has_mark;
  // The header's fields and the mark as the file holds them (read by
  // bt_open, or written and synced by the last flush), valid when
  // disk_known: a flush whose header equals them does not write it again.
  // Any failure in a flush clears disk_known.
  bool disk_known;
  unsigned char disk_header[26 + BT_MARK_SIZE];
};

struct BtTree {
  BtTree* next;
  BtFile* file;
  BtCompare compare;
  int16_t state;
  int32_t page;
  int16_t slot;
};

// Operation codes stored in bt_lastop.
enum : int16_t {
  OP_INIT = 1,
  OP_SHUTDOWN = 2,
  OP_CLOSE = 3,
  OP_FLUSH = 5,
  OP_OPEN = 6,
  OP_LAST = 8,
  OP_NEXT = 9,
  OP_PREV = 10,
  OP_ADDRESS = 11,
  OP_KEY = 12,
  OP_KEYLEN = 13,
  OP_INSERT = 14,
  OP_DELETE = 15,
  OP_REPLACE = 16,
  OP_FIND = 17,
  OP_FINDEXACT = 18,
  OP_BUFFERS = 21,
  OP_PAGESIZE = 22,
  OP_ADDBUFFERS = 23,
  OP_REMOVEBUFFERS = 24,
};

// bt_errno values.
enum : int16_t {
  BTE_NONE = 0,
  BTE_OPEN = 2,
  BTE_NO_POOL = 3,
  BTE_POOL_STATE = 4,
  BTE_NO_MEMORY = 5,
  BTE_PIN = 6,
  BTE_NEW_PAGE = 7,
  BTE_RELEASE_CHANGED = 8,
  BTE_RELEASE = 9,
  BTE_FLUSH = 10,
  BTE_CLOSE = 11,
  BTE_CHECK_WORD = 12,
  BTE_PAGE_SIZE = 13,
  BTE_FILE_NOT_OPEN = 14,
  BTE_NOT_OPEN = 15,
  BTE_SLOT = 16,
  BTE_DUPLICATE_KEY = 17,
  BTE_PAIR_PRESENT = 18,
  BTE_EMPTY = 19,
  BTE_DAMAGED = 20,
  BTE_PAIR_ABSENT = 21,
};

// bt_errdetail values: the place where a failure happened. Callers and
// tests may print them, so the numbers never change.
enum : int16_t {
  BTD_NONE = 0,             // no failure recorded (after a clearing call)
  BTD_OPEN = 2,             // bt_open: no pool, or opening the file
  BTD_SHUTDOWN = 3,         // bt_shutdown without a pool
  BTD_POOL = 4,             // bt_init, bt_addbuffers, bt_removebuffers
  BTD_DESTROY_POOL = 5,     // bt_shutdown: destroying the pool
  BTD_MAKE_FILE = 6,        // bt_open: making the BtFile
  BTD_READ_HEADER = 7,      // reading the header; bt_mark
  BTD_WRITE_HEADER = 8,     // writing the header; bt_setmark
  BTD_HANDLE = 10,          // checking a handle or its file
  BTD_MAKE_HANDLE = 11,     // bt_open: making the handle
  BTD_DISCARD_HANDLE = 12,  // discarding a handle
  BTD_READ_ADDRESS = 13,    // reading the record address at the cursor
  BTD_LAST = 14,            // moving to the last entry
  BTD_READ_KEY = 15,        // reading the key or its length at the cursor
  BTD_NEXT = 16,            // moving to the next entry
  BTD_PREV = 17,            // moving to the previous entry
  BTD_CLOSE_FILE = 18,      // bt_close: closing the file
  BTD_DESCEND = 20,         // descending to a leaf in a search or in locating a pair
  BTD_ADD_ENTRY = 21,       // adding an entry to a node; the checks of bt_replace
  BTD_START_TREE = 22,      // starting an empty tree
  BTD_ALLOC_PAGE = 23,      // allocating a page
  BTD_GET_FIRST = 24,       // reading a page's first word
  BTD_DELETE_EMPTY = 25,    // bt_delete on an empty tree
  BTD_DELETE_ROOT = 26,     // bt_delete at the root
  BTD_REMOVE = 27,          // removing from a leaf, or descending, in a deletion
  BTD_SHIFT_RIGHT = 28,     // shifting entries into the right neighbour
  BTD_SHIFT_LEFT = 29,      // shifting entries into the left neighbour
  BTD_CHILD = 30,           // choosing the child of a branch
  BTD_LEFTMOST_LEAF = 31,   // finding the leftmost leaf under a page
  BTD_SET_NEXT = 32,        // setting a page's next link
  BTD_SET_PREV = 33,        // setting a page's previous link
  BTD_MOVE_TAIL = 34,       // moving entries into a new node in a split
  BTD_MERGE_MOVE = 35,      // moving a node's entries into its left neighbour
  BTD_GROW_ROOT = 38,       // growing the root
  BTD_GET_NEXT = 39,        // reading a page's next link
  BTD_GET_COUNT = 41,       // reading a page's count
  BTD_RESYNC = 42,          // giving a parent its separators
  BTD_MERGE_SIZE = 45,      // measuring a possible merge
  BTD_MERGE_AROUND = 46,    // dropping references to freed children, merging around a child
  BTD_MERGE = 47,           // merging a node into its left neighbour
  BTD_SHRINK_ROOT = 48,     // shrinking the root
  BTD_FLUSH = 49,           // bt_flush: writing the file's pages
  BTD_CREATE = 50,          // bt_create: making a new index file
};

// Library state shared by the library's modules.
extern BtFile* g_bt_files;
extern BtTree* g_bt_trees;
extern BufferPool* g_bt_pool;
extern int16_t g_bt_pagesize;
extern int16_t g_bt_buffers;

// The body of bt_default_compare, inline for the searches that use it.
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
    if (a >= 'A' && a <= 'Z') a += 0x20;
    if (b >= 'A' && b <= 'Z') b += 0x20;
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
inline BtCodes bt_codes() {
  return {bt_errno, bt_errdetail};
}
inline void bt_restore_codes(BtCodes c) {
  bt_set_codes(c.err, c.detail);
}
// Every "this page is damaged" goes through here: one place to break on.
// Sets BTE_DAMAGED with `detail`; always returns -1.
int16_t bt_corrupt(int16_t detail);

// Checks a handle and its file. Returns true when usable.
// On failure: false, with BTE_NOT_OPEN or BTE_FILE_NOT_OPEN at BTD_HANDLE.
bool bt_check_handle(const BtTree* tree);

// Stores the seven header fields of f and their check word in the first
// 26 bytes of out.
// The bytes of the header page that the file's fields and mark fill:
// 26, and BT_MARK_SIZE more when the file has a mark.
int header_length(const BtFile* f);
// Writes those header_length(f) bytes to out.
void header_image(const BtFile* f, unsigned char* out);

// The check word of a header image: XOR of its first twelve 16-bit words.
inline int16_t header_check_word(const unsigned char* page) {
  uint16_t x = 0;
  for (int i = 0; i < 24; i += 2) x ^= static_cast<uint16_t>(get16(page + i));
  return static_cast<int16_t>(x);
}
