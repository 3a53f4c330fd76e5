// SPDX-License-Identifier: MIT
// Tables: the list of open tables, opening, flushing and closing them, and
// the lists of index names and key fields.
#include <cstring>
#include <initializer_list>

#include "btree/btree.h"
#include "common/alloc.h"
#include "common/list.h"
#include "platform/exitlist.h"
#include "platform/file.h"
#include "recmgr/check.h"
#include "recmgr/filename.h"
#include "recmgr/internal.h"

int16_t db_errno = 0;
DbTable* g_db_tables = nullptr;
unsigned char* g_key_buffer = nullptr;
int16_t g_key_size = 0;

namespace {

struct ResultArray {
  char** entries = nullptr;
  int16_t capacity = 0;
};
ResultArray g_index_names, g_key_names;

void release(ResultArray* a) {
  mem_free(a->entries);
  *a = ResultArray{};
}

bool grow(ResultArray* a, int16_t needed) {
  if (a->capacity >= needed) return true;
  release(a);
  a->entries = static_cast<char**>(mem_alloc(sizeof(char*) * static_cast<size_t>(needed)));
  if (a->entries == nullptr) return false;
  a->capacity = needed;
  return true;
}

void exit_closeall() {
  db_closeall();
}

char* copy_string(const char* s) {
  size_t n = std::strlen(s);
  auto* out = static_cast<char*>(mem_alloc(n + 1));
  if (out != nullptr) std::memcpy(out, s, n + 1);
  return out;
}

// Releases the index side of a table: every index and both bookkeeping
// handles. Returns 1, or -1 with DBE_BTREE when a handle did not close.
int16_t close_index_side(DbTable* table) {
  int16_t result = 1;
  mem_free(table->index_name);
  table->index_name = nullptr;
  for (BtTree** t : {&table->catalog_tree, &table->free_tree}) {
    if (*t != nullptr && bt_close(*t) != 1) result = db_fail(DBE_BTREE);
    *t = nullptr;
  }
  while (DbIndex* index = table->indexes) {
    mem_free(index->name);
    if (index->tree != nullptr && bt_close(index->tree) != 1) result = db_fail(DBE_BTREE);
    mem_free(index->key_fields);
    table->indexes = index->next;
    mem_free(index);
    --table->index_count;
  }
  return result;
}

int16_t close_data_side(DbTable* table) {
  int16_t result = 1;
  free_space_forget(table);
  mem_free(table->data_name);
  table->data_name = nullptr;
  if (table->data_fd != -1 && pf_close(table->data_fd) != 0) result = db_fail(DBE_DATA_IO);
  table->data_fd = -1;
  mem_free(table->field_names);
  mem_free(table->name_block);
  list_remove(&g_db_tables, table);
  mem_free(table);
  return result;
}

static_assert(kMarkBytes == BT_MARK_SIZE);

// The state the mark holds (0 when there is none) and, when clean, the
// data file's length it was written with.
int16_t mark_read(BtTree* tree, int32_t* length) {
  unsigned char m[BT_MARK_SIZE];
  if (bt_mark(tree, m) != 1) return 0;
  return fmt_mark_state(m, length);
}

// Sets the mark and makes it durable with a header write and a sync of the
// index file. 1; 0 when the file has no room for a mark; -1 (DBE_BTREE).
int16_t mark_write(DbTable* table, int16_t state, int32_t length) {
  unsigned char m[BT_MARK_SIZE];
  fmt_mark_make(m, state, length);
  if (bt_setmark(table->catalog_tree, m) != 1) return 0;
  return bt_flush(table->catalog_tree) == 1 ? 1 : db_fail(DBE_BTREE);
}

int32_t data_length(const DbTable* table) {
  return pf_seek(table->data_fd, 0, PF_SEEK_END);
}

// The open mark takes the length of the data file just synced, to be
// written with the index file's header by the flush that follows: bytes
// past it were never acknowledged. A mark that cannot be set keeps the
// length it had, which is never more than the synced data.
void mark_open_length(DbTable* table) {
  const int32_t length = data_length(table);
  if (length < 0) return;
  unsigned char m[BT_MARK_SIZE];
  fmt_mark_make(m, kMarkOpen, length);
  bt_setmark(table->catalog_tree, m);
}

// What a table just opened may do: trusted as clean, or to be checked
// before its first change.
int16_t initial_write_state(DbTable* table) {
  if (table->write_state == kWriteBadShape) return kWriteBadShape;
  int32_t length = -1;
  if (mark_read(table->catalog_tree, &length) == kMarkClean && length == data_length(table) && length >= 0)
    return kWriteClean;
  return kWriteUnverified;
}

// The whole-table check that decides whether an index not closed cleanly
// may be written.
int16_t verify(DbTable* table) {
  const int16_t error = db_errno;
  int problems = db_check(table, nullptr);
  db_errno = error;
  if (problems > 0) return table_stale(table);
  table->write_state = kWriteVerified;
  return 1;
}

}  // namespace

