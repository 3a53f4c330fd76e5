// SPDX-License-Identifier: MIT
// Private to the record manager: module state, the data file format and the
// helpers shared by its modules.
//
// The data file and the index file's keys: see format.h.
//
// The state mark in the index file's header page (format.h): a writer makes
// "open" durable before its first change and writes "clean" at close only
// after the data file and the index pages are synced. An index without a
// clean mark matching the data file's length is checked against the data
// file (db_check) before the first change.
//
// Invariants after every public call:
//   1. The blocks tile the data file from first_record to its end.
//   2. Every free block has exactly one size entry and one address entry,
//      and no two free blocks are neighbours unless together they would
//      exceed 32767 bytes.
//   3. Every record has exactly one key in each B-tree index, and every key
//      designates the start of a live record whose fields give that key.
#pragma once

#include <cstdint>

#include "recmgr/format.h"
#include "recmgr/recmgr.h"

// Module state.
extern DbTable* g_db_tables;
extern unsigned char* g_key_buffer;
extern int16_t g_key_size;

struct OldRecord {
  char* buffer;    // L + 1 bytes: the block's bytes and a NUL
  int16_t length;  // L
  char** fields;   // F + 1 pointers into buffer, null last
};
extern OldRecord g_old_record;

inline int16_t db_fail(int16_t code) {
  db_errno = code;
  return -1;
}

// The damage funnel: every check that finds stored bytes damaged ends here,
// the one place to break in a debugger. `code` is DBE_DATA_IO (the data
// file's bytes), DBE_STALE_INDEX (the index does not match the data file:
// `table`, when given, takes no change from now on) or DBE_INDEX_FILE (the
// catalog). Records the offset and what was wrong; returns -1.
int16_t db_damaged(DbTable* table, int16_t code, int32_t offset, const char* what);
struct DbDamage {
  int32_t offset;    // where, -1 when no offset applies
  const char* what;  // a few words, for the debugger
};
extern DbDamage g_db_last_damage;

// DbTable::write_state.
enum : int16_t {
  kWriteUnverified = 0,  // the index may not match the data file: check before a change
  kWriteClean = 1,       // the mark said clean and the data file's length agrees
  kWriteVerified = 2,    // the whole-table check found the index sound
  kWriteOpen = 3,        // the open mark is durable (or the table has no room for one)
  kWriteStale = 4,       // the index does not match the data file: no change allowed
  kWriteBadShape = 5,    // the header's field count does not match its names
  kWriteNoIndex = 6,     // no usable index file: the physical order only
};
// Before a table's first change: refuses a table that must not be written
// (DBE_STALE_INDEX, DBE_FIELD_COUNT) and makes the open mark durable
// (DBE_BTREE when it cannot be). Writes nothing to the data file.
int16_t table_begin_write(DbTable* table);
// The index was found not to match the data file while writing: no change
// is allowed from now on. Returns -1 with DBE_STALE_INDEX.
int16_t table_stale(DbTable* table);

// Writes the table's index pages and headers back (into the log's open
// transaction for a table of an open log), without a sync. Returns 1.
// On failure: -1, DBE_BTREE.
int16_t table_write_pages(DbTable* table);

