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

int16_t bt_init(int16_t buffers, int16_t page_size);
int16_t bt_shutdown();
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