int16_t table_stale(DbTable* table) {
  return db_damaged(table, DBE_STALE_INDEX, -1, "the index does not match the data file");
}

int16_t table_begin_write(DbTable* table) {
  switch (table->write_state) {
    case kWriteOpen:
    case kWriteNoIndex:
      return 1;
    case kWriteBadShape:
      return db_fail(DBE_FIELD_COUNT);
    case kWriteStale:
      return db_fail(DBE_STALE_INDEX);
    case kWriteUnverified:
      if (verify(table) != 1) return -1;
      break;
    default:
      break;
  }
  // "Open" is on the disk before anything else is written, so that a crash
  // from here on is seen by the next program that opens the table. Its
  // length is the data file's as it stands: every byte of it is sound.
  int16_t r = mark_write(table, kMarkOpen, data_length(table));
  if (r == -1) return -1;
  table->write_state = kWriteOpen;
  return 1;
}

int16_t db_writable(DbTable* table) {
  db_errno = 0;
  if (!table_valid(table)) return db_fail(DBE_BAD_TABLE);
  switch (table->write_state) {
    case kWriteBadShape:
      return db_fail(DBE_FIELD_COUNT);
    case kWriteStale:
      return db_fail(DBE_STALE_INDEX);
    case kWriteUnverified:
      return verify(table);
    default:
      return 1;
  }
}

bool table_valid(const DbTable* table) {
  return table != nullptr && list_contains(g_db_tables, table);
}

bool index_valid(const DbTable* table, const DbIndex* index) {
  return index != nullptr && list_contains(table->indexes, index);
}

int16_t db_pool_start() {
  if (bt_pagesize() != 0) return 0;
  return bt_init(kPoolBuffers, kIndexPageSize) == 1 ? 1 : -1;
}

DbTable* db_open(const char* name) {
  db_errno = 0;
  if (bt_pagesize() == 0) {
    pf_atexit(exit_closeall);
    if (db_pool_start() != 1) {
      db_errno = DBE_BTREE;
      return nullptr;
    }
  }
  char data_name[80], index_name[80];
  if (name == nullptr || std::strlen(name) > 200 || name_normalise(name, data_name, 78) == nullptr) {
    db_errno = DBE_BAD_NAME;
    return nullptr;
  }
  std::memcpy(index_name, data_name, sizeof data_name);
  name_set_extension(data_name, table_extension(TableFile::kData));
  name_set_extension(index_name, table_extension(TableFile::kIndex));
  if (std::strlen(data_name) > 78 || std::strlen(index_name) > 78) {
    db_errno = DBE_BAD_NAME;
    return nullptr;
  }
  for (DbTable* t = g_db_tables; t != nullptr; t = t->next) {
    if (std::strcmp(t->data_name, data_name) == 0) {
      db_errno = DBE_ALREADY_OPEN;
      return nullptr;
    }
  }
  if (g_key_buffer == nullptr) {
    g_key_size = bt_pagesize();
    g_key_buffer = static_cast<unsigned char*>(mem_alloc(static_cast<size_t>(g_key_size)));
    if (g_key_buffer == nullptr) {
      db_errno = DBE_NO_MEMORY;
      return nullptr;
    }
  }
  auto* table = static_cast<DbTable*>(mem_alloc(sizeof(DbTable)));
  if (table == nullptr) {
    db_errno = DBE_NO_MEMORY;
    return nullptr;
  }
  table->data_fd = -1;
  list_push(&g_db_tables, table);
  table->data_name = copy_string(data_name);
  int16_t r = table->data_name == nullptr ? db_fail(DBE_NO_MEMORY) : data_open(table);
  if (r != 1) {
    int16_t err = db_errno;
    close_data_side(table);
    db_errno = err;
    return nullptr;
  }
  table->index_name = copy_string(index_name);
  r = table->index_name == nullptr ? db_fail(DBE_NO_MEMORY) : catalog_read(table);
  if (r != 1) {
    int16_t err = db_errno;
    close_index_side(table);
    DbIndex* physical = physical_index(table);
    if (physical == nullptr) {
      close_data_side(table);
      db_errno = DBE_NO_MEMORY;
      return nullptr;
    }
    list_push(&table->indexes, physical);
    table->index_count = 1;
    if (table->write_state != kWriteBadShape) table->write_state = kWriteNoIndex;
    db_errno = err;
    return table;
  }
  table->write_state = initial_write_state(table);
  return table;
}

