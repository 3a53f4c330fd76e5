// SPDX-License-Identifier: MIT
// The whole-table checker; see check.h.
#include "recmgr/check.h"

#include <cstring>
#include <map>

#include "btree/btree.h"
#include "btree/check.h"
#include "platform/file.h"
#include "recmgr/internal.h"
#include "wal/route.h"

// Compares the two files of an open table. A walk of the data file first fills maps of record and
// free-block offsets; then the index tree's entries are matched against those maps and counted;
// last, the counts are checked for missing and double entries. That order matters, since an entry
// can only be judged once the blocks are known. The passes share one Check, which carries the
// maps, the counts and the list to report into.
int db_entry_compare(const unsigned char* a, int16_t la, const unsigned char* b, int16_t lb) {
  return compare_entry_keys(a, la, b, lb);
}

namespace {

// Cuts at the later of the two separators, so "a\b/T.DB" gives "T.DB"; a path without either comes
// back whole.
std::string base(const char* path) {
  const char* s = std::strrchr(path, '\\');
  const char* t = std::strrchr(path, '/');
  if (t != nullptr && (s == nullptr || t > s)) s = t;
  return s != nullptr ? s + 1 : path;
}

// What the checks of one table share: where to report, and what the data
// file's walk found.
struct Check {
  DbTable* table = nullptr;
  std::vector<std::string>* problems = nullptr;
  std::string db, idx;
  int count = 0;
  std::map<int32_t, int16_t> records, free_blocks;  // offset -> size
  // Offset of a free block to the number of entries seen for it. A lookup of an absent offset
  // gives 0, which check_counts reports as a missing entry.
  std::map<int32_t, int> size_entries, addr_entries;
  std::map<std::pair<int16_t, int32_t>, int> keys;  // (index id, record) -> keys seen

