// SPDX-License-Identifier: MIT
// The free-space list: free blocks recorded by a size entry and an address
// entry each, the largest free block handed out for a new record when it
// fits, released blocks merged with their free neighbours.
//
// A free block's length word is written before its entries.
#include "btree/btree.h"
#include "common/bytes.h"
#include "platform/file.h"
#include "recmgr/internal.h"
#include "wal/route.h"

namespace {

// The free block whose address entry is under the cursor: true and its
// offset and size, or false when the entry is none or not an address entry.
bool address_entry_here(BtTree* tree, int32_t* offset, int16_t* size) {
  unsigned char key[6];
  int16_t len;
  int32_t addr;
  if (bt_entry(tree, key, 5, &len, &addr) != 1 || len != 5 || key[0] != FREE_ADDR_PREFIX) return false;
  *offset = static_cast<int32_t>(get32_be(key + 1));
  *size = static_cast<int16_t>(addr);
  return true;
}

// Tables known to hold no free block, so that placing a record needs no
// search of the free-space entries. A table gets here when a search finds
// none and leaves as soon as a free block gets its entries, or when it is
// closed. Only this program writes a table while it is open.
constexpr int kTablesTracked = 16;
const DbTable* g_without_free[kTablesTracked] = {};

bool known_without_free(const DbTable* t) {
  for (const DbTable* x : g_without_free)
    if (x == t) return true;
  return false;
}

void set_without_free(const DbTable* t, bool none) {
  for (const DbTable*& x : g_without_free)
    if (x == t) x = nullptr;
  if (!none) return;
  for (const DbTable*& x : g_without_free)
    if (x == nullptr) {
      x = t;
      return;
    }
}

// Whether the length word at offset says a free block of that size: 1; -1
// with DBE_DATA_IO when it cannot be read; -1 with DBE_STALE_INDEX when it says
// otherwise, for then the index is stale or damaged and no change may
// follow.
int16_t free_word_is(DbTable* table, int32_t offset, int16_t size) {
  int16_t word;
  if (len_read(table->data_fd, offset, &word) != 1) return -1;
  return word == -size ? 1 : db_damaged(table, DBE_STALE_INDEX, offset, "free block's length word");
}

}  // namespace

int32_t free_forget(BtTree* free_tree, int16_t size, int32_t offset, BtTree* near) {
  unsigned char sk[3], ak[5];
  size_key(size, sk);
  addr_key(offset, ak);
  if (bt_delete(free_tree, sk, 3, offset) != 1) return db_fail(DBE_BTREE), 0;
  if ((near != nullptr ? bt_delete_here(near, ak, 5, size) : bt_delete(free_tree, ak, 5, size)) != 1)
    return db_fail(DBE_BTREE), 0;
  return offset;
}

void free_space_forget(const DbTable* table) {
  set_without_free(table, false);
}

namespace {

// free_resize with the address entry replaced through addr_tree, a handle
// whose cursor may stand on that entry, so that the library finds it
// without a search. Any handle on the file orders the entries alike.
int32_t resize_via(DbTable* table, BtTree* addr_tree, int16_t old_size, int32_t old_offset, int16_t new_size,
                   int32_t new_offset, int32_t before) {
  set_without_free(table, false);
  if (len_write(table->data_fd, new_offset, static_cast<int16_t>(-new_size), before) != 1) return 0;
  unsigned char osk[3], nsk[3], oak[5], nak[5];
  size_key(old_size, osk);
  size_key(new_size, nsk);
  addr_key(old_offset, oak);
  addr_key(new_offset, nak);
  if (bt_replace(table->free_tree, osk, 3, old_offset, nsk, 3, new_offset, 1) != 1)
    return db_fail(DBE_BTREE), 0;
  if (bt_replace(addr_tree, oak, 5, old_size, nak, 5, new_size, 1) != 1) return db_fail(DBE_BTREE), 0;
  return new_offset;
}

}  // namespace

int32_t free_resize(DbTable* table, int16_t old_size, int32_t old_offset, int16_t new_size,
                    int32_t new_offset, int32_t before) {
  return resize_via(table, table->free_tree, old_size, old_offset, new_size, new_offset, before);
}

int16_t free_record(DbTable* table, int32_t offset, int16_t size, int32_t before, BtTree* near) {
  set_without_free(table, false);
  if (len_write(table->data_fd, offset, static_cast<int16_t>(-size), before) != 1) return -1;
  unsigned char sk[3], ak[5];
  size_key(size, sk);
  addr_key(offset, ak);
  if (bt_insert(table->free_tree, sk, 3, offset, 1) != 1) return db_fail(DBE_BTREE);
  if (bt_insert_near(table->free_tree, near, ak, 5, size, 0) != 1) return db_fail(DBE_BTREE);
  return 1;
}

