// SPDX-License-Identifier: MIT
// The data file: its header, blocks and records, the walk in physical
// order, and db_reclen / db_read. No cache: every length word and record is
// read when it is needed.
#include <cstring>
#include <string_view>
#include <vector>

#include "btree/btree.h"
#include "common/alloc.h"
#include "common/bytes.h"
#include "platform/file.h"
#include "recmgr/internal.h"
#include "wal/route.h"

OldRecord g_old_record = {nullptr, 0, nullptr};

int16_t data_write(int16_t fd, int32_t offset, const void* bytes, int32_t size, const DataUndo& undo) {
  if (offset < 0 || size < 0 || offset > INT32_MAX - size) return db_fail(DBE_DATA_IO);
  // The bytes about to be replaced, so that a write cut short can be undone
  // instead of leaving a block that is part old and part new.
  unsigned char small[512];
  std::vector<unsigned char> large;
  const unsigned char* old = undo.bytes;
  int32_t had = undo.size;
  if (!undo.known) {
    unsigned char* into = small;
    if (size > static_cast<int32_t>(sizeof small)) {
      large.resize(static_cast<size_t>(size));
      into = large.data();
    }
    had = wio_read_at(fd, offset, into, size);
    if (had < 0) return db_fail(DBE_DATA_IO);
    old = into;
  }
  int32_t done = wio_write_at(fd, offset, bytes, size);
  if (done == size) return 1;
  if (done > 0) {
    if (had > 0) wio_write_at(fd, offset, old, done < had ? done : had);
    if (had < done) wio_truncate(fd, undo.known && undo.end >= 0 ? undo.end : offset + had);
  }
  return db_fail(DBE_DATA_IO);
}

int16_t len_write(int16_t fd, int32_t offset, int16_t length, int32_t before) {
  if (before == length) return 1;  // already there
  unsigned char b[kWordSize];
  put16(b, length);
  if (before == kWordUnknown) return data_write(fd, offset, b, kWordSize);
  unsigned char was[kWordSize];
  put16(was, static_cast<int16_t>(before));
  DataUndo undo;
  undo.known = true;
  undo.bytes = was;
  undo.size = kWordSize;
  return data_write(fd, offset, b, kWordSize, undo);
}

int16_t data_read(int16_t fd, int32_t offset, int16_t n, char* buffer) {
  if (offset < 0 || offset > INT32_MAX - 2 || n < 0) return db_fail(DBE_DATA_IO);
  if (wio_read_at(fd, offset + 2, buffer, n) != n) return db_fail(DBE_DATA_IO);
  return n;
}

int16_t rec_write(int16_t fd, int32_t offset, int16_t length, int16_t count, const char* const* fields,
                  const int16_t* lengths, int16_t free_after, const DataUndo& undo) {
  // The length word and the fields go out in one write, so that a program
  // killed half way never leaves a record that is part old and part new.
  std::vector<unsigned char> block(kWordSize);
  put16(block.data(), length);
  for (int32_t i = 0; i < count; ++i) block.insert(block.end(), fields[i], fields[i] + lengths[i]);
  if (free_after > 0) {  // the rest of the old block, described at once
    const size_t at = block.size();
    block.resize(at + kWordSize);
    put16(block.data() + at, static_cast<int16_t>(-free_after));
  }
  return data_write(fd, offset, block.data(), static_cast<int32_t>(block.size()), undo);
}

void fields_split(char* buffer, int32_t n, char** pointers, int16_t count) {
  int32_t i = 0;  // up to count inclusive: an int16_t would wrap at 32767
  char* p = buffer;
  while (i < count && n > 0) {
    pointers[i++] = p;
    size_t len = std::strlen(p);  // buffer[n] is a NUL, so this stops in time
    size_t step = len + 1;
    if (static_cast<int32_t>(step) > n) step = static_cast<size_t>(n);
    p += step;
    n -= static_cast<int32_t>(step);
  }
  for (; i <= count; ++i) pointers[i] = nullptr;
}

namespace {

// A block's length word and the bytes after it, as far as a record of the
// usual size goes: one read instead of two.
struct Head {
  unsigned char bytes[512];
  int16_t length() const { return get16(bytes); }
};

int32_t head_read(int16_t fd, int32_t offset, Head* head) {
  return offset < 0 ? -1 : wio_read_at(fd, offset, head->bytes, sizeof head->bytes);
}

}  // namespace

