// The whole-table checker; see check.h.
#include "recmgr/check.h"

#include <cstring>
#include <map>
#include <set>

#include "btree/btree.h"
#include "btree/check.h"
#include "platform/file.h"
#include "recmgr/internal.h"

int db_entry_compare(const unsigned char* a, int16_t la, const unsigned char* b, int16_t lb) {
  return compare_entry_keys(a, la, b, lb);
}

namespace {

std::string base(const char* path) {
  const char* s = std::strrchr(path, '\\');
  const char* t = std::strrchr(path, '/');
  if (t != nullptr && (s == nullptr || t > s)) s = t;
  return s != nullptr ? s + 1 : path;
}

}  // namespace

int db_check(DbTable* table, std::vector<std::string>* problems) {
  int count = 0;
  const std::string db = base(table->data_name);
  const std::string idx = table->index_name != nullptr ? base(table->index_name) : "";
  auto report = [&](const std::string& where, const std::string& what) {
    ++count;
    if (problems != nullptr && problems->size() < 500) problems->push_back(where + ": " + what);
  };
  auto at = [&](int32_t offset) { return db + " offset " + std::to_string(offset); };

  // 1. The blocks tile the data file.
  int32_t end = pf_seek(table->data_fd, 0, PF_SEEK_END);
  std::map<int32_t, int16_t> records, free_blocks;
  int32_t pos = table->first_record;
  while (pos < end) {
    int16_t length;
    if (len_read(table->data_fd, pos, &length) != 1) {
      report(at(pos), "length word cannot be read");
      break;
    }
    if (length == 0) {
      report(at(pos), "length word 0");
      break;
    }
    int32_t size = length < 0 ? -static_cast<int32_t>(length) : length;
    if (static_cast<int64_t>(pos) + 2 + size > end) {
      report(at(pos), "block of " + std::to_string(size) + " bytes runs past the end of the file");
      break;
    }
    (length > 0 ? records : free_blocks)[pos] = static_cast<int16_t>(size);
    pos += size + 2;
  }
  if (pos > end) report(at(pos), "blocks run past the end of the file");

  int32_t prev_end = -1;
  int16_t prev_size = 0;
  for (auto [offset, size] : free_blocks) {
    if (offset == prev_end && prev_size + size + 2 <= kMaxBlock)
      report(at(offset), "free block is a neighbour of the free block before it");
    prev_end = offset + size + 2;
    prev_size = size;
  }
  if (table->catalog_tree == nullptr) return count;

  // 2. The B-tree, and every entry in it.
  std::vector<std::string> tree_problems;
  if (bt_check(table->catalog_tree, &tree_problems, db_entry_compare) > 0) {
    for (const std::string& p : tree_problems) report(idx, p);
    return count;
  }
  std::map<int32_t, int> size_entries, addr_entries;
  std::map<std::pair<int16_t, int32_t>, int> keys;  // (index id, record) -> keys seen
  std::vector<unsigned char> key(static_cast<size_t>(bt_pagesize()) + 1);
  std::vector<unsigned char> want(static_cast<size_t>(bt_pagesize()) + 1);
  std::vector<char> record(40000);
  std::vector<char*> fields(static_cast<size_t>(table->field_count) + 1);
  int32_t address;
  BtTree* walk = table->catalog_tree;
  bt_findexact(walk, "", 0, &(address = INT32_MIN));
  for (int16_t r = bt_address(walk, &address); r == 1; r = bt_next(walk, &address)) {
    int16_t len;
    if (bt_keylen(walk, &len) != 1 || bt_key(walk, key.data(), static_cast<int16_t>(key.size())) != 1) {
      report(idx, "an entry cannot be read");
      break;
    }
    const unsigned char kind = len > 0 ? key[0] : 0;
    if (len == 0 || kind == CATALOG_PREFIX) continue;
    if (kind == FREE_SIZE_PREFIX || kind == FREE_ADDR_PREFIX) {
      int32_t offset, size;
      if (kind == FREE_SIZE_PREFIX && len == 3) {
        size = (key[1] << 8) | key[2];
        offset = address;
      } else if (kind == FREE_ADDR_PREFIX && len == 5) {
        offset = static_cast<int32_t>((static_cast<uint32_t>(key[1]) << 24) | (key[2] << 16) | (key[3] << 8) |
                                      key[4]);
        size = static_cast<int16_t>(address);
      } else {
        report(idx, "free-space entry of " + std::to_string(len) + " bytes");
        continue;
      }
      auto it = free_blocks.find(offset);
      if (it == free_blocks.end() || it->second != size) {
        report(idx, std::string(kind == FREE_SIZE_PREFIX ? "size" : "address") + " entry for offset " +
                        std::to_string(offset) + " size " + std::to_string(size) + ": no such free block");
        continue;
      }
      ++(kind == FREE_SIZE_PREFIX ? size_entries : addr_entries)[offset];
      continue;
    }
    const DbIndex* owner = nullptr;
    for (const DbIndex* i = table->indexes; i != nullptr; i = i->next)
      if (i->tree != nullptr && static_cast<signed char>(kind) == i->id) owner = i;
    if (owner == nullptr) {
      report(idx, "key with id byte " + std::to_string(kind) + " belongs to no index");
      continue;
    }
    auto rec = records.find(address);
    if (rec == records.end()) {
      report(idx, "key of index " + std::string(owner->name) + " designates offset " +
                      std::to_string(address) + ", which is not the start of a record");
      continue;
    }
    int16_t n = rec->second;
    if (data_read(table->data_fd, address, n, record.data()) != n) {
      report(at(address), "record cannot be read");
      continue;
    }
    record[static_cast<size_t>(n)] = '\0';
    fields_split(record.data(), n, fields.data(), table->field_count);
    int16_t wl = key_from_record(owner, fields.data(), want.data(), static_cast<int16_t>(want.size()));
    if (wl < 0 || bt_default_compare(want.data(), wl, key.data(), len) != 0)
      report(at(address), "key of index " + std::string(owner->name) + " does not match the record's fields");
    ++keys[{owner->id, address}];
  }
  for (auto [offset, size] : free_blocks) {
    if (size_entries[offset] != 1)
      report(at(offset), "free block has " + std::to_string(size_entries[offset]) + " size entries");
    if (addr_entries[offset] != 1)
      report(at(offset), "free block has " + std::to_string(addr_entries[offset]) + " address entries");
  }
  for (const DbIndex* i = table->indexes; i != nullptr; i = i->next) {
    if (i->tree == nullptr) continue;
    for (auto [offset, size] : records) {
      int n = keys[{i->id, offset}];
      if (n != 1)
        report(at(offset), "record has " + std::to_string(n) + " keys in index " + std::string(i->name));
    }
  }
  return count;
}