namespace {

// free_merge, with what free_release knows: near a handle whose cursor
// stands on the address entry of the neighbour to be merged with (every
// address entry is replaced through it), prev_word the length word standing
// at pa (kWordUnknown: read before it is written).
int16_t merge_via(DbTable* table, BtTree* near, int32_t prev_word, int32_t pa, int16_t ps, int32_t a,
                  int16_t s, int32_t na, int16_t ns, int32_t before) {
  const bool prev_adjacent = ps > 0 && static_cast<int64_t>(pa) + ps + 2 == a;
  const bool next_adjacent = ns > 0 && static_cast<int64_t>(a) + s + 2 == na;
  if (prev_adjacent && next_adjacent) {
    int32_t m = ps + s + ns + 4;
    if (m > kMaxBlock) {
      // Too big as one block: take the larger merge of the two that fit.
      if (ps + s + 2 <= kMaxBlock)
        return resize_via(table, near, ps, pa, static_cast<int16_t>(ps + s + 2), pa, prev_word) != 0 ? 1 : -1;
      if (s + ns + 2 <= kMaxBlock)
        return resize_via(table, near, ns, na, static_cast<int16_t>(s + ns + 2), a, before) != 0 ? 1 : -1;
      return 0;
    }
    if (resize_via(table, near, ps, pa, static_cast<int16_t>(m), pa, prev_word) == 0) return -1;
    // near's cursor went on from the entry just replaced to the next one's.
    return free_forget(table->free_tree, ns, na, near) != 0 ? 1 : -1;
  }
  if (prev_adjacent) {
    int32_t m = ps + s + 2;
    if (m > kMaxBlock) return 0;
    return resize_via(table, near, ps, pa, static_cast<int16_t>(m), pa, prev_word) != 0 ? 1 : -1;
  }
  if (next_adjacent) {
    int32_t m = s + ns + 2;
    if (m > kMaxBlock) return 0;
    return resize_via(table, near, ns, na, static_cast<int16_t>(m), a, before) != 0 ? 1 : -1;
  }
  return 0;
}

}  // namespace

int16_t free_merge(DbTable* table, int32_t pa, int16_t ps, int32_t a, int16_t s, int32_t na, int16_t ns,
                   int32_t before) {
  return merge_via(table, table->free_tree, kWordUnknown, pa, ps, a, s, na, ns, before);
}

int16_t free_release(DbTable* table, int32_t offset, int16_t size, int32_t before) {
  if (table->free_tree == nullptr) return db_fail(DBE_BTREE);
  unsigned char ak[5];
  addr_key(offset, ak);
  int32_t addr;
  // The neighbours are found through the catalog's handle, whose cursor
  // then stays on the address entry of the neighbour to be merged with
  // while free_tree changes the size entries: its replacement needs no
  // second search.
  BtTree* near = table->catalog_tree != nullptr ? table->catalog_tree : table->free_tree;
  int16_t r = bt_find(near, ak, 5, &addr);
  if (r == -1) return db_fail(DBE_BTREE);
  int32_t na = 0, pa = 0;
  int16_t ns = 0, ps = 0;
  if ((r == 2 || r == 3) && !address_entry_here(near, &na, &ns)) na = ns = 0;
  if (bt_prev(near, &addr) == -1) return db_fail(DBE_BTREE);
  if (!address_entry_here(near, &pa, &ps)) pa = ps = 0;
  // Neighbours in the header are damage: merging would write over it.
  if ((ps > 0 && pa < table->first_record) || (ns > 0 && na < table->first_record))
    return db_damaged(table, DBE_DATA_IO, ps > 0 && pa < table->first_record ? pa : na, "free neighbour");
  // A neighbour is merged only when its own length word says it is that
  // free block: else the merged block would cover a record.
  const bool prev_adjacent = ps > 0 && static_cast<int64_t>(pa) + ps + 2 == offset;
  if (prev_adjacent && free_word_is(table, pa, ps) != 1) return -1;
  const bool next_adjacent = ns > 0 && static_cast<int64_t>(offset) + size + 2 == na;
  if (next_adjacent && free_word_is(table, na, ns) != 1) return -1;
  // Merged with the next block alone: the cursor goes back onto its entry.
  if (next_adjacent && !prev_adjacent && bt_next(near, &addr) == -1) return db_fail(DBE_BTREE);
  // The word at pa was just read: a merge with that block writes over it
  // without reading it again.
  const int32_t prev_word = prev_adjacent ? -ps : kWordUnknown;
  int16_t m = merge_via(table, near, prev_word, pa, ps, offset, size, na, ns, before);
  if (m == -1) return -1;
  if (m == 1) return 1;
  // near's cursor stands next to where the address entry goes.
  return free_record(table, offset, size, before, near);
}