OldRecord* rec_load(int16_t fd, int32_t offset, int16_t count) {
  rec_unload();
  Head head;
  int32_t got = head_read(fd, offset, &head);
  if (got < 2) {
    db_errno = DBE_DATA_IO;
    return nullptr;
  }
  const int16_t length = head.length();
  if (length <= 0) {  // not a record: a free block or damage
    db_damaged(nullptr, DBE_DATA_IO, offset, "no record at the address");
    return nullptr;
  }
  auto* buffer = static_cast<char*>(mem_alloc(static_cast<size_t>(length) + 1));
  auto* fields = static_cast<char**>(mem_alloc(sizeof(char*) * (static_cast<size_t>(count) + 1)));
  if (buffer == nullptr || fields == nullptr) {
    mem_free(buffer);
    mem_free(fields);
    db_errno = DBE_NO_MEMORY;
    return nullptr;
  }
  if (got >= length + 2) {
    std::memcpy(buffer, head.bytes + 2, static_cast<size_t>(length));
  } else if (data_read(fd, offset, length, buffer) != length) {
    mem_free(buffer);
    mem_free(fields);
    return nullptr;
  }
  buffer[length] = '\0';
  fields_split(buffer, length, fields, count);
  g_old_record = {buffer, length, fields};
  return &g_old_record;
}

void rec_unload() {
  mem_free(g_old_record.buffer);
  mem_free(g_old_record.fields);
  g_old_record = {nullptr, 0, nullptr};
}

int16_t field_lengths(const DbTable* table, const char* const* fields, int16_t** lengths, int16_t* total) {
  // A header without fields is damage: no record could ever be told from it.
  if (table->field_count <= 0) return db_damaged(nullptr, DBE_DATA_IO, 0, "header without fields");
  auto* out =
      static_cast<int16_t*>(mem_alloc(sizeof(int16_t) * (static_cast<size_t>(table->field_count) + 1)));
  if (out == nullptr) return db_fail(DBE_NO_MEMORY);
  int32_t sum = 0;
  for (int32_t i = 0; i < table->field_count; ++i) {
    size_t len = fields[i] != nullptr ? std::strlen(fields[i]) + 1 : 1;
    if (fields[i] == nullptr || len > static_cast<size_t>(kMaxBlock) ||
        sum + static_cast<int32_t>(len) > kMaxBlock) {
      mem_free(out);
      return db_fail(fields[i] == nullptr ? DBE_NO_RECORD : DBE_RECORD_TOO_LONG);
    }
    out[i] = static_cast<int16_t>(len);
    sum += static_cast<int32_t>(len);
  }
  *lengths = out;
  *total = static_cast<int16_t>(sum);
  return 1;
}

int16_t data_open(DbTable* table) {
  // A table of an open log is read and written on the log's handle, which
  // holds the lock already (a second open and lock would conflict with it).
  WalFile* routed = wal_routed_path(table->data_name);
  int fd = routed != nullptr ? wal_file_handle(routed) : pf_open(table->data_name);
  if (fd < 0 || fd > INT16_MAX) {
    if (fd >= 0) wio_close(fd);
    return db_fail(DBE_DATA_OPEN);
  }
  table->data_fd = static_cast<int16_t>(fd);
  // One writer at a time: two programs caching one table's pages would
  // destroy its index.
  if (routed == nullptr && pf_lock(fd, true) != 0) return db_fail(DBE_LOCKED);
  unsigned char head[kHeaderFixed];
  if (wio_read_at(fd, 0, head, kHeaderFixed) != kHeaderFixed) return db_fail(DBE_DATA_IO);
  const FmtHeader header = fmt_header_decode(head);
  const int16_t n = header.name_size, f = header.field_count;
  // A header whose sizes cannot be right is damage, not a table.
  int32_t end = wio_end(fd);
  if (end < 0) return db_fail(DBE_DATA_IO);
  if (!fmt_header_fits(header, end)) return db_damaged(nullptr, DBE_DATA_IO, 0, "header sizes");
  table->field_count = f;
  table->field_names = static_cast<char**>(mem_alloc(sizeof(char*) * (static_cast<size_t>(f) + 1)));
  table->name_block = static_cast<char*>(mem_alloc(static_cast<size_t>(n) + 1));
  if (table->field_names == nullptr || table->name_block == nullptr) return db_fail(DBE_NO_MEMORY);
  if (wio_read_at(fd, kHeaderFixed, table->name_block, n) != n) return db_fail(DBE_DATA_IO);
  table->name_block[n] = '\0';  // a block without its last NUL still ends
  table->first_record = n + kHeaderFixed;
  // A header whose count differs from the names it holds cannot say what a
  // record is: its records are read, but it takes no change, for a caller
  // passes one value for each field it knows of and the count would read
  // past them.
  int32_t names = 0;
  for (int32_t i = 0; i < n; ++i) names += table->name_block[i] == '\0' ? 1 : 0;
  if (f < 1 || names != f || table->name_block[n - 1] != '\0') table->write_state = kWriteBadShape;
  // Field names past the end of the block are empty strings (its final
  // NUL), never reads beyond it.
  const std::string_view block(table->name_block, static_cast<size_t>(n));
  const std::vector<std::string_view> names_read = fmt_header_names(block, f);
  for (int32_t i = 0; i < f; ++i)
    table->field_names[i] = table->name_block + (names_read[i].data() - block.data());
  table->field_names[f] = nullptr;
  return 1;
}