int16_t db_flush(DbTable* table) {
  db_errno = 0;
  if (!table_valid(table)) return db_fail(DBE_BAD_TABLE);
  int16_t result = 1;
  // "Written" means on the disk: the records first, so that no index entry
  // on the disk ever leads to a record that is not. Every handle of the
  // table shares one index file, so one flush writes all of it.
  if (pf_sync(table->data_fd) != 0) {
    result = db_fail(DBE_DATA_IO);
  } else if (table->write_state == kWriteOpen && table->catalog_tree != nullptr) {
    mark_open_length(table);
  }
  if (table->catalog_tree != nullptr) {
    if (bt_flush(table->catalog_tree) != 1) result = db_fail(DBE_BTREE);
  } else {
    for (DbIndex* i = table->indexes; i != nullptr; i = i->next)
      if (i->tree != nullptr && bt_flush(i->tree) != 1) result = db_fail(DBE_BTREE);
  }
  if (result != 1) table->write_failed = true;
  return result;
}

int16_t db_close(DbTable* table) {
  db_errno = 0;
  if (!table_valid(table)) return db_fail(DBE_BAD_TABLE);
  int16_t result = 1, err = 0;
  if (db_flush(table) != 1) {
    result = -1;
    err = db_errno;
  } else if (table->catalog_tree != nullptr &&
             (table->write_state == kWriteOpen || table->write_state == kWriteVerified)) {
    // Data and index pages are synced: the mark may say clean, unless a
    // change failed part way and the table no longer passes the check.
    if (!table->write_failed || db_check(table, nullptr) == 0) {
      if (mark_write(table, kMarkClean, data_length(table)) == -1) {
        result = -1;
        err = db_errno;
      }
    }
  }
  if (close_index_side(table) != 1) {
    result = -1;
    err = db_errno;
  }
  if (close_data_side(table) != 1) {
    result = -1;
    err = db_errno;
  }
  db_errno = err;
  return result;
}

int16_t db_closeall() {
  db_errno = 0;
  release(&g_index_names);
  release(&g_key_names);
  int16_t first = 0;
  while (DbTable* t = g_db_tables) {
    if (db_close(t) != 1 && first == 0) first = db_errno;
  }
  if (bt_pagesize() != 0 && bt_shutdown() != 1) first = DBE_BTREE;
  mem_free(g_key_buffer);
  g_key_buffer = nullptr;
  g_key_size = 0;
  rec_unload();
  db_errno = first;
  return first == 0 ? 1 : -1;
}

char** db_indexnames(DbTable* table) {
  db_errno = 0;
  if (table == nullptr) {
    release(&g_index_names);
    return nullptr;
  }
  if (!table_valid(table)) {
    db_errno = DBE_BAD_TABLE;
    return nullptr;
  }
  if (!grow(&g_index_names, static_cast<int16_t>(table->index_count + 1))) {
    db_errno = DBE_NO_MEMORY;
    return nullptr;
  }
  int16_t n = 0;
  for (DbIndex* i = table->indexes; i != nullptr && n < table->index_count; i = i->next)
    g_index_names.entries[n++] = i->name;
  g_index_names.entries[n] = nullptr;
  return g_index_names.entries;
}

char** db_keyfields(DbTable* table, DbIndex* index) {
  db_errno = 0;
  if (table == nullptr) {
    release(&g_key_names);
    return nullptr;
  }
  if (!table_valid(table)) {
    db_errno = DBE_BAD_TABLE;
    return nullptr;
  }
  if (!index_valid(table, index)) {
    db_errno = DBE_BAD_INDEX;
    return nullptr;
  }
  if (!grow(&g_key_names, static_cast<int16_t>(index->key_count + 1))) {
    db_errno = DBE_NO_MEMORY;
    return nullptr;
  }
  for (int16_t i = 0; i < index->key_count; ++i)
    g_key_names.entries[i] = table->field_names[index->key_fields[i]];
  g_key_names.entries[index->key_count] = nullptr;
  return g_key_names.entries;
}