int32_t free_find(DbTable* table, int16_t* n, bool* at_end, int16_t* word, bool on_largest) {
  if (at_end != nullptr) *at_end = false;
  if (table->free_tree != nullptr && !known_without_free(table)) {
    int32_t o;
    int16_t r = on_largest ? 1 : bt_last(table->free_tree, &o);
    if (r == -1) return db_fail(DBE_BTREE), 0;
    // The last entry of the tree is the largest free block's size entry,
    // when there is any free block.
    unsigned char key[4] = {};
    int16_t len = 0;
    const bool read = r == 1 && bt_entry(table->free_tree, key, 3, &len, &o) == 1;
    if (r == BT_AFTER_LAST || r == BT_BEFORE_FIRST || (read && key[0] != FREE_SIZE_PREFIX))
      set_without_free(table, true);
    if (read && len == 3 && key[0] == FREE_SIZE_PREFIX) {
      auto s = static_cast<int16_t>(get16_be(key + 1));
      if (o < table->first_record) return db_damaged(table, DBE_DATA_IO, o, "free entry in the header"), 0;
      if (s >= *n) {
        // A block is written only when its length word, read now, says it
        // is free and of the size its entries give.
        if (s <= 0) return db_damaged(table, DBE_STALE_INDEX, o, "free entry's size"), 0;
        if (free_word_is(table, o, s) != 1) return 0;
        if (word != nullptr) *word = static_cast<int16_t>(-s);
        if (s > *n + 2)
          return free_resize(table, s, o, static_cast<int16_t>(s - *n - 2), o + *n + 2) != 0 ? o : 0;
        *n = s;
        return free_forget(table->free_tree, s, o) != 0 ? o : 0;
      }
    }
  }
  int32_t end = wio_end(table->data_fd);
  if (end < 0) return db_fail(DBE_DATA_IO), 0;
  if (end > INT32_MAX - 2 - kMaxBlock) return db_fail(DBE_DATA_IO), 0;  // the file would outgrow its offsets
  if (at_end != nullptr) *at_end = true;
  return end;
}

int16_t free_unfind(DbTable* table, int32_t offset, int16_t n, bool at_end, int16_t word) {
  if (at_end) return 1;  // nothing was written there: the file ends where it did
  if (table->free_tree == nullptr) return 1;
  // When the block's old length word still stands (the usual case: the
  // record was never written, or its write was undone), giving the block
  // back writes nothing to the data file: only its entries come back. A
  // word that says anything else is written over.
  int16_t now;
  int32_t before = len_read(table->data_fd, offset, &now) == 1 && now == word ? word : kWordUnknown;
  return free_release(table, offset, n, before);
}

int16_t free_block_at(DbTable* table, int32_t next) {
  if (table->free_tree == nullptr) return 0;
  BtTree* near = table->catalog_tree != nullptr ? table->catalog_tree : table->free_tree;
  unsigned char ak[5];
  addr_key(next, ak);
  int32_t size;
  int16_t r = bt_find(near, ak, 5, &size);
  if (r == -1) return db_fail(DBE_BTREE);
  if (r != 2) return 0;
  if (size <= 0 || size > kMaxBlock) return db_damaged(table, DBE_STALE_INDEX, next, "free entry's size");
  if (free_word_is(table, next, static_cast<int16_t>(size)) != 1) return -1;
  return static_cast<int16_t>(size);
}

int16_t free_absorb(DbTable* table, int32_t offset, int16_t merged, int32_t next, int16_t next_size) {
  BtTree* near = table->catalog_tree != nullptr ? table->catalog_tree : table->free_tree;
  return resize_via(table, near, next_size, next, merged, offset, -merged) != 0 ? 1 : -1;
}

int16_t free_largest(DbTable* table) {
  if (table->free_tree == nullptr || known_without_free(table)) return 0;
  int32_t o;
  int16_t r = bt_last(table->free_tree, &o);
  if (r == -1) return db_fail(DBE_BTREE);
  unsigned char key[4];
  int16_t len;
  if (r != 1 || bt_entry(table->free_tree, key, 3, &len, &o) != 1 || len != 3 || key[0] != FREE_SIZE_PREFIX)
    return 0;
  return static_cast<int16_t>(get16_be(key + 1));
}
