// SPDX-License-Identifier: MIT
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

// Every call that takes a handle first checks it and its file: one not
// open gives -1 with BTE_NOT_OPEN or BTE_FILE_NOT_OPEN at BTD_HANDLE. Only
// bt_open, bt_flush, bt_close, bt_shutdown and bt_create clear the codes;
// the others leave them as they were unless they fail. No change is undone
// after a failure.

// Makes the shared pool: `buffers` pages of `page_size` bytes (0 gives 5
// and 512; fewer than 4 buffers give 4, a page below 26 bytes gives 512).
// Returns 1. On failure: -1 at BTD_POOL, BTE_POOL_STATE when a pool exists
// already (it stays as it was), BTE_NO_MEMORY.
int16_t bt_init(int16_t buffers, int16_t page_size);
// Closes every handle (each file flushed and synced on the way) and
// destroys the pool, writing what is still dirty; ends with nothing open
// and no pool whatever fails. Returns 1. On failure: -1 with the first
// failure's codes; BTE_NO_POOL at BTD_SHUTDOWN without a pool.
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
// A new handle on index file `name`, ordering keys by `compare`
// (bt_default_compare when nullptr), its cursor before the first entry.
// The first handle on a name opens the file and reads its header.
// Requires: bt_init. On failure: nullptr and nothing left open; BTE_NO_POOL,
// BTE_OPEN or BTE_PAGE_SIZE (pages above the pool's) at BTD_OPEN,
// BTE_NO_MEMORY, or the header's codes at BTD_READ_HEADER (BTE_CHECK_WORD).
BtTree* bt_open(const char* name, BtCompare compare);
// Flushes the handle's file and discards the handle; the last handle on a
// file closes it. Returns 1. On failure: -1; when the flush failed the
// handle stays open and closing can be tried again (unless the file is
// broken, see bt_flush: then it is gone too), else it is gone.
int16_t bt_close(BtTree* tree);
// Writes the file's dirty pages (changed through any handle), its header
// when it differs from the file's, and syncs the file. Returns 1.
// On failure: -1 with the first failure's codes (BTE_FLUSH at BTD_FLUSH,
// or the header write's at BTD_WRITE_HEADER); the next flush writes again.
// A file left broken by a change that failed part way (its tree no longer
// passes bt_check) is still written, but every flush of it fails with
// BTE_DAMAGED at BTD_FLUSH until it is closed, and so does bt_shutdown.
int16_t bt_flush(BtTree* tree);
// Forgets every change of the tree's file not yet made durable: its pages
// leave the pool unwritten and its header is read again, as the file (or
// its log, whose open transaction the caller dropped) holds it now. Every
// handle on the file is put before its first key. Returns 1. On failure:
// -1, the header cannot be read (BTE_PIN, BTE_CHECK_WORD).
// Files that share a pool and a log are dropped together: bt_drop on each
// first, so that reading one header again cannot write another file's
// dropped page back as a new change when it frees a buffer.
int16_t bt_discard(BtTree* tree);
// Takes every page of the tree's file out of the pool unwritten, changed
// or not, and reads nothing. Returns 1. On failure: -1 with BTE_PIN at
// BTD_FLUSH when a page of the file is pinned and had to stay.
int16_t bt_drop(BtTree* tree);
// Puts the cursor on the first entry whose key is not below `key` and gives
// its address: 2 when its key equals `key`, 3 when it is greater; -3 (the
// cursor after the last entry) when there is none. On failure: -1 (BTE_PIN,
// BTE_RELEASE or BTE_DAMAGED at BTD_DESCEND or BTD_READ_ADDRESS).
int16_t bt_find(BtTree* tree, const void* key, int16_t length, int32_t* address);
// As bt_find for the pair (key, *address): the cursor on the first entry
// not below it; 2 only when that entry is the pair itself, else 3 or -3;
// *address becomes that entry's address. On failure: -1 as bt_find.
int16_t bt_findexact(BtTree* tree, const void* key, int16_t length, int32_t* address);
// Moves the cursor to the next entry (from before the first: to the first)
// and gives its address: 1; -3 past the last. On failure: -1 (BTE_PIN,
// BTE_SLOT or BTE_DAMAGED at BTD_NEXT or BTD_READ_ADDRESS).
int16_t bt_next(BtTree* tree, int32_t* address);
// Moves the cursor to the previous entry (from after the last: to the last)
// and gives its address: 1; -2 before the first. On failure: -1 at
// BTD_PREV or BTD_READ_ADDRESS; a leaf that cannot be read keeps the cursor.
int16_t bt_prev(BtTree* tree, int32_t* address);
// Puts the cursor on the last entry and gives its address: 1; -2 (the
// cursor before the first) for an empty tree. On failure: -1 at BTD_LAST or
// BTD_READ_ADDRESS.
int16_t bt_last(BtTree* tree, int32_t* address);
// The address of the entry under the cursor: 1; -2 or -3 when the cursor is
// before the first or after the last entry. On failure: -1 at
// BTD_READ_ADDRESS (BTE_SLOT when the cursor's slot left its leaf).
int16_t bt_address(BtTree* tree, int32_t* address);
// Copies the key under the cursor into buffer, cut to `size` bytes, with a
// NUL after it when there is room: 1; -2 or -3 as bt_address. On failure:
// -1 at BTD_READ_KEY.
int16_t bt_key(BtTree* tree, void* buffer, int16_t size);
// bt_key, bt_keylen and bt_address in one look at the leaf: the key cut
// to `size` bytes (a NUL after it when there is room), its length and its
// address. Returns as bt_key (bt_lastop OP_KEY).
int16_t bt_entry(BtTree* tree, void* buffer, int16_t size, int16_t* length, int32_t* address);
// The length of the key under the cursor: 1; -2 or -3 as bt_address.
// On failure: -1 at BTD_READ_KEY.
int16_t bt_keylen(BtTree* tree, int16_t* length);
// Adds the pair (key, address); with duplicates 0 a key equal to a
// neighbouring entry's is refused. Every cursor keeps its entry. Returns 1.
// On failure: -1; BTE_PAIR_PRESENT or BTE_DUPLICATE_KEY at BTD_ADD_ENTRY,
// or the codes of a page that failed. A key longer than the smaller of the
// pool's and the file's page size less 28, or negative: -1, codes untouched.
int16_t bt_insert(BtTree* tree, const void* key, int16_t length, int32_t address, int16_t duplicates);
// As bt_insert; when near (any handle on the same file, or nullptr) has its
// cursor in a leaf where the pair goes between two entries and fits, the
// pair goes there without a walk from the root. The result and the tree
// are the same either way.
int16_t bt_insert_near(BtTree* tree, const BtTree* near, const void* key, int16_t length, int32_t address,
                       int16_t duplicates);
