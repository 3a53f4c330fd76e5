// SPDX-License-Identifier: MIT
// Records on the data file side: placing a new record in the largest free
// block when it fits or at the end of the file, and db_add, db_update,
// db_delete.
//
// Within each step the data file is written before the index file: a free
// block's length word before its entries, a record before its keys.
//
// Against power loss (a disk that keeps any of the writes since the last
// sync, each 512-byte sector whole or not at all): a new block within one
// sector is written whole in one write, with the length word of a split
// block's rest after it, any other has its fields synced before the length
// word that makes them a record; a moved record's new copy is synced before
// its old block is released; a live record is rewritten in place only
// within one sector, in one write. A free block is written into, a record
// rewritten in place, and a record deleted only once the data file's
// earlier writes are synced (a no-op after a flush). A cut therefore
// leaves every record old, new, or (a moved one) twice whole, never torn.
#include <cstring>
#include <vector>

#include "common/alloc.h"
#include "platform/file.h"
#include "recmgr/internal.h"
#include "wal/route.h"

namespace {

// The unit a disk writes whole or not at all.
constexpr int64_t kSector = 512;

// Gives the block at offset (size bytes; `before` its length word now, when
// known) back to free space. A table that cannot record free space has it
// marked free, so that it is never taken for a live record again.
// On failure: -1 (free_release's errors, or DBE_DATA_IO).
int16_t give_back(DbTable* table, int32_t offset, int16_t size, int32_t before = kWordUnknown) {
  if (table->free_tree != nullptr) return free_release(table, offset, size, before);
  return len_write(table->data_fd, offset, static_cast<int16_t>(-size), before);
}

// Writes a record of n bytes at o so that a power cut at any moment leaves
// either the free block that was there or the whole record. A block that
// lies in one sector goes out in one write, which the disk keeps whole or
// not at all, together with `follow`, the length word that the reservation
// wrote right after it (the rest of a split free block, 0 for none): until
// that word is on the disk the record's own word must not be, or the walk
// after the record would read what stood there before (a deleted record's
// word, brought back to life). A block whose follow word lies in the next
// sector, and any block across a sector boundary, has its fields written
// first, under a free block's length word (the one the free block at o
// has, or -n at the end of the file), and only once they (and the follow
// word) are on the disk the length word that makes them a record.
// Requires: o is a free block of at least n bytes whose entries free_find
// has taken, or the end of the file. On failure: -1 with DBE_DATA_IO, the
// block still free (its length word as it was, or the file cut back to o).
int16_t place_durably(DbTable* table, int32_t o, int16_t n, int16_t follow, const char* const* fields,
                      const int16_t* lengths, bool at_end) {
  std::vector<unsigned char> body(2);  // the length word, then the fields
  for (int16_t i = 0; i < table->field_count; ++i) body.insert(body.end(), fields[i], fields[i] + lengths[i]);
  // A follow word goes out with the record when no slack lies between them.
  const bool slack = body.size() != static_cast<size_t>(n) + 2;
  const int64_t last = static_cast<int64_t>(o) + n + 1 + (follow != 0 ? 2 : 0);
  const bool one_write = o / kSector == last / kSector && (follow == 0 || !slack);
  // The length word the block carries while its fields go out.
  const auto u = static_cast<uint16_t>(one_write ? n : -n);
  body[0] = static_cast<unsigned char>(u);
  body[1] = static_cast<unsigned char>(u >> 8);
  if (one_write && follow != 0) {  // written once already: now with the record's word, in one write
    const auto f = static_cast<uint16_t>(follow);
    body.insert(body.end(), {static_cast<unsigned char>(f), static_cast<unsigned char>(f >> 8)});
  }
  DataUndo undo;
  if (at_end) {
    undo.known = true;  // at the end of the file nothing is replaced: an undo cuts the file back
    undo.end = o;
    body.resize(static_cast<size_t>(n) + 2, 0);  // slack the caller asked for
  }
  const bool with_word = one_write || at_end;
  if (data_write(table->data_fd, with_word ? o : o + 2, body.data() + (with_word ? 0 : 2),
                 static_cast<int32_t>(body.size()) - (with_word ? 0 : 2), undo) != 1)
    return -1;
  if (one_write) return 1;
  if (wio_sync(table->data_fd) != 0) return db_fail(DBE_DATA_IO);
  return len_write(table->data_fd, o, n, at_end ? -n : kWordUnknown);
}

}  // namespace

