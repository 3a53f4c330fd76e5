// Free space and record placement: free blocks recorded by a size entry and
// an address entry each, a new record in the largest free block when it
// fits or at the end of the file, released blocks merged with their free
// neighbours; and db_add, db_update, db_delete on the data file side.
//
// Within each step the data file is written before the index file: a free
// block's length word before its entries, a record before its keys.
//
// Against power loss (a disk that keeps any of the writes since the last
// sync, each 512-byte sector whole or not at all): a record's fields are
// synced before the length word that makes them a record; a moved
// record's new copy is synced before its old block is released; a live
// record is rewritten in place only within one sector. A cut therefore
// leaves every record old, new, or (a moved one) twice whole, never torn.
#include <cstring>
#include <vector>

#include "btree/btree.h"
#include "common/alloc.h"
#include "platform/file.h"
#include "recmgr/internal.h"

namespace {

// The unit a disk writes whole or not at all.
constexpr int64_t kSector = 512;

// The free block whose address entry is under the cursor: true and its
// offset and size, or false when the entry is none or not an address entry.
bool address_entry_here(BtTree* tree, int32_t* offset, int16_t* size) {
  unsigned char key[6];
  int16_t len;
  int32_t addr;
  if (bt_keylen(tree, &len) != 1 || len != 5 || bt_key(tree, key, 5) != 1 || key[0] != FREE_ADDR_PREFIX)
    return false;
  if (bt_address(tree, &addr) != 1) return false;
  *offset =
      static_cast<int32_t>((static_cast<uint32_t>(key[1]) << 24) | (static_cast<uint32_t>(key[2]) << 16) |
                           (static_cast<uint32_t>(key[3]) << 8) | key[4]);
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

// Frees the old block of a table that cannot record free space: the block
// is marked free so that it is never taken for a live record again.
int16_t mark_free_unrecorded(DbTable* table, int32_t offset, int16_t size, int32_t before = kWordUnknown) {
  return len_write(table->data_fd, offset, static_cast<int16_t>(-size), before);
}

// Whether the length word at offset says a free block of that size: 1; -1
// with error 7 when it cannot be read; -1 with error 15 when it says
// otherwise, for then the index is stale or damaged and no change may
// follow.
int16_t free_word_is(DbTable* table, int32_t offset, int16_t size) {
  int16_t word;
  if (len_read(table->data_fd, offset, &word) != 1) return -1;
  return word == -size ? 1 : db_damaged(table, DBE_STALE_INDEX, offset, "free block's length word");
}

}  // namespace

int32_t free_forget(BtTree* free_tree, int16_t size, int32_t offset) {
  unsigned char sk[3], ak[5];
  size_key(size, sk);
  addr_key(offset, ak);
  if (bt_delete(free_tree, sk, 3, offset) != 1) return db_fail(DBE_BTREE), 0;
  if (bt_delete(free_tree, ak, 5, size) != 1) return db_fail(DBE_BTREE), 0;
  return offset;
}

void free_space_forget(const DbTable* table) {
  set_without_free(table, false);
}

int32_t free_resize(DbTable* table, int16_t old_size, int32_t old_offset, int16_t new_size,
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
  if (bt_replace(table->free_tree, oak, 5, old_size, nak, 5, new_size, 1) != 1) return db_fail(DBE_BTREE), 0;
  return new_offset;
}

int16_t free_record(DbTable* table, int32_t offset, int16_t size, int32_t before) {
  set_without_free(table, false);
  if (len_write(table->data_fd, offset, static_cast<int16_t>(-size), before) != 1) return -1;
  unsigned char sk[3], ak[5];
  size_key(size, sk);
  addr_key(offset, ak);
  if (bt_insert(table->free_tree, sk, 3, offset, 1) != 1) return db_fail(DBE_BTREE);
  if (bt_insert(table->free_tree, ak, 5, size, 0) != 1) return db_fail(DBE_BTREE);
  return 1;
}

int16_t free_merge(DbTable* table, int32_t pa, int16_t ps, int32_t a, int16_t s, int32_t na, int16_t ns,
                   int32_t before) {
  const bool prev_adjacent = ps > 0 && static_cast<int64_t>(pa) + ps + 2 == a;
  const bool next_adjacent = ns > 0 && static_cast<int64_t>(a) + s + 2 == na;
  if (prev_adjacent && next_adjacent) {
    int32_t m = ps + s + ns + 4;
    if (m > kMaxBlock) {
      // Too big as one block: take the larger merge of the two that fit.
      if (ps + s + 2 <= kMaxBlock)
        return free_resize(table, ps, pa, static_cast<int16_t>(ps + s + 2), pa) != 0 ? 1 : -1;
      if (s + ns + 2 <= kMaxBlock)
        return free_resize(table, ns, na, static_cast<int16_t>(s + ns + 2), a, before) != 0 ? 1 : -1;
      return 0;
    }
    if (free_resize(table, ps, pa, static_cast<int16_t>(m), pa) == 0) return -1;
    return free_forget(table->free_tree, ns, na) != 0 ? 1 : -1;
  }
  if (prev_adjacent) {
    int32_t m = ps + s + 2;
    if (m > kMaxBlock) return 0;
    return free_resize(table, ps, pa, static_cast<int16_t>(m), pa) != 0 ? 1 : -1;
  }
  if (next_adjacent) {
    int32_t m = s + ns + 2;
    if (m > kMaxBlock) return 0;
    return free_resize(table, ns, na, static_cast<int16_t>(m), a, before) != 0 ? 1 : -1;
  }
  return 0;
}

int16_t free_release(DbTable* table, int32_t offset, int16_t size, int32_t before) {
  if (table->free_tree == nullptr) return db_fail(DBE_BTREE);
  unsigned char ak[5];
  addr_key(offset, ak);
  int32_t addr;
  int16_t r = bt_find(table->free_tree, ak, 5, &addr);
  if (r == -1) return db_fail(DBE_BTREE);
  int32_t na = 0, pa = 0;
  int16_t ns = 0, ps = 0;
  if ((r == 2 || r == 3) && !address_entry_here(table->free_tree, &na, &ns)) na = ns = 0;
  if (bt_prev(table->free_tree, &addr) == -1) return db_fail(DBE_BTREE);
  if (!address_entry_here(table->free_tree, &pa, &ps)) pa = ps = 0;
  // Neighbours in the header are damage: merging would write over it.
  if ((ps > 0 && pa < table->first_record) || (ns > 0 && na < table->first_record))
    return db_damaged(table, DBE_DATA_IO, ps > 0 && pa < table->first_record ? pa : na, "free neighbour");
  // A neighbour is merged only when its own length word says it is that
  // free block: else the merged block would cover a record.
  if (ps > 0 && static_cast<int64_t>(pa) + ps + 2 == offset && free_word_is(table, pa, ps) != 1) return -1;
  if (ns > 0 && static_cast<int64_t>(offset) + size + 2 == na && free_word_is(table, na, ns) != 1) return -1;
  int16_t m = free_merge(table, pa, ps, offset, size, na, ns, before);
  if (m == -1) return -1;
  if (m == 1) return 1;
  return free_record(table, offset, size, before);
}

int32_t free_find(DbTable* table, int16_t* n, bool* at_end, int16_t* word) {
  if (at_end != nullptr) *at_end = false;
  if (table->free_tree != nullptr && !known_without_free(table)) {
    int32_t o;
    int16_t r = bt_last(table->free_tree, &o);
    if (r == -1) return db_fail(DBE_BTREE), 0;
    // The last entry of the tree is the largest free block's size entry,
    // when there is any free block.
    unsigned char first = 0;
    if (r == BT_AFTER_LAST || r == BT_BEFORE_FIRST ||
        (r == 1 && bt_key(table->free_tree, &first, 1) == 1 && first != FREE_SIZE_PREFIX))
      set_without_free(table, true);
    unsigned char key[4];
    int16_t len;
    if (r == 1 && bt_keylen(table->free_tree, &len) == 1 && len == 3 &&
        bt_key(table->free_tree, key, 3) == 1 && key[0] == FREE_SIZE_PREFIX) {
      auto s = static_cast<int16_t>((key[1] << 8) | key[2]);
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
  int32_t end = pf_seek(table->data_fd, 0, PF_SEEK_END);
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

namespace {

// Writes a record of n bytes at o so that a power cut at any moment leaves
// either the free block that was there or the whole record: its fields go
// out first, under a free block's length word (the one the free block at o
// has, or -n at the end of the file), and only once they are on the disk
// does the length word that makes them a record. Requires: o is a free
// block of at least n bytes whose entries free_find has taken, or the end
// of the file. On failure: -1 with error 7, the block still free (its
// length word as it was, or the file cut back to o).
int16_t place_durably(DbTable* table, int32_t o, int16_t n, const char* const* fields, const int16_t* lengths,
                      bool at_end) {
  std::vector<unsigned char> body;
  for (int16_t i = 0; i < table->field_count; ++i) body.insert(body.end(), fields[i], fields[i] + lengths[i]);
  int16_t r;
  if (at_end) {
    DataUndo undo;  // at the end of the file nothing is replaced: an undo cuts the file back
    undo.known = true;
    undo.end = o;
    const auto u = static_cast<uint16_t>(-n);
    body.insert(body.begin(), {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8)});
    body.resize(static_cast<size_t>(n) + 2, 0);  // slack the caller asked for
    r = data_write(table->data_fd, o, body.data(), static_cast<int32_t>(body.size()), undo);
  } else {
    r = data_write(table->data_fd, o + 2, body.data(), static_cast<int32_t>(body.size()));
  }
  if (r != 1) return -1;
  if (pf_sync(table->data_fd) != 0) return db_fail(DBE_DATA_IO);
  return len_write(table->data_fd, o, n, at_end ? -n : kWordUnknown);
}

}  // namespace

namespace {

// Finds the place for a record of *n bytes, as free_find does, and keeps
// the block after it from starting one byte before a sector boundary: its
// length word would lie across two sectors, and a power cut could keep half
// of it. The record then takes a slack byte (counted in *n), and a free
// block after it starts one byte later. Returns the place, or 0 with
// nothing taken.
int32_t rec_reserve(DbTable* table, int16_t fields_size, int16_t* n, bool* at_end, int16_t* word) {
  *at_end = false;
  *word = 0;
  int32_t o = free_find(table, n, at_end, word);
  if (o == 0) return 0;
  if ((static_cast<int64_t>(o) + *n + 2) % kSector != kSector - 1 || *n - fields_size >= 2 || *n >= kMaxBlock)
    return o;
  const int32_t next = o + *n + 2;
  int16_t rest = 0;
  if (*at_end) {
    ++*n;
  } else if (len_read(table->data_fd, next, &rest) == 1 && rest <= -2 && table->free_tree != nullptr) {
    if (free_resize(table, static_cast<int16_t>(-rest), next, static_cast<int16_t>(-rest - 1), next + 1) ==
        0) {
      const int16_t error = db_errno;
      free_unfind(table, o, *n, *at_end, *word);
      db_errno = error;
      return 0;
    }
    ++*n;
  }
  return o;
}

}  // namespace

int16_t rec_place(DbTable* table, const char* const* fields, int32_t* address) {
  int16_t* lengths;
  int16_t n;
  if (field_lengths(table, fields, &lengths, &n) != 1) return -1;
  bool at_end;
  int16_t word;
  int32_t o = rec_reserve(table, n, &n, &at_end, &word);
  int16_t r = -1;
  if (o != 0 && place_durably(table, o, n, fields, lengths, at_end) == 1) {
    *address = o;
    r = 1;
  } else if (o != 0) {
    // The write failed and left the bytes as they were: a block taken from
    // free space goes back to it; one at the end was cut off again.
    const int16_t error = db_errno;
    int32_t end = pf_seek(table->data_fd, 0, PF_SEEK_END);
    if (end > o) table->free_tree != nullptr ? free_release(table, o, n) : mark_free_unrecorded(table, o, n);
    db_errno = error;
  }
  mem_free(lengths);
  return r;
}

int16_t db_add(DbTable* table, DbIndex* index, const char* const* fields) {
  db_errno = 0;
  if (!table_valid(table)) return db_fail(DBE_BAD_TABLE);
  if (fields == nullptr) return db_fail(DBE_NO_RECORD);
  if (index != nullptr && !index_valid(table, index)) return db_fail(DBE_BAD_INDEX);
  if (table_begin_write(table) != 1) return -1;
  // A record whose keys could not all be made is not written at all: it
  // would stand in the data file outside some index, and a rebuild would
  // bring it back.
  if (index_keys_fit(table, fields) != 1) return -1;
  int16_t* lengths;
  int16_t n;
  if (field_lengths(table, fields, &lengths, &n) != 1) return -1;
  // The place first, then the keys, then the record: until its length word
  // is written the data file holds nothing a rebuild would take for a
  // record, so an add that fails on the way leaves nothing to bring back.
  bool at_end;
  int16_t word;  // the length word standing at a reused block's place
  int32_t o = rec_reserve(table, n, &n, &at_end, &word);
  if (o == 0) {
    mem_free(lengths);
    table->write_failed = true;  // the free-space entries may be half changed
    return -1;
  }
  int16_t r = index_insert_all(table, fields, o);
  if (r == 1 && index != nullptr) r = index_position_after_add(index, fields, o);
  if (r == 1) r = place_durably(table, o, n, fields, lengths, at_end);
  mem_free(lengths);
  if (r == 1) return 1;
  // Undone: the keys come out and the place goes back to free space. The
  // tree may still have been left part changed by a failed insert, so the
  // close checks the table before it calls it clean.
  const int16_t error = db_errno;
  index_remove_keys(table, fields, o);
  if (at_end) {
    // A free block written at the end before the record's word failed is
    // cut off again, so that the file ends where it did.
    int32_t now = pf_seek(table->data_fd, 0, PF_SEEK_END);
    if (now > o) pf_truncate(table->data_fd, o);
  }
  free_unfind(table, o, n, at_end, word);
  table->write_failed = true;
  db_errno = error;
  return -1;
}

int16_t db_update(DbTable* table, DbIndex* index, const char* const* fields) {
  db_errno = 0;
  if (!table_valid(table)) return db_fail(DBE_BAD_TABLE);
  if (!index_valid(table, index)) return db_fail(DBE_BAD_INDEX);
  if (index->state != DB_ON_RECORD) return index->state;
  if (fields == nullptr) return db_fail(DBE_NO_RECORD);
  if (table_begin_write(table) != 1) return -1;
  if (index_keys_fit(table, fields) != 1) return -1;
  int32_t a;
  int16_t r = current_address(index, &a);
  if (r != 1) return r;
  OldRecord* old = rec_load(table->data_fd, a, table->field_count);
  if (old == nullptr) return -1;
  int16_t* lengths;
  int16_t n;
  if (field_lengths(table, fields, &lengths, &n) != 1) {
    rec_unload();
    return -1;
  }
  const int16_t l = old->length;
  int32_t a2 = a;
  int16_t released = 1;
  // A live record is rewritten in place only when its whole block lies in
  // one 512-byte sector, which the disk writes whole or not at all. Any
  // other record moves: its new copy is on the disk before the old one is
  // released, so a power cut or a kill leaves the old copy, or the new,
  // or both whole, never neither.
  const bool one_sector = a / kSector == (static_cast<int64_t>(a) + l + 1) / kSector;
  bool synced = true;
  if (l < n || !one_sector) {
    r = rec_place(table, fields, &a2);
    if (r == 1) {
      if (pf_sync(table->data_fd) != 0) {
        released = db_fail(DBE_DATA_IO);  // the new copy is given up below
      } else {
        released =
            table->free_tree != nullptr ? free_release(table, a, l, l) : mark_free_unrecorded(table, a, l, l);
      }
      // The old copy's length word could not be written, so it still stands:
      // the new copy is given up and the update fails as a whole. When that
      // fails too, or the release failed in the index file, the indexes
      // follow the new copy, and the failure is still reported.
      if (released != 1 && (db_errno == DBE_DATA_IO || db_errno == DBE_STALE_INDEX)) {
        const int16_t error = db_errno;
        int16_t placed = 0;  // the new copy's block, slack included
        int16_t undone = len_read(table->data_fd, a2, &placed) == 1 && placed > 0
                             ? (table->free_tree != nullptr ? free_release(table, a2, placed, placed)
                                                            : mark_free_unrecorded(table, a2, placed, placed))
                             : -1;
        if (undone == 1) {
          mem_free(lengths);
          rec_unload();
          return db_fail(error);
        }
      }
    }
  } else {
    if (n + 2 >= l) n = l;
    // A shorter record and the free block after it go out together: the
    // data file never holds bytes that no length word describes.
    int16_t tail = n == l ? 0 : static_cast<int16_t>(l - n - 2);
    // What the place holds now: the old record, just read.
    std::vector<unsigned char> was(static_cast<size_t>(l) + 2);
    was[0] = static_cast<unsigned char>(static_cast<uint16_t>(l));
    was[1] = static_cast<unsigned char>(static_cast<uint16_t>(l) >> 8);
    std::memcpy(was.data() + 2, old->buffer, static_cast<size_t>(l));
    DataUndo undo;
    undo.known = true;
    undo.bytes = was.data();
    undo.size = static_cast<int32_t>(was.size());
    r = rec_write(table->data_fd, a, n, table->field_count, fields, lengths, tail, undo);
    if (r == 1 && n != l) {  // the tail's length word went out with the record
      // On the disk before a merge writes over the tail's length word.
      synced = pf_sync(table->data_fd) == 0;
      r = table->free_tree != nullptr ? free_release(table, a + n + 2, tail, -tail)
                                      : mark_free_unrecorded(table, a + n + 2, tail, -tail);
    }
  }
  mem_free(lengths);
  int16_t release_error = released == 1 ? 0 : db_errno;
  if (r == 1) r = index_replace_all(table, old->fields, a, fields, a2);
  if (r == 1 && released != 1) r = db_fail(release_error);
  if (r == -1) table->write_failed = true;
  if (r == 1 && !synced) r = db_fail(DBE_DATA_IO);
  rec_unload();
  return r;
}

int16_t db_delete(DbTable* table, DbIndex* index) {
  db_errno = 0;
  if (!table_valid(table)) return db_fail(DBE_BAD_TABLE);
  if (!index_valid(table, index)) return db_fail(DBE_BAD_INDEX);
  if (index->state != DB_ON_RECORD) return db_fail(DBE_NO_RECORD);
  if (table_begin_write(table) != 1) return -1;
  int32_t a;
  int16_t r = current_address(index, &a);
  if (r != 1) return r;
  OldRecord* old = rec_load(table->data_fd, a, table->field_count);
  if (old == nullptr) return -1;
  r = free_release(table, a, old->length, old->length);
  if (r == 1) r = index_delete_all(table, old->fields, a);
  if (r == -1) table->write_failed = true;
  rec_unload();
  return r;
}