// Removes the pair (key, address); a cursor on it moves to the entry that
// followed it, every other cursor keeps its entry. Returns 1. On failure:
// -1; BTE_EMPTY at BTD_DELETE_EMPTY, BTE_PAIR_ABSENT at BTD_REMOVE.
int16_t bt_delete(BtTree* tree, const void* key, int16_t length, int32_t address);
// As bt_delete, for a caller whose cursor is likely on the pair: when it is
// and the pair's leaf needs no merge without it, the pair is taken out there
// without a walk from the root (the tree is the same either way).
int16_t bt_delete_here(BtTree* tree, const void* key, int16_t length, int32_t address);
// Exchanges the pair (old_key, old_address) for (new_key, new_address) in
// one call; this handle's cursor, when on the old pair, moves to the entry
// that followed it (also when the pairs are equal); others keep theirs.
// Returns 1. On failure: -1; BTE_PAIR_PRESENT or BTE_DUPLICATE_KEY at
// BTD_ADD_ENTRY, BTE_PAIR_ABSENT at BTD_DESCEND; a new key too long for
// bt_insert: -1 with the codes untouched.
int16_t bt_replace(BtTree* tree, const void* old_key, int16_t old_length, int32_t old_address,
                   const void* new_key, int16_t new_length, int32_t new_address, int16_t duplicates);
// The header page's bytes 26 to 41 belong to the library's caller (the
// record manager keeps its state mark there). bt_mark copies them; bt_setmark
// changes them, and they reach the file with the next header write (bt_flush,
// bt_close), in the same page write as the header. Both return 1.
// On failure: -1, BTE_PAGE_SIZE when the file's pages are too small to hold
// them (at BTD_READ_HEADER, BTD_WRITE_HEADER), or a handle not open.
constexpr int16_t BT_MARK_SIZE = 16;
int16_t bt_mark(BtTree* tree, unsigned char mark[BT_MARK_SIZE]);
int16_t bt_setmark(BtTree* tree, const unsigned char mark[BT_MARK_SIZE]);
// The pool's buffer count and page size; 0 without a pool. Cannot fail.
int16_t bt_buffers();
int16_t bt_pagesize();
// Adds n buffers to the pool and returns how many it added (0 for n <= 0).
// On failure: fewer than n with BTE_NO_MEMORY at BTD_POOL; 0 with
// BTE_NO_POOL at BTD_POOL without a pool.
int16_t bt_addbuffers(int16_t n);
// Removes up to n unpinned buffers, never leaving fewer than 4, and returns
// how many it removed (pinned buffers stay, without a code). On failure: 0
// with BTE_NO_POOL at BTD_POOL without a pool.
int16_t bt_removebuffers(int16_t n);