// Groups (group.cpp).
// Before a table is opened: the open log of its group, opened now (a log
// left behind recovered) when the log is on and every file of the group is
// there, else null; with the log off, a log left behind is recovered and
// closed first. Returns 1. On failure: -1; DBE_LOCKED, DBE_LOG,
// DBE_NO_MEMORY.
int16_t group_enter(const char* data_name, DbLog** log);
// One commit of the group: every open table of it writes its pages back,
// then the log commits (one sync), then a checkpoint when the log passed
// its size (when may_checkpoint). Returns 1. On failure: -1, DBE_LOG or
// DBE_BTREE; nothing of it is committed (the changes since the last commit
// are dropped, as group_before_change drops them), and after a failed sync
// the group commits nothing more this session.
int16_t group_commit(DbLog* log, bool may_checkpoint = true);
// A table of the group was closed (or did not open): the group commits,
// and the last table closes the log (copied into the files, removed).
// Never null-sensitive: null does nothing. Returns 1; on failure -1.
int16_t group_leave(DbLog* log);
// Before a change of a table of the group. Returns 1. On failure: -1 with
// DBE_LOG: the log failed (no change this session), or a write failed
// since the last commit where no change was told; then the changes since
// the last commit are dropped (the tables as of the last commit again,
// every cursor before its first record), this change is refused, and the
// next commit fails once to say so. Null: 1.
int16_t group_before_change(DbLog* log);
// After a change that failed: when it failed part way (a table's
// write_failed, a failed write of the log), every change of the group
// since the last commit is dropped at once (as above), and the next
// db_flush of the group fails unless a change begins first, so that a
// caller that flushes to learn what lasted hears of the drop. Returns -1
// with db_errno as the failure left it.
int16_t group_after_failure(DbLog* log);

bool table_valid(const DbTable* table);
bool index_valid(const DbTable* table, const DbIndex* index);

// Names (names.cpp).
// Writes name as one absolute upper-case DOS path into out (room bytes, its
// NUL included): drive, directory, base name of at most 8, extension of a
// dot and at most 3; at most 77 characters. Returns out, or null when the
// name is refused (a part over its limit, above the root, an unknown drive).
char* name_normalise(const char* name, char* out, int16_t room);
// Replaces the extension of the name's last component (from its last dot)
// with `extension`, or appends it. Requires: room for it. Returns name.
char* name_set_extension(char* name, const char* extension);

// Data file (datafile.cpp). Every call here that fails sets DBE_DATA_IO and
// returns -1 unless it says otherwise. A write that fails leaves the bytes
// it was to replace as they were, as far as the file layer lets them be put
// back.
//
// What a write replaces: unless the caller knows it, it is read first.
struct DataUndo {
  bool known = false;
  const unsigned char* bytes = nullptr;  // known: what the place holds now ...
  int32_t size = 0;                      // ... for this many bytes, the rest being past the end
  int32_t end = -1;                      // known, the place at the end of the file: where the file ends now
};
// Writes `size` bytes at offset, all or (as far as it can) none.
// On failure: the old bytes put back, or the file cut back to where it ended.
int16_t data_write(int16_t fd, int32_t offset, const void* bytes, int32_t size,
                   const DataUndo& undo = DataUndo{});
// The length word that stands at an offset, when the caller knows it.
constexpr int32_t kWordUnknown = INT32_MIN;
// Writes a length word; nothing when `before` says it is there already.
int16_t len_write(int16_t fd, int32_t offset, int16_t length, int32_t before = kWordUnknown);
// Reads the n bytes after the length word at offset into buffer: n.
int16_t data_read(int16_t fd, int32_t offset, int16_t n, char* buffer);
// Writes a record (and, when free_after > 0, the length word of the free
// block of that many bytes that follows it) in one write.
int16_t rec_write(int16_t fd, int32_t offset, int16_t length, int16_t count, const char* const* fields,
                  const int16_t* lengths, int16_t free_after = 0, const DataUndo& undo = DataUndo{});
