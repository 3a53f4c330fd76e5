// Tables: the list of open tables, opening, flushing and closing them, and
// the lists of index names and key fields.
#include <cstring>
#include <initializer_list>

#include "btree/btree.h"
#include "common/alloc.h"
#include "common/list.h"
#include "platform/exitlist.h"
#include "platform/file.h"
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

void exit_closeall() { db_closeall(); }

char* copy_string(const char* s) {
  size_t n = std::strlen(s);
  auto* out = static_cast<char*>(mem_alloc(n + 1));
  if (out != nullptr) std::memcpy(out, s, n + 1);
  return out;
}

// Releases the index side of a table: every index and both bookkeeping
// handles. Returns 1, or -1 with error 9 when a handle did not close.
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

}  // namespace

bool table_valid(const DbTable* table) { return table != nullptr && list_contains(g_db_tables, table); }

bool index_valid(const DbTable* table, const DbIndex* index) {
  return index != nullptr && list_contains(table->indexes, index);
}

DbTable* db_open(const char* name) {
  db_errno = 0;
  if (bt_pagesize() == 0) {
    pf_atexit(exit_closeall);
    if (bt_init(5, 512) != 1) {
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
  name_set_extension(data_name, ".DB");
  name_set_extension(index_name, ".IDX");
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
    db_errno = err;
  }
  return table;
}

int16_t db_flush(DbTable* table) {
  db_errno = 0;
  if (!table_valid(table)) return db_fail(DBE_BAD_TABLE);
  int16_t result = 1;
  for (DbIndex* i = table->indexes; i != nullptr; i = i->next)
    if (i->tree != nullptr && bt_flush(i->tree) != 1) result = db_fail(DBE_BTREE);
  if (pf_sync(table->data_fd) != 0) result = db_fail(DBE_DATA_IO);  // "written" means on the disk
  return result;
}

int16_t db_close(DbTable* table) {
  db_errno = 0;
  if (!table_valid(table)) return db_fail(DBE_BAD_TABLE);
  int16_t result = 1, err = 0;
  if (db_flush(table) != 1) {
    result = -1;
    err = db_errno;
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
  for (DbIndex* i = table->indexes; i != nullptr && n < table->index_count; i = i->next) g_index_names.entries[n++] = i->name;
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
  for (int16_t i = 0; i < index->key_count; ++i) g_key_names.entries[i] = table->field_names[index->key_fields[i]];
  g_key_names.entries[index->key_count] = nullptr;
  return g_key_names.entries;
}
