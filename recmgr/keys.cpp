// SPDX-License-Identifier: MIT
// Index definitions and keys: reading the catalog into DbIndex handles,
// building keys from field values, and db_first / db_next / db_find.
#include <cstring>
#include <string_view>

#include "btree/btree.h"
#include "common/alloc.h"
#include "common/ascii.h"
#include "common/list.h"
#include "recmgr/internal.h"

namespace {

char* copy_string(const char* s, size_t n) {
  auto* out = static_cast<char*>(mem_alloc(n + 1));
  if (out != nullptr) {
    std::memcpy(out, s, n);
    out[n] = '\0';
  }
  return out;
}

void free_index(DbIndex* index) {
  mem_free(index->name);
  if (index->tree != nullptr) bt_close(index->tree);
  mem_free(index->key_fields);
  mem_free(index);
}

// Reads the next catalog entry into the key buffer: 1 with its length and
// id, -3 when no catalog entry follows, -1 (DBE_BTREE).
int16_t catalog_next(DbTable* table, int16_t* length, int16_t* id) {
  int32_t address;
  int16_t r = bt_next(table->catalog_tree, &address);
  if (r == BT_AFTER_LAST) return DB_AFTER_LAST;
  if (r != 1) return db_fail(DBE_BTREE);
  *id = static_cast<int16_t>(address);
  if (bt_keylen(table->catalog_tree, length) != 1) return db_fail(DBE_BTREE);
  if (bt_key(table->catalog_tree, g_key_buffer, g_key_size) != 1) return db_fail(DBE_BTREE);
  if (*length > g_key_size) *length = g_key_size;
  return *length > 0 && g_key_buffer[0] == CATALOG_PREFIX ? 1 : DB_AFTER_LAST;
}

DbIndex* index_make(DbTable* table, const unsigned char* key, int16_t length, int16_t id) {
  auto* index = static_cast<DbIndex*>(mem_alloc(sizeof(DbIndex)));
  if (index == nullptr) {
    db_errno = DBE_NO_MEMORY;
    return nullptr;
  }
  index->state = DB_BEFORE_FIRST;
  index->table = table;
  index->id = id;
  // The name runs from byte 1 to its NUL, which must lie inside the key.
  const auto* body = reinterpret_cast<const char*>(key + 1);
  const size_t body_len = length > 1 ? static_cast<size_t>(length - 1) : 0;
  const void* nul = std::memchr(body, '\0', body_len);
  size_t name_len = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - body) : body_len;
  index->name = copy_string(body, name_len);
  if (index->name == nullptr) {
    db_errno = DBE_NO_MEMORY;
    free_index(index);
    return nullptr;
  }
  if (id < 0 || id > kMaxIndexId) {  // the id byte could never match its keys
    db_damaged(table, DBE_INDEX_FILE, -1, "catalog entry's id");
    free_index(index);
    return nullptr;
  }
  if (id != 0) {
    index->tree = bt_open(table->index_name, compare_entry_keys);
    if (index->tree == nullptr) {
      db_errno = DBE_BTREE;
      free_index(index);
      return nullptr;
    }
    const char* fields = nul != nullptr ? static_cast<const char*>(nul) + 1 : body + body_len;
    size_t fields_len = static_cast<size_t>(body + body_len - fields);
    int16_t count = 0;
    for (size_t i = 0; i < fields_len; ++i)
      if (fields[i] == '\0') ++count;
    index->key_count = count;
    index->key_fields = static_cast<int16_t*>(mem_alloc(sizeof(int16_t) * (static_cast<size_t>(count) + 1)));
    if (index->key_fields == nullptr) {
      db_errno = DBE_NO_MEMORY;
      free_index(index);
      return nullptr;
    }
    const char* p = fields;
    for (int16_t i = 0; i < count; ++i) {
      int16_t found = -1;
      for (int16_t f = 0; f < table->field_count && found < 0; ++f)
        if (ascii_same_folded(p, table->field_names[f])) found = f;
      if (found < 0) {
        db_damaged(table, DBE_INDEX_FILE, -1, "catalog entry's key field");
        free_index(index);
        return nullptr;
      }
      index->key_fields[i] = found;
      p += std::strlen(p) + 1;
    }
  } else {
    index->key_count = table->field_count;
    index->key_fields =
        static_cast<int16_t*>(mem_alloc(sizeof(int16_t) * (static_cast<size_t>(table->field_count) + 1)));
    if (index->key_fields == nullptr) {
      db_errno = DBE_NO_MEMORY;
      free_index(index);
      return nullptr;
    }
    for (int16_t f = 0; f < table->field_count; ++f) index->key_fields[f] = f;
  }
  return index;
}

}  // namespace