// Reads the record at offset into g_old_record, its fields split.
// On failure: nullptr, DBE_DATA_IO (no record there) or DBE_NO_MEMORY.
OldRecord* rec_load(int16_t fd, int32_t offset, int16_t count);
// Frees what rec_load read. Never fails.
void rec_unload();
// Points pointers[0..count-1] at the NUL-ended fields of buffer (n bytes,
// buffer[n] a NUL), those past the end nullptr, and pointers[count] nullptr.
void fields_split(char* buffer, int32_t n, char** pointers, int16_t count);
// Opens and locks the data file and reads its header into the table
// (a header whose count differs from its names: kWriteBadShape).
// On failure: DBE_DATA_OPEN, DBE_LOCKED, DBE_DATA_IO (the header cannot be
// right) or DBE_NO_MEMORY; the caller closes what was opened.
int16_t data_open(DbTable* table);
// The physical walk: the first record (1), or DB_AFTER_LAST when none
// follows the header or a length word cannot be read or is 0.
int16_t physical_first(DbTable* table, DbIndex* index);
// The next record (1; a length word 0 counts as one), or DB_AFTER_LAST.
// On failure (the current length word cannot be read): -1, DBE_DATA_IO.
int16_t physical_next(DbTable* table, DbIndex* index);
// The current record's address: 1 and the address, the cursor state (-2,
// -3) when the tree cursor lost its entry, or -1 (DBE_BTREE; DBE_DATA_IO
// when the key leads into the header).
int16_t current_address(DbIndex* index, int32_t* address);
// Lengths of the fields with their NULs and their sum. On failure: -1 with
// DBE_RECORD_TOO_LONG when the sum passes kMaxBlock, DBE_NO_RECORD (a null
// field), DBE_DATA_IO (a header without fields) or DBE_NO_MEMORY.
int16_t field_lengths(const DbTable* table, const char* const* fields, int16_t** lengths, int16_t* total);

// Keys and the catalog (keys.cpp); their order is compare_entry_keys (format.h).
// Reads the catalog into the table's index list and opens a handle for each
// index. On failure: -1 with DBE_INDEX_FILE, DBE_BTREE or DBE_NO_MEMORY.
int16_t catalog_read(DbTable* table);
// The table's index in physical order; nullptr when it has none.
DbIndex* physical_index(DbTable* table);
// The key of an index from the values of its key fields (a null value ends
// them): its length. On failure: -1 (the key passes `size` bytes).
int16_t key_from_values(const DbIndex* index, const char* const* values, unsigned char* buffer, int16_t size);
// The key of an index from a record's fields: its length. On failure: -1,
// DBE_KEY_TOO_LONG (the key passes `size` bytes).
int16_t key_from_record(const DbIndex* index, const char* const* fields, unsigned char* buffer, int16_t size);
// Whether the entry under the tree's cursor is a key of index `id`: 1 or 0.
// On failure: -1, DBE_BTREE, or DBE_NO_RECORD when the cursor is on none.
int16_t index_owns_entry(BtTree* tree, int16_t id);
// After a change, sets a B-tree index's state from where its tree cursor is.
// On failure: -1, DBE_BTREE.
int16_t index_follow_cursor(DbIndex* index);

// Free space (freespace.cpp). Every `before` is the length word that stands
// at the offset written now, when the caller knows it (kWordUnknown: read
// first). DBE_DATA_IO for the data file, DBE_BTREE for the index file.
//
// Gives back a place that free_find handed out and nothing was written to:
// `word` is the length word standing at it (ignored at the end of the file).
// Returns 1, or -1 as free_release.
int16_t free_unfind(DbTable* table, int32_t offset, int16_t n, bool at_end, int16_t word);
// The place for a block of *n bytes: the largest free block when it holds
// them (split when more than 2 bytes are left, else taken whole with *n
// grown to its size), else the end of the file. *at_end, when given, tells
// which; *word the length word that stands at a reused block (read and
// checked: a block whose word does not say free and of its entries' size
// is not taken, DBE_STALE_INDEX). on_largest: the free tree's cursor stands
// on the largest block's size entry already (free_largest just said a
// size above 0), so no walk finds it. On failure: 0; DBE_DATA_IO, DBE_BTREE.
int32_t free_find(DbTable* table, int16_t* n, bool* at_end = nullptr, int16_t* word = nullptr,
                  bool on_largest = false);
// Makes the block at offset (size bytes after its length word) free, merged
// with the free blocks right before and after it as far as 32767 bytes
// allow. Returns 1. On failure: -1; DBE_BTREE (also for a table without a
// free-space tree), DBE_DATA_IO (also a neighbour in the header),
// DBE_STALE_INDEX (a neighbour's length word does not say what its entries say).
int16_t free_release(DbTable* table, int32_t offset, int16_t size, int32_t before = kWordUnknown);
// Merges the block (a, s) with its previous (pa, ps) and next (na, ns) free
// neighbours, (0, 0) for none, keeping the lowest offset. Returns 1 merged,
// 0 nothing to merge (or too large), -1 failure.
int16_t free_merge(DbTable* table, int32_t pa, int16_t ps, int32_t a, int16_t s, int32_t na, int16_t ns,
                   int32_t before = kWordUnknown);
