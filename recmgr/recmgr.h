// SPDX-License-Identifier: MIT
// The record manager: named tables of variable-length records whose fields
// are character strings, with named indexes over chosen fields and reuse of
// freed space. A table lives in NAME.DB (the records) and NAME.IDX (one
// B-tree holding the index catalog, the keys of every index and the list of
// free blocks of the data file).
//
// Results: 1 success, -1 failure with the reason in db_errno; cursor states
// DB_BEFORE_FIRST (-2) and DB_AFTER_LAST (-3) returned as values; db_find
// gives DB_EXACT (2) or DB_NEAR (3). Every operation sets db_errno to 0 on
// entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BtTree;
struct DbIndex;

// An index as the catalog describes it.
struct IndexDef {
  std::string name;
  int id;
  std::vector<std::string> key_fields;
};

struct DbTable {
  DbTable* next;         // next open table
  char* data_name;       // normalised name of the data file
  int16_t data_fd;       // the data file; -1 when not open
  int16_t field_count;   // fields of every record
  char** field_names;    // field_count + 1 pointers into name_block, null last
  char* name_block;      // the field-name block of the data file header
  int32_t first_record;  // offset of the first block: name block size + 4
  char* index_name;      // normalised name of the index file; null without one
  BtTree* catalog_tree;  // reads the index catalog; finds a released block's free neighbours
  BtTree* free_tree;     // binary comparison; the free-space entries
  int16_t index_count;   // indexes on the list
  DbIndex* indexes;      // first index of the table
  int16_t write_state;   // the record manager's own: may the table be written (see db_writable)
  bool write_failed;     // the record manager's own: a change failed part way this session
  struct DbLog* log;     // the record manager's own: the open log of the table's group; null without one
};

struct DbIndex {
  DbIndex* next;        // next index of the same table
  int16_t id;           // 1..127: keys begin with this byte; 0: physical order
  char* name;           // index name
  BtTree* tree;         // the index's own handle; null when id is 0
  DbTable* table;       // the table it belongs to
  int16_t key_count;    // number of key fields
  int16_t* key_fields;  // 0-based field numbers in key order
  int16_t state;        // cursor state
  int32_t position;     // id 0: offset of the current block; 0 when none
};

constexpr int16_t DB_ON_RECORD = 1, DB_EXACT = 2, DB_NEAR = 3, DB_BEFORE_FIRST = -2, DB_AFTER_LAST = -3;

enum : int16_t {
  DBE_BAD_TABLE = 1,         // not an open table
  DBE_BAD_INDEX = 2,         // not an index of that table
  DBE_ALREADY_OPEN = 3,      // a table with the same data file is open
  DBE_NO_RECORD = 4,         // no current record
  DBE_NO_MEMORY = 5,         // an allocation failed
  DBE_NOT_KEYED = 6,         // db_find on an index in physical order
  DBE_DATA_IO = 7,           // the data file could not be read or written, or is damaged
  DBE_NO_INDEX = 8,          // no index of that name
  DBE_BTREE = 9,             // a B-tree library call failed (see bt_errno)
  DBE_DATA_OPEN = 10,        // the data file cannot be opened
  DBE_KEY_TOO_LONG = 11,     // a key does not fit the key buffer
  DBE_INDEX_FILE = 12,       // the index file is missing or unusable
  DBE_RECORD_TOO_LONG = 13,  // a record's fields with their NULs exceed 32767 bytes
  DBE_LOCKED = 14,           // db_open: another program has the table open
  DBE_STALE_INDEX = 15,      // the index file does not match the data file: run vu_diz rebuild
  DBE_BAD_NAME = 16,         // the table name cannot be made into file names
  DBE_FIELD_COUNT = 17,      // the data file's header does not name as many fields as it counts
  DBE_LOG = 18,  // the write-ahead log of the table's group failed or cannot be recovered (db_log_text)
};

extern int16_t db_errno;