  void report(const std::string& where, const std::string& what) {
    // The count goes on after the list is full or when there is no list, so db_check may return
    // more than the lines it appended.
    ++count;
    if (problems != nullptr && problems->size() < 500) problems->push_back(where + ": " + what);
  }
  std::string at(int32_t offset) const { return db + " offset " + std::to_string(offset); }
};

// The blocks tile the data file, and no two free blocks are neighbours
// that one length word could describe.
void check_blocks(Check* c) {
  // The end is handed to the walk because fmt_block_at can only tell a block that runs past the
  // end when it knows where that is.
  const int32_t end = wio_end(c->table->data_fd);
  fmt_walk(FmtFile::by_handle(c->table->data_fd, end), c->table->first_record, [&](const FmtBlock& b) {
    switch (b.damage) {
      case FmtDamage::kUnreadable:
        c->report(c->at(b.offset), "length word cannot be read");
        return;
      case FmtDamage::kZeroWord:
        c->report(c->at(b.offset), "length word 0");
        return;
      case FmtDamage::kPastEnd:
        c->report(c->at(b.offset),
                  "block of " + std::to_string(b.size) + " bytes runs past the end of the file");
        return;
      // Only undamaged blocks enter the maps, so an index entry that leads to a damaged block is
      // reported too.
      case FmtDamage::kNone:
        (b.free ? c->free_blocks : c->records)[b.offset] = static_cast<int16_t>(b.size);
        return;
    }
  });
  // No block starts at -1, so the first free block never counts as a neighbour.
  int32_t prev_end = -1;
  int16_t prev_size = 0;
  for (auto [offset, size] : c->free_blocks) {
    // The map runs in rising offsets, so neighbours come one after the other. Sizes leave out the
    // length word: a free block of 20 at offset 100 ends at 122, and with a free block of 30 there
    // it would make one of 20 + 30 + 2 = 52, as the second length word becomes free space.
    if (offset == prev_end && prev_size + size + kWordSize <= kMaxBlock)
      c->report(c->at(offset), "free block is a neighbour of the free block before it");
    prev_end = offset + size + kWordSize;
    prev_size = size;
  }
}

// A free-space entry names a free block the walk found; counted.
void check_free_entry(Check* c, const unsigned char* key, int16_t len, int32_t address) {
  int32_t offset, size;
  if (!fmt_free_entry(key, len, address, &offset, &size)) {
    c->report(c->idx, "free-space entry of " + std::to_string(len) + " bytes");
    return;
  }
  const bool by_size = key[0] == FREE_SIZE_PREFIX;
  auto it = c->free_blocks.find(offset);
  // Both kinds of entry carry offset and size, so a right offset with an outdated size fails here
  // as well.
  if (it == c->free_blocks.end() || it->second != size) {
    c->report(c->idx, std::string(by_size ? "size" : "address") + " entry for offset " +
                          std::to_string(offset) + " size " + std::to_string(size) + ": no such free block");
    return;
  }
  ++(by_size ? c->size_entries : c->addr_entries)[offset];
}

// A key names the start of a record whose fields give that key; counted.
void check_index_key(Check* c, const unsigned char* key, int16_t len, int32_t address,
                     std::vector<unsigned char>* want, std::vector<char>* record,
                     std::vector<char*>* fields) {
  const unsigned char kind = key[0];
  const DbIndex* owner = nullptr;
  // An index without a tree stores no keys and cannot own one. The id byte is compared as signed,
  // so byte 200 stands for id -56.
  for (const DbIndex* i = c->table->indexes; i != nullptr; i = i->next)
    if (i->tree != nullptr && static_cast<signed char>(kind) == i->id) owner = i;
  if (owner == nullptr) {
    c->report(c->idx, "key with id byte " + std::to_string(kind) + " belongs to no index");
    return;
  }
  auto rec = c->records.find(address);
  if (rec == c->records.end()) {
    c->report(c->idx, "key of index " + std::string(owner->name) + " designates offset " +
                          std::to_string(address) + ", which is not the start of a record");
    return;
  }
  // The size is at most kMaxBlock, which leaves room in the buffer for the NUL that fields_split
  // relies on to stop.
  int16_t n = rec->second;
  if (data_read(c->table->data_fd, address, n, record->data()) != n) {
    c->report(c->at(address), "record cannot be read");
    return;
  }
  (*record)[static_cast<size_t>(n)] = '\0';
  fields_split(record->data(), n, fields->data(), c->table->field_count);
  // The key is built anew from the record's fields; a negative length, when none could be built,
  // counts as a mismatch.
  int16_t wl = key_from_record(owner, fields->data(), want->data(), static_cast<int16_t>(want->size()));
  if (wl < 0 || bt_default_compare(want->data(), wl, key, len) != 0)
    c->report(c->at(address),
              "key of index " + std::string(owner->name) + " does not match the record's fields");
  // Counted even after a mismatch, so that a wrong key is not reported a second time as a missing
  // one.
  ++c->keys[{owner->id, address}];
}

// Every entry of the index file's tree, after the library's own check.
// Returns false when the tree itself failed that check: its entries are not
// read then.
bool check_entries(Check* c) {
  std::vector<std::string> tree_problems;
  if (bt_check(c->table->catalog_tree, &tree_problems, db_entry_compare) > 0) {
    for (const std::string& p : tree_problems) c->report(c->idx, p);
    return false;
  }
  // These buffers are made once and lent to check_index_key for each key. The pointer list has one
  // place more than there are fields, for the null that fields_split puts last.
  std::vector<unsigned char> key(static_cast<size_t>(bt_pagesize()) + 1);
  std::vector<unsigned char> want(static_cast<size_t>(bt_pagesize()) + 1);
  std::vector<char> record(kMaxBlock + 1);
  std::vector<char*> fields(static_cast<size_t>(c->table->field_count) + 1);
  int32_t address;
  BtTree* walk = c->table->catalog_tree;
  // A key of length 0 with the lowest address sorts ahead of the stored entries, so the walk
  // begins at the first of them.
  bt_findexact(walk, "", 0, &(address = INT32_MIN));
  for (int16_t r = bt_address(walk, &address); r == 1; r = bt_next(walk, &address)) {
    int16_t len;
    if (bt_keylen(walk, &len) != 1 || bt_key(walk, key.data(), static_cast<int16_t>(key.size())) != 1) {
      c->report(c->idx, "an entry cannot be read");
      break;
    }
    const unsigned char kind = len > 0 ? key[0] : 0;
    // Catalog entries name no block or record, so there is nothing to match them with.
    if (len == 0 || kind == CATALOG_PREFIX) continue;
    if (kind == FREE_SIZE_PREFIX || kind == FREE_ADDR_PREFIX)
      check_free_entry(c, key.data(), len, address);
    else
      check_index_key(c, key.data(), len, address, &want, &record, &fields);
  }
  return true;
}

// Every free block has one entry of each kind, every record one key in
// each B-tree index.
void check_counts(Check* c) {
  for (auto [offset, size] : c->free_blocks) {
    if (c->size_entries[offset] != 1)
      c->report(c->at(offset), "free block has " + std::to_string(c->size_entries[offset]) + " size entries");
    if (c->addr_entries[offset] != 1)
      c->report(c->at(offset),
                "free block has " + std::to_string(c->addr_entries[offset]) + " address entries");
  }
  for (const DbIndex* i = c->table->indexes; i != nullptr; i = i->next) {
    // Such an index follows the data file's physical order and has no keys to count.
    if (i->tree == nullptr) continue;
    for (auto [offset, size] : c->records) {
      int n = c->keys[{i->id, offset}];
      if (n != 1)
        c->report(c->at(offset),
                  "record has " + std::to_string(n) + " keys in index " + std::string(i->name));
    }
  }
}

}  // namespace

int db_check(DbTable* table, std::vector<std::string>* problems) {
  Check c;
  c.table = table;
  c.problems = problems;
  c.db = base(table->data_name);
  c.idx = table->index_name != nullptr ? base(table->index_name) : "";
  check_blocks(&c);
  // Without an index tree only the blocks can be checked.
  if (table->catalog_tree == nullptr) return c.count;
  // After a failed tree check no entries were counted, and check_counts would report every block
  // and record as lacking them.
  if (check_entries(&c)) check_counts(&c);
  return c.count;
}
