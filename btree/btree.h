// The B-tree index library: one B+-tree of (key, record address) entries per
// index file, reached through any number of handles, each with its own
// comparison function and cursor, behind one shared page buffer pool.
//
// Results: 1 success, -1 failure (reason in bt_errno, place in bt_errdetail);
// -2 and -3 a cursor before the first or after the last entry; 2 and 3 a
// search that found an equal key or a greater one. bt_lastop holds the code
// of the last operation called.
#pragma once

#include <cstdint>

struct BtTree;

// Orders key1 (searched or inserted) against key2 (stored): exactly -1, 0, +1.
using BtCompare = int (*)(const unsigned char* key1, int16_t length1, const unsigned char* key2,
                          int16_t length2);
// Bytes as unsigned values with A-Z folded to a-z; the shorter key first on a tie.
int bt_default_compare(const unsigned char* key1, int16_t length1, const unsigned char* key2,
                       int16_t length2);

constexpr int16_t BT_ON_KEY = 1, BT_BEFORE_FIRST = -2, BT_AFTER_LAST = -3;

extern int16_t bt_errno, bt_errdetail, bt_lastop;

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
  OP_CREATE = 25,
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

int16_t bt_init(int16_t buffers, int16_t page_size);
int16_t bt_shutdown();
// Fills page (page_size bytes) with the header page of an empty index file:
// the page size, every other field 0, and the check word. Returns 1, or -1
// (page untouched) when page_size is below the header's 26 bytes.
int16_t bt_empty_page(unsigned char* page, int16_t page_size);
// Makes the new index file `name` (never one that exists, nor through a
// symlink) holding that page alone, through the platform layer, synced.
// Needs no pool; clears the codes first. Returns 1. On failure: -1 at
// BTD_CREATE with BTE_PAGE_SIZE (below 26), BTE_NO_MEMORY, BTE_OPEN (the
// file cannot be made; errno tells why) or BTE_FLUSH (the page cannot be
// written, synced or closed; the file is left as far as it got).
int16_t bt_create(const char* name, int16_t page_size);
BtTree* bt_open(const char* name, BtCompare compare);  // compare may be nullptr
int16_t bt_close(BtTree* tree);
int16_t bt_flush(BtTree* tree);
int16_t bt_find(BtTree* tree, const void* key, int16_t length, int32_t* address);
int16_t bt_findexact(BtTree* tree, const void* key, int16_t length, int32_t* address);
int16_t bt_next(BtTree* tree, int32_t* address);
int16_t bt_prev(BtTree* tree, int32_t* address);
int16_t bt_last(BtTree* tree, int32_t* address);
int16_t bt_address(BtTree* tree, int32_t* address);
int16_t bt_key(BtTree* tree, void* buffer, int16_t size);
int16_t bt_keylen(BtTree* tree, int16_t* length);
int16_t bt_insert(BtTree* tree, const void* key, int16_t length, int32_t address, int16_t duplicates);
int16_t bt_delete(BtTree* tree, const void* key, int16_t length, int32_t address);
int16_t bt_replace(BtTree* tree, const void* old_key, int16_t old_length, int32_t old_address,
                   const void* new_key, int16_t new_length, int32_t new_address, int16_t duplicates);
// The header page's bytes 26 to 41 belong to the library's caller (the
// record manager keeps its state mark there). bt_mark copies them; bt_setmark
// changes them, and they reach the file with the next header write (bt_flush,
// bt_close), in the same page write as the header. -1 (bt_errno 13) when the
// file's pages are too small to hold them, or for a handle that is not open.
constexpr int16_t BT_MARK_SIZE = 16;
int16_t bt_mark(BtTree* tree, unsigned char mark[BT_MARK_SIZE]);
int16_t bt_setmark(BtTree* tree, const unsigned char mark[BT_MARK_SIZE]);
int16_t bt_buffers();
int16_t bt_pagesize();
int16_t bt_addbuffers(int16_t n);
int16_t bt_removebuffers(int16_t n);