// Opens the table `name` (NAME.DB and NAME.IDX, as absolute DOS paths) and
// the indexes its catalog names. Without a usable index file it opens with the
// "Physical Index" only, db_errno saying why (DBE_INDEX_FILE, DBE_BTREE).
// On failure: null; DBE_BAD_NAME, DBE_ALREADY_OPEN, DBE_DATA_OPEN,
// DBE_LOCKED, DBE_DATA_IO, DBE_NO_MEMORY, or DBE_BTREE (the buffer pool).
DbTable* db_open(const char* name);
// Starts the B-tree buffer pool the record manager works in (5 buffers of
// the index page size) unless one is up, for work on index files outside
// the record manager too. Returns 1 when this call started it (that caller
// ends it with bt_shutdown), 0 when one was up; on failure -1, no pool.
int16_t db_pool_start();
// The table's index of that name, letters in either case. On failure:
// null; DBE_BAD_TABLE, DBE_NO_INDEX, or DBE_INDEX_FILE for a table opened
// without its index file.
DbIndex* db_index(DbTable* table, const char* name);
// The table's index in physical order (the data file's records as they lie,
// whatever its index file says), made on the first call and closed with the
// table. On failure: null; DBE_BAD_TABLE, DBE_NO_MEMORY.
DbIndex* db_physical(DbTable* table);
// Puts the index on its first record: 1, or DB_AFTER_LAST when it has none.
// On failure: -1; DBE_BAD_TABLE, DBE_BAD_INDEX, DBE_BTREE.
int16_t db_first(DbTable* table, DbIndex* index);
// Moves the index to the record after the current one (from DB_BEFORE_FIRST,
// to its first): 1, or DB_AFTER_LAST past the last. On failure: -1;
// DBE_BAD_TABLE, DBE_BAD_INDEX, DBE_BTREE, DBE_DATA_IO.
int16_t db_next(DbTable* table, DbIndex* index);
// Puts the index on the first record whose key is not below the key of
// `values` (one per key field in key order; a null entry ends them early):
// DB_EXACT when that record's key equals it, else DB_NEAR (on the record, or
// DB_AFTER_LAST or DB_BEFORE_FIRST when none follows). On failure: -1;
// DBE_BAD_TABLE, DBE_BAD_INDEX, DBE_NOT_KEYED, DBE_KEY_TOO_LONG, DBE_BTREE.
int16_t db_find(DbTable* table, DbIndex* index, const char* const* values);
// The current record's length word in *length (0 when there is none): 1, or
// the index's cursor state when it is on no record. On failure: -1;
// DBE_BAD_TABLE, DBE_BAD_INDEX, DBE_BTREE, DBE_DATA_IO.
int16_t db_reclen(DbTable* table, DbIndex* index, int16_t* length);
// Reads the current record into buffer (cut to size - 1 bytes, a NUL after)
// and points fields[0..field count] at its fields, null after the last: 1,
// or the cursor state. On failure: -1; DBE_BAD_TABLE, DBE_BAD_INDEX,
// DBE_NO_RECORD, DBE_BTREE, DBE_DATA_IO.
int16_t db_read(DbTable* table, DbIndex* index, char** fields, char* buffer, int16_t size);
// Adds a record (one string per field) and its key to every index; a given
// index is left on the new record. On failure: -1, the record and its keys
// taken out again; DBE_KEY_TOO_LONG, DBE_RECORD_TOO_LONG, DBE_DATA_IO,
// DBE_BTREE, or a refusal of db_writable.
int16_t db_add(DbTable* table, DbIndex* index, const char* const* fields);
// Replaces the index's current record: in place when it fits its block
// within one sector, else moved; every index follows it, each cursor left
// where its tree leaves it. The cursor state when on no record. On failure:
// -1 as db_add, or with a moved record's keys at its new copy when only
// giving back the old block failed.
int16_t db_update(DbTable* table, DbIndex* index, const char* const* fields);
// Deletes the index's current record: its block becomes free and its keys
// leave every index; the index is left on the record after it. On failure:
// -1; DBE_NO_RECORD when on none, DBE_DATA_IO, DBE_BTREE (also on a table
// without its index file), or a refusal of db_writable.
int16_t db_delete(DbTable* table, DbIndex* index);
// 1 when the table may be written; else -1 with DBE_STALE_INDEX (its index
// file does not match its data file: it needs a rebuild) or DBE_FIELD_COUNT
// (its header is damaged). The first call on a table whose index file was
// not closed cleanly checks the whole table. Every change refuses, before
// writing anything, the tables refused here.
int16_t db_writable(DbTable* table);
// Makes every change so far durable. A table opened through its group's log
// (db_use_log): every change to every table of the group since the last
// commit, the data files' bytes and the index pages with their headers, is
// one commit of the log (one sync of the log and nothing else), and the log
// is copied into the files once it passes its checkpoint size. Without a
// log: the data file is synced before the index file's pages and header are
// written and synced. On failure: -1; DBE_BAD_TABLE, DBE_DATA_IO,
// DBE_BTREE, DBE_LOG (nothing of the commit lasts, and the group takes no
// further change this session).
int16_t db_flush(DbTable* table);
// Flushes and closes the table and its indexes; the index file is marked
// clean when the flush succeeded and no change failed part way (or the
// table still checks sound). The handle is gone even on failure: -1 with
// DBE_DATA_IO or DBE_BTREE.
int16_t db_close(DbTable* table);
// Closes every open table, then the buffer pool; registered to run at exit.
// On failure: -1 with the first failure's error, everything closed.
int16_t db_closeall();
// The names of the table's indexes, null after the last, valid until the
// next call (null: releases the list). On failure: null; DBE_BAD_TABLE,
// DBE_NO_MEMORY.
char** db_indexnames(DbTable* table);
// The names of the index's key fields in key order, null after the last,
// valid until the next call (a null table releases the list). On failure:
// null; DBE_BAD_TABLE, DBE_BAD_INDEX, DBE_NO_MEMORY.
char** db_keyfields(DbTable* table, DbIndex* index);