namespace {

// Finds the place for a record of *n bytes, as free_find does, and keeps
// the block after it from starting one byte before a sector boundary: its
// length word would lie across two sectors, and a power cut could keep half
// of it. The record then takes a slack byte (counted in *n), and a free
// block after it starts one byte later. *follow is the length word this
// wrote right after the place (the rest of a split free block, or that
// block moved on by a byte), 0 when it wrote none. Returns the place, or 0
// with nothing taken.
int32_t rec_reserve(DbTable* table, int16_t fields_size, int16_t* n, bool* at_end, int16_t* word,
                    int16_t* follow) {
  *at_end = false;
  *word = 0;
  *follow = 0;
  // A free block is written into only once the length word that made it
  // free is on the disk: one freed by an earlier change since the last
  // flush could else come back as the record it was, with the bytes of
  // this one in it.
  bool on_largest = false;  // the free tree's cursor stands on the largest block's size entry
  if (wio_unsynced(table->data_fd)) {
    const int16_t largest = free_largest(table);
    if (largest < 0) return 0;
    if (largest >= *n && wio_sync(table->data_fd) != 0) return db_fail(DBE_DATA_IO), 0;
    on_largest = largest > 0;
  }
  int32_t o = free_find(table, n, at_end, word, on_largest);
  if (o == 0) return 0;
  if (!*at_end && -*word > *n) *follow = static_cast<int16_t>(*word + *n + 2);  // split: the rest's word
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
    *follow = static_cast<int16_t>(rest + 1);
  }
  return o;
}

}  // namespace

int16_t rec_place(DbTable* table, const char* const* fields, int32_t* address) {
  int16_t* lengths;
  int16_t n;
  if (field_lengths(table, fields, &lengths, &n) != 1) return -1;
  bool at_end;
  int16_t word, follow;
  int32_t o = rec_reserve(table, n, &n, &at_end, &word, &follow);
  int16_t r = -1;
  if (o != 0 && place_durably(table, o, n, follow, fields, lengths, at_end) == 1) {
    *address = o;
    r = 1;
  } else if (o != 0) {
    // The write failed and left the bytes as they were: a block taken from
    // free space goes back to it; one at the end was cut off again.
    const int16_t error = db_errno;
    int32_t end = wio_end(table->data_fd);
    if (end > o) give_back(table, o, n);
    db_errno = error;
  }
  mem_free(lengths);
  return r;
}

namespace {

int16_t add_record(DbTable* table, DbIndex* index, const char* const* fields) {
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
  int16_t word;    // the length word standing at a reused block's place
  int16_t follow;  // the one written right after it
  int32_t o = rec_reserve(table, n, &n, &at_end, &word, &follow);
  if (o == 0) {
    mem_free(lengths);
    table->write_failed = true;  // the free-space entries may be half changed
    return -1;
  }
  int16_t r = index_insert_all(table, fields, o);
  if (r == 1 && index != nullptr) r = index_position_after_add(index, fields, o);
  if (r == 1) r = place_durably(table, o, n, follow, fields, lengths, at_end);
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
    int32_t now = wio_end(table->data_fd);
    if (now > o) wio_truncate(table->data_fd, o);
  }
  free_unfind(table, o, n, at_end, word);
  table->write_failed = true;
  db_errno = error;
  return -1;
}

}  // namespace

int16_t db_add(DbTable* table, DbIndex* index, const char* const* fields) {
  const int16_t r = add_record(table, index, fields);
  return r == -1 && table_valid(table) ? group_after_failure(table->log) : r;
}