DbIndex* physical_index(DbTable* table) {
  static const unsigned char entry[] = "\0Physical Index";
  return index_make(table, entry, sizeof entry, 0);
}

int16_t catalog_read(DbTable* table) {
  // Every handle on the file orders every kind of entry alike: the library
  // makes its structural choices (where a separator goes, which equal keys
  // share bytes) with the comparison of whichever handle made the change.
  table->catalog_tree = bt_open(table->index_name, compare_entry_keys);
  table->free_tree =
      table->catalog_tree != nullptr ? bt_open(table->index_name, compare_entry_keys) : nullptr;
  if (table->catalog_tree == nullptr || table->free_tree == nullptr) return db_fail(DBE_INDEX_FILE);
  table->indexes = nullptr;
  for (int guard = 0;; ++guard) {
    int16_t length, id;
    int16_t r = catalog_next(table, &length, &id);
    if (r == DB_AFTER_LAST) return 1;
    if (r != 1) return -1;
    if (guard > 1000)
      return db_damaged(table, DBE_INDEX_FILE, -1, "catalog size");  // no sane table has that many
    DbIndex* index = index_make(table, g_key_buffer, length, id);
    if (index == nullptr) return -1;
    // Two indexes whose keys begin with the same byte, or with one letter in
    // its two cases, could not tell their keys apart: the file is unusable.
    for (DbIndex* other = table->indexes; other != nullptr && index->id != 0; other = other->next) {
      if (other->id != 0 &&
          ascii_fold(static_cast<unsigned>(other->id)) == ascii_fold(static_cast<unsigned>(index->id))) {
        free_index(index);
        return db_damaged(table, DBE_INDEX_FILE, -1, "catalog ids");
      }
    }
    list_push(&table->indexes, index);
    ++table->index_count;
  }
}

int16_t key_from_values(const DbIndex* index, const char* const* values, unsigned char* buffer,
                        int16_t size) {
  // A null value ends the list: a catalog read from the file may name more
  // key fields than the caller passed values for.
  auto value = [&](int32_t i) {
    return values[i] != nullptr ? std::string_view(values[i]) : std::string_view();
  };
  int32_t total = fmt_index_key(static_cast<unsigned char>(index->id), index->key_count, value, buffer, size);
  return static_cast<int16_t>(total);
}

int16_t key_from_record(const DbIndex* index, const char* const* fields, unsigned char* buffer,
                        int16_t size) {
  auto value = [&](int32_t i) {
    const char* v = fields[index->key_fields[i]];
    return v != nullptr ? std::string_view(v) : std::string_view();
  };
  int32_t total = fmt_index_key(static_cast<unsigned char>(index->id), index->key_count, value, buffer, size);
  return total < 0 ? db_fail(DBE_KEY_TOO_LONG) : static_cast<int16_t>(total);
}

int16_t index_owns_entry(BtTree* tree, int16_t id) {
  unsigned char first;
  int16_t r = bt_key(tree, &first, 1);
  if (r == 1) return static_cast<signed char>(first) == id ? 1 : 0;
  if (r == -1) return db_fail(DBE_BTREE);
  return db_fail(DBE_NO_RECORD);
}

namespace {

// After a search or a step that put the tree cursor on an entry: the index
// is on a record when the entry is its own, else past its last. Returns 1,
// -3, or -1 when the entry cannot be read.
int16_t settle_on_entry(DbIndex* index) {
  int16_t owns = index_owns_entry(index->tree, index->id);
  if (owns < 0) return -1;
  index->state = owns == 1 ? DB_ON_RECORD : DB_AFTER_LAST;
  return owns == 1 ? 1 : DB_AFTER_LAST;
}

}  // namespace

