// SPDX-License-Identifier: MIT
// Index maintenance: every B-tree index of a table follows each added,
// replaced and deleted record, and each index's cursor is left where the
// B-tree library leaves its handle. A failing index does not stop the
// others; the result is then -1.
#include "btree/btree.h"
#include "btree/format.h"
#include "common/alloc.h"
#include "recmgr/internal.h"

int16_t index_keys_fit(DbTable* table, const char* const* fields) {
  const int16_t limit = static_cast<int16_t>(key_limit(bt_pagesize()));
  for (DbIndex* i = table->indexes; i != nullptr; i = i->next) {
    if (i->tree == nullptr) continue;
    int16_t len = key_from_record(i, fields, g_key_buffer, g_key_size);
    if (len < 0) return -1;
    if (len > limit) return db_fail(DBE_BTREE);
  }
  return 1;
}

int16_t index_insert_all(DbTable* table, const char* const* fields, int32_t address) {
  int16_t result = 1;
  for (DbIndex* i = table->indexes; i != nullptr; i = i->next) {
    if (i->tree == nullptr) continue;
    int16_t len = key_from_record(i, fields, g_key_buffer, g_key_size);
    if (len < 0) {
      result = -1;
      continue;
    }
    if (bt_insert(i->tree, g_key_buffer, len, address, 1) == -1) result = db_fail(DBE_BTREE);
  }
  return result;
}

int16_t index_position_after_add(DbIndex* index, const char* const* fields, int32_t address) {
  index->state = DB_ON_RECORD;
  if (index->tree == nullptr) {
    index->position = address;
    return 1;
  }
  int16_t len = key_from_record(index, fields, g_key_buffer, g_key_size);
  if (len < 0) return -1;
  int32_t a = address;
  if (bt_findexact(index->tree, g_key_buffer, len, &a) != 2) return db_fail(DBE_BTREE);
  return 1;
}

namespace {

// Whether the index's tree cursor may stand on the entry of the record at
// address (true also when the entry cannot be read: the replacement decides).
bool cursor_on_address(DbIndex* index, int32_t address) {
  int32_t a;
  int16_t r = bt_address(index->tree, &a);
  return r == -1 || (r == 1 && a == address);
}

}  // namespace

int16_t index_replace_all(DbTable* table, const char* const* old_fields, int32_t old_address,
                          const char* const* new_fields, int32_t new_address) {
  auto* second = static_cast<unsigned char*>(mem_alloc(static_cast<size_t>(g_key_size)));
  if (second == nullptr) return db_fail(DBE_NO_MEMORY);
  int16_t result = 1;
  for (DbIndex* i = table->indexes; i != nullptr; i = i->next) {
    if (i->tree == nullptr) {
      i->position = new_address;
      i->state = DB_ON_RECORD;
      continue;
    }
    int16_t ol = key_from_record(i, old_fields, g_key_buffer, g_key_size);
    int16_t nl = ol < 0 ? -1 : key_from_record(i, new_fields, second, g_key_size);
    if (ol < 0 || nl < 0) {
      result = -1;
      continue;
    }
    // A record that stays in place under the same key leaves its entry as
    // it is: only a cursor standing on it moves on, as the replacement
    // moves it. Any other cursor needs no search for the entry.
    const bool same = old_address == new_address && compare_entry_keys(g_key_buffer, ol, second, nl) == 0;
    if ((!same || cursor_on_address(i, old_address)) &&
        bt_replace(i->tree, g_key_buffer, ol, old_address, second, nl, new_address, 1) != 1)
      result = db_fail(DBE_BTREE);
    if (index_follow_cursor(i) != 1) result = -1;
  }
  mem_free(second);
  return result;
}

int16_t index_delete_all(DbTable* table, const char* const* old_fields, int32_t old_address) {
  int16_t result = 1;
  for (DbIndex* i = table->indexes; i != nullptr; i = i->next) {
    if (i->tree == nullptr) {
      if (i->state == DB_ON_RECORD && physical_next(table, i) == -1) result = -1;
      continue;
    }
    int16_t len = key_from_record(i, old_fields, g_key_buffer, g_key_size);
    if (len < 0) {
      result = -1;
      continue;
    }
    // The index's cursor stands on the deleted record's entry.
    if (bt_delete_here(i->tree, g_key_buffer, len, old_address) != 1) {
      result = db_fail(DBE_BTREE);
      continue;
    }
    if (index_follow_cursor(i) != 1) result = -1;
  }
  return result;
}

int16_t index_remove_keys(DbTable* table, const char* const* fields, int32_t address) {
  int16_t result = 1;
  for (DbIndex* i = table->indexes; i != nullptr; i = i->next) {
    if (i->tree == nullptr) continue;
    int16_t len = key_from_record(i, fields, g_key_buffer, g_key_size);
    if (len < 0) continue;  // never inserted
    int32_t a = address;
    int16_t r = bt_findexact(i->tree, g_key_buffer, len, &a);
    if (r == -1 || (r == 2 && bt_delete(i->tree, g_key_buffer, len, address) != 1))
      result = db_fail(DBE_BTREE);
    if (r == 2) index_follow_cursor(i);
  }
  return result;
}