// Turns the free block (old size, old offset) into (new size, new offset):
// its length word, then both entries. Returns the new offset; on failure 0,
// the steps before kept.
int32_t free_resize(DbTable* table, int16_t old_size, int32_t old_offset, int16_t new_size,
                    int32_t new_offset, int32_t before = kWordUnknown);
// Removes a free block's two entries (the address entry through near, whose
// cursor may stand on it, when given). Returns the offset; on failure 0
// (DBE_BTREE).
int32_t free_forget(BtTree* free_tree, int16_t size, int32_t offset, BtTree* near = nullptr);
// Writes a free block's length word and inserts its two entries (the
// address entry through near's cursor when it stands next to its place).
// Returns 1, or -1 at the first failure.
int16_t free_record(DbTable* table, int32_t offset, int16_t size, int32_t before = kWordUnknown,
                    BtTree* near = nullptr);
// The free block that starts at `next`, for a block about to end right
// before it that is to take it over: its size when its entries list it and
// its length word says so, 0 when none starts there (or the table keeps no
// free space). The lookup's cursor is left for free_absorb.
// On failure: -1; DBE_BTREE, DBE_DATA_IO, DBE_STALE_INDEX.
int16_t free_block_at(DbTable* table, int32_t next);
// Records that the free block at offset, whose length word already says
// `merged` bytes, took over the free block (next, next_size) that
// free_block_at found just before. Returns 1; on failure -1 (DBE_BTREE).
int16_t free_absorb(DbTable* table, int32_t offset, int16_t merged, int32_t next, int16_t next_size);
// The size of the largest free block as its size entry gives it, 0 when
// there is none (or the table keeps no free space). On failure: -1,
// DBE_BTREE.
int16_t free_largest(DbTable* table);
// Forgets what free_find learnt of a table that is being closed.
void free_space_forget(const DbTable* table);

// Records (records.cpp).
// Writes a new record where free_find puts it, durably (a block across a
// sector boundary has its fields synced before its length word), and gives
// its address. Returns 1. On failure: -1, the
// place given back to free space.
int16_t rec_place(DbTable* table, const char* const* fields, int32_t* address);

// Index maintenance (maintain.cpp).
// The walks over a table's indexes go on past a failing index and return -1
// when any failed (DBE_KEY_TOO_LONG, DBE_BTREE).
//
// 1 when every index can take the keys of a record with these fields; else
// -1 with DBE_KEY_TOO_LONG (the key buffer) or DBE_BTREE (the B-tree
// library's limit).
int16_t index_keys_fit(DbTable* table, const char* const* fields);
// Inserts the record's key into every index with a tree. Returns 1, or -1.
int16_t index_insert_all(DbTable* table, const char* const* fields, int32_t address);
// Every index follows a replaced record from its old key and address to its
// new ones; each index's state then follows its tree cursor. Returns 1, or
// -1 (also DBE_NO_MEMORY, nothing done).
int16_t index_replace_all(DbTable* table, const char* const* old_fields, int32_t old_address,
                          const char* const* new_fields, int32_t new_address);
// Removes a deleted record's key from every index; each index's state then
// follows its cursor (in physical order: the next record). Returns 1, or -1.
int16_t index_delete_all(DbTable* table, const char* const* old_fields, int32_t old_address);
// Puts the index on the record just added at address. Returns 1, or -1
// (DBE_KEY_TOO_LONG, DBE_BTREE when its entry is not found).
int16_t index_position_after_add(DbIndex* index, const char* const* fields, int32_t address);
// Takes out the keys of a record whose add failed, where they are: 1, or -1.
int16_t index_remove_keys(DbTable* table, const char* const* fields, int32_t address);