namespace {

// What the data file side of db_update did.
struct Rewrite {
  int16_t result = -1;        // 1: the indexes are to follow the record at `address`
  int32_t address = 0;        // where the record is now
  int16_t released = 1;       // a moved record's old block given back: 1, or -1 ...
  int16_t release_error = 0;  // ... with this error, reported once the indexes follow
  bool given_up = false;      // the new copy went back to free space: the update fails whole
};

// The moving half of db_update: the new copy is placed and synced, then the
// old block at a (l bytes) is given back. Requires: the old record loaded.
// On failure: result -1 when nothing was placed; given_up when the old
// copy's word could not be changed and the new copy was given back.
Rewrite update_moving(DbTable* table, const char* const* fields, int32_t a, int16_t l) {
  Rewrite w;
  w.address = a;
  w.result = rec_place(table, fields, &w.address);
  if (w.result != 1) return w;
  if (wio_sync(table->data_fd) != 0) {
    w.released = db_fail(DBE_DATA_IO);  // the new copy is given up below
  } else {
    w.released = give_back(table, a, l, l);
  }
  // The old copy's length word could not be written, so it still stands:
  // the new copy is given up and the update fails as a whole. When that
  // fails too, or the release failed in the index file, the indexes
  // follow the new copy, and the failure is still reported.
  if (w.released != 1 && (db_errno == DBE_DATA_IO || db_errno == DBE_STALE_INDEX)) {
    const int16_t error = db_errno;
    int16_t placed = 0;  // the new copy's block, slack included
    int16_t undone = len_read(table->data_fd, w.address, &placed) == 1 && placed > 0
                         ? give_back(table, w.address, placed, placed)
                         : -1;
    if (undone == 1) {
      w.given_up = true;
      w.release_error = error;
      return w;
    }
  }
  if (w.released != 1) w.release_error = db_errno;
  return w;
}

// The in-place half of db_update: the record of n bytes (lengths) goes
// over the old one of l bytes at a, whose bytes `old` holds, with a
// shorter record's tail given back, merged with a free block right after
// the old one. The record and the tail's length word go out in one write
// within one sector, so the data file never holds bytes that no length
// word describes, and no later write changes that sector. Requires: the
// old block lies in one sector and n <= l. On failure: result -1
// (DBE_DATA_IO from the write; the free-space errors of the tail, with the
// data file unchanged when the free block after could not be checked).
Rewrite update_in_place(DbTable* table, const char* const* fields, const int16_t* lengths, int16_t n,
                        int32_t a, const OldRecord& old) {
  Rewrite w;
  w.address = a;
  const int16_t l = old.length;
  if (n + 2 >= l) n = l;
  const int16_t tail = n == l ? 0 : static_cast<int16_t>(l - n - 2);
  const int32_t after = a + l + 2;  // the block after the old one
  int16_t next = tail > 0 ? free_block_at(table, after) : 0;
  if (next < 0) return w;
  if (tail + next + 2 > kMaxBlock) next = 0;  // too big as one block: the tail stays apart
  const auto word = static_cast<int16_t>(next > 0 ? tail + next + 2 : tail);
  // What the place holds now: the old record, just read.
  std::vector<unsigned char> was(static_cast<size_t>(l) + 2);
  was[0] = static_cast<unsigned char>(static_cast<uint16_t>(l));
  was[1] = static_cast<unsigned char>(static_cast<uint16_t>(l) >> 8);
  std::memcpy(was.data() + 2, old.buffer, static_cast<size_t>(l));
  DataUndo undo;
  undo.known = true;
  undo.bytes = was.data();
  undo.size = static_cast<int32_t>(was.size());
  // The sector is written over only once what earlier changes since the
  // last flush wrote is on the disk: the record's own word and the one
  // after it may be among that.
  if (wio_unsynced(table->data_fd) && wio_sync(table->data_fd) != 0) {
    w.result = db_fail(DBE_DATA_IO);
    return w;
  }
  w.result = rec_write(table->data_fd, a, n, table->field_count, fields, lengths, word, undo);
  if (w.result != 1 || tail == 0) return w;
  const int32_t t = a + n + 2;
  if (next > 0) {
    w.result = free_absorb(table, t, word, after, next);
  } else if (table->free_tree != nullptr) {
    w.result = free_record(table, t, tail, -tail);
  }
  return w;
}

}  // namespace

namespace {

int16_t update_record(DbTable* table, DbIndex* index, const char* const* fields) {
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
  // A live record is rewritten in place only when its whole block lies in
  // one 512-byte sector, which the disk writes whole or not at all. Any
  // other record moves: its new copy is on the disk before the old one is
  // released, so a power cut or a kill leaves the old copy, or the new,
  // or both whole, never neither.
  const bool one_sector = a / kSector == (static_cast<int64_t>(a) + l + 1) / kSector;
  const Rewrite w = l < n || !one_sector ? update_moving(table, fields, a, l)
                                         : update_in_place(table, fields, lengths, n, a, *old);
  mem_free(lengths);
  if (w.given_up) {
    rec_unload();
    return db_fail(w.release_error);
  }
  r = w.result;
  if (r == 1) r = index_replace_all(table, old->fields, a, fields, w.address);
  if (r == 1 && w.released != 1) r = db_fail(w.release_error);
  if (r == -1) table->write_failed = true;
  rec_unload();
  return r;
}

}  // namespace

int16_t db_update(DbTable* table, DbIndex* index, const char* const* fields) {
  const int16_t r = update_record(table, index, fields);
  return r == -1 && table_valid(table) ? group_after_failure(table->log) : r;
}

namespace {

int16_t delete_record(DbTable* table, DbIndex* index) {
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
  // A merge writes the word of the free block before: one made by an
  // earlier change since the last flush (the tail of a record made shorter)
  // may stand on the disk as part of a record still.
  r = wio_unsynced(table->data_fd) && wio_sync(table->data_fd) != 0 ? db_fail(DBE_DATA_IO) : 1;
  if (r == 1) r = free_release(table, a, old->length, old->length);
  if (r == 1) r = index_delete_all(table, old->fields, a);
  if (r == -1) table->write_failed = true;
  rec_unload();
  return r;
}

}  // namespace

int16_t db_delete(DbTable* table, DbIndex* index) {
  const int16_t r = delete_record(table, index);
  return r == -1 && table_valid(table) ? group_after_failure(table->log) : r;
}