int16_t index_follow_cursor(DbIndex* index) {
  // The entry's first byte tells both whether the cursor is on an entry
  // and whose it is: one look at the leaf, not two.
  unsigned char first;
  int16_t r = bt_key(index->tree, &first, 1);
  if (r == 1) {
    index->state = static_cast<signed char>(first) == index->id ? DB_ON_RECORD : DB_AFTER_LAST;
    return 1;
  }
  if (r == BT_BEFORE_FIRST || r == BT_AFTER_LAST) {
    index->state = r;
    return 1;
  }
  return db_fail(DBE_BTREE);
}

DbIndex* db_index(DbTable* table, const char* name) {
  db_errno = 0;
  if (!table_valid(table)) {
    db_errno = DBE_BAD_TABLE;
    return nullptr;
  }
  for (DbIndex* i = table->indexes; i != nullptr; i = i->next)
    if (name != nullptr && ascii_same_folded(i->name, name)) return i;
  db_errno = table->index_name != nullptr ? DBE_NO_INDEX : DBE_INDEX_FILE;
  return nullptr;
}

DbIndex* db_physical(DbTable* table) {
  db_errno = 0;
  if (!table_valid(table)) {
    db_errno = DBE_BAD_TABLE;
    return nullptr;
  }
  DbIndex** tail = &table->indexes;
  for (; *tail != nullptr; tail = &(*tail)->next)
    if ((*tail)->tree == nullptr) return *tail;
  // Last on the list and not counted, so that the catalog's names stay as
  // db_indexnames gives them.
  DbIndex* physical = physical_index(table);
  if (physical == nullptr) {
    db_errno = DBE_NO_MEMORY;
    return nullptr;
  }
  physical->next = nullptr;
  *tail = physical;
  return physical;
}

int16_t db_first(DbTable* table, DbIndex* index) {
  db_errno = 0;
  if (!table_valid(table)) return db_fail(DBE_BAD_TABLE);
  if (!index_valid(table, index)) return db_fail(DBE_BAD_INDEX);
  if (index->tree == nullptr) return physical_first(table, index);
  unsigned char key = static_cast<unsigned char>(index->id);
  int32_t address;
  int16_t r = bt_find(index->tree, &key, 1, &address);
  if (r == 2 || r == 3) return settle_on_entry(index);
  if (r == BT_AFTER_LAST) {
    index->state = DB_AFTER_LAST;
    return DB_AFTER_LAST;
  }
  db_errno = DBE_BTREE;
  return r;
}

int16_t db_next(DbTable* table, DbIndex* index) {
  db_errno = 0;
  if (!table_valid(table)) return db_fail(DBE_BAD_TABLE);
  if (!index_valid(table, index)) return db_fail(DBE_BAD_INDEX);
  if (index->state == DB_BEFORE_FIRST) return db_first(table, index);
  if (index->state == DB_AFTER_LAST) return DB_AFTER_LAST;
  if (index->tree == nullptr) return physical_next(table, index);
  int32_t address;
  int16_t r = bt_next(index->tree, &address);
  if (r == 1) return settle_on_entry(index);
  if (r == BT_BEFORE_FIRST || r == BT_AFTER_LAST) {
    index->state = r;
    return r;
  }
  if (r == -1) return db_fail(DBE_BTREE);
  return r;
}

int16_t db_find(DbTable* table, DbIndex* index, const char* const* values) {
  db_errno = 0;
  if (!table_valid(table)) return db_fail(DBE_BAD_TABLE);
  if (!index_valid(table, index)) return db_fail(DBE_BAD_INDEX);
  if (index->tree == nullptr) return db_fail(DBE_NOT_KEYED);
  int16_t length = key_from_values(index, values, g_key_buffer, g_key_size);
  if (length < 0) return db_fail(DBE_KEY_TOO_LONG);
  int32_t address;
  int16_t r = bt_find(index->tree, g_key_buffer, length, &address);
  if (r == BT_BEFORE_FIRST || r == BT_AFTER_LAST) {
    index->state = r;
    return DB_NEAR;
  }
  if (r == 2) {
    index->state = DB_ON_RECORD;
    return DB_EXACT;
  }
  if (r == 3) return settle_on_entry(index) == -1 ? -1 : DB_NEAR;
  return db_fail(DBE_BTREE);
}