// Lock groups and the write-ahead log.
//
// A group is the tables one program changes together (a translation's
// topics and verses; its practice cards and review log). While the log is
// on, the first db_open of a table of a group opens the whole group
// through one log, NAME.LOG beside the tables, named after the group's
// first table: every file of the group is locked, a log left by a program
// that stopped is recovered (its committed changes replayed, the rest
// dropped), and from then on the group's files are written only through
// the log (db_flush). The last db_close of the group copies the log into
// the files and removes it, leaving them as a program without a log writes
// them. With the log off (the default), db_open of a grouped table first
// recovers a log it finds, then opens the table as before.
//
// Under a log, a db_add, db_update or db_delete that fails part way takes
// back every change of its group since the last commit with it: the tables
// stand as of that commit again, every index before its first record, and
// the next db_flush of the group fails unless another change begins first
// (so that a caller that made several changes before flushing hears that
// they are gone). A change that fails whole (nothing written) takes back
// nothing. A failed sync of the log ends the group's changes for the
// session (DBE_LOG); the next open recovers.
//
// Declares a group by its tables' base names ("qv_kjv", "qv_topic"; at most
// 3, at most 8 letters each); the first names the log. Returns 1. On
// failure: -1; DBE_BAD_NAME (a name too long or used by a group already),
// DBE_NO_MEMORY.
int16_t db_group(const char* const* tables, int16_t count);
// Turns the log on or off for the groups opened from now on (tables open
// already keep what they have). Read-only mode (pf_set_read_only) opens
// tables without a log whatever this says.
void db_use_log(bool on);
// Recovers the log of the group of table `name` when one is there and the
// group is not open in this program. Returns 1, also when there is none.
// On failure: -1; DBE_LOCKED (another program holds a file of the group),
// DBE_LOG (the log cannot be recovered: db_log_text says why).
int16_t db_recover(const char* name);
// Takes back every change of the table's group since its last commit, for
// a caller whose change of several steps failed after its first step (a
// read that failed whole leaves the steps before it pending, and the next
// db_flush would commit them): the group's tables stand as of that commit
// again, every index before its first record. Returns 1. On failure: -1;
// DBE_BAD_TABLE, DBE_NO_INDEX (the table is not under a log: nothing can be
// taken back), DBE_LOG (the log failed: nothing more is committed anyway).
int16_t db_rollback(DbTable* table);
// The log of table `name`'s group, read where it lies without recovering
// it and without writing a byte (for vu_diz check and dump): *log its name
// ("QV_KJV.LOG"), *problems what makes it unusable (a damaged header, a
// file it names missing or replaced), *notes what recovery would do with it
// (commits to replay, a torn or unwritten tail to drop), each line naming
// the log and an offset. Returns 1, or 0 when there is no log (a table of
// no group, or a group closed cleanly). On failure: -1; DBE_BAD_NAME.
int16_t db_log_check(const char* name, std::string* log, std::vector<std::string>* problems,
                     std::vector<std::string>* notes);
// As db_log_check, the log's dump: both header copies and every record with
// its offset, transaction and what it changes, then where the records end
// and why. Returns 1, 0 when there is no log, -1 (DBE_LOG, with what could
// be read in *out) when it cannot be read to its end; DBE_BAD_NAME.
int16_t db_log_dump(const char* name, std::string* log, std::string* out);
// Whether the two open tables are under one open log, so that one db_flush
// commits the changes of both at once. False for a table that is not open.
bool db_shares_log(const DbTable* a, const DbTable* b);
// What the log last reported (a short English text, never null).
const char* db_log_text();