int16_t physical_first(DbTable* table, DbIndex* index) {
  const FmtFile file = FmtFile::by_handle(table->data_fd);
  int32_t pos = table->first_record;
  for (;;) {
    const FmtBlock b = fmt_block_at(file, pos);
    if (b.damage == FmtDamage::kNone && !b.free) {
      index->position = pos;
      index->state = DB_ON_RECORD;
      return 1;
    }
    if (b.damage != FmtDamage::kNone || b.after() < 0) {
      index->state = DB_AFTER_LAST;
      index->position = 0;
      return DB_AFTER_LAST;
    }
    pos = b.after();
  }
}

int16_t physical_next(DbTable* table, DbIndex* index) {
  const FmtFile file = FmtFile::by_handle(table->data_fd);
  FmtBlock b = fmt_block_at(file, index->position);
  if (b.damage == FmtDamage::kUnreadable) return -1;
  for (;;) {
    if (b.after() < 0) {
      index->state = DB_AFTER_LAST;
      return DB_AFTER_LAST;
    }
    index->position = b.after();
    b = fmt_block_at(file, index->position);
    if (b.damage == FmtDamage::kUnreadable) {
      index->state = DB_AFTER_LAST;
      return DB_AFTER_LAST;
    }
    if (!b.free) {  // a length word 0 too: the caller reads it as an empty record
      index->state = DB_ON_RECORD;
      return 1;
    }
  }
}

int16_t current_address(DbIndex* index, int32_t* address) {
  if (index->tree == nullptr) {
    *address = index->position;
    return 1;
  }
  int16_t r = bt_address(index->tree, address);
  if (r == BT_BEFORE_FIRST || r == BT_AFTER_LAST) {
    index->state = r;
    return r;
  }
  if (r == -1) return db_fail(DBE_BTREE);
  // A key that leads into the header is damage: writing there would destroy
  // the data file's own description.
  if (r == 1 && *address < index->table->first_record)
    return db_damaged(index->table, DBE_DATA_IO, *address, "a key leads into the header");
  return r;
}

namespace {

// The checks that db_reclen and db_read share: 1 and the current record's
// address, or what to return (the cursor state, or -1 with the error set).
int16_t current_record(DbTable* table, DbIndex* index, int32_t* address) {
  if (!table_valid(table)) return db_fail(DBE_BAD_TABLE);
  if (!index_valid(table, index)) return db_fail(DBE_BAD_INDEX);
  if (index->state != DB_ON_RECORD) return index->state;
  int16_t r = current_address(index, address);
  if (r != 1) return r;
  index->state = DB_ON_RECORD;
  return 1;
}

}  // namespace

int16_t db_reclen(DbTable* table, DbIndex* index, int16_t* length) {
  *length = 0;
  db_errno = 0;
  int32_t address;
  int16_t r = current_record(table, index, &address);
  if (r != 1) return r;
  if (len_read(table->data_fd, address, length) != 1) return -1;
  return 1;
}

int16_t db_read(DbTable* table, DbIndex* index, char** fields, char* buffer, int16_t size) {
  db_errno = 0;
  int32_t address;
  int16_t r = current_record(table, index, &address);
  if (r != 1) return r;
  if (index->tree == nullptr && address == 0) return db_fail(DBE_NO_RECORD);
  Head head;
  int32_t got = head_read(table->data_fd, address, &head);
  if (got < 2) return db_fail(DBE_DATA_IO);
  const int16_t length = head.length();
  if (size < 1) return db_fail(DBE_NO_RECORD);
  int16_t n = length;
  if (n < 0) n = 0;  // a free block reads as an empty record
  if (n >= size) n = static_cast<int16_t>(size - 1);
  if (got >= n + 2) {
    std::memcpy(buffer, head.bytes + 2, static_cast<size_t>(n));
  } else if (data_read(table->data_fd, address, n, buffer) != n) {
    return -1;
  }
  buffer[n] = '\0';
  fields_split(buffer, n, fields, table->field_count);
  return 1;
}
