// Rebuild planning; see rebuild_plan.h.
#include "tools/vu_diz/rebuild_plan.h"

#include <strings.h>

#include "btree/btree.h"
#include "recmgr/check.h"
#include "tools/vu_diz/progress.h"

namespace {

struct Block {
  int32_t offset;
  int32_t size;  // bytes after the length word
  bool free;
};

constexpr size_t kMaxKey = 512 - 28;  // the library's limit on the record manager's pages

int16_t le16(const std::string& b, size_t at) {
  return static_cast<int16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

void put_le16(std::string* b, size_t at, int v) {
  (*b)[at] = static_cast<char>(v & 0xff);
  (*b)[at + 1] = static_cast<char>((v >> 8) & 0xff);
}

std::string at(size_t offset) { return "offset " + std::to_string(offset) + ": "; }

}  // namespace

RebuildPlan plan_rebuild(std::string* data_in, const std::vector<IndexDef>& catalog) {
  RebuildPlan plan;
  std::string& data = *data_in;
  if (data.size() < 4) {
    plan.error = "no data file header";
    return plan;
  }
  if (data.size() > 0x7fff0000) {
    plan.error = "too large";
    return plan;
  }
  const int n = le16(data, 0), f = le16(data, 2);
  if (n < 0 || f < 1 || static_cast<size_t>(n) + 4 > data.size()) {
    plan.error = "the header cannot be right (N " + std::to_string(n) + ", F " + std::to_string(f) + ")";
    return plan;
  }
  // The field names as the record manager reads them: names past the end
  // of the block are empty.
  std::vector<std::string> fields;
  const size_t stop = static_cast<size_t>(n) + 4;
  for (size_t p = 4; fields.size() < static_cast<size_t>(f);) {
    size_t e = p < stop ? data.find('\0', p) : stop;
    if (e == std::string::npos || e > stop) e = stop;
    fields.push_back(data.substr(p, e - p));
    p = e < stop ? e + 1 : stop;
  }
  // The blocks, salvaged up to any damage.
  std::vector<Block> blocks;
  size_t pos = static_cast<size_t>(n) + 4;
  while (pos < data.size()) {
    if (pos + 2 > data.size()) {  // too short for a length word: a write cut off at the end
      plan.notes.push_back(at(pos) + "a stray byte at the end of the file was cut off");
      data.resize(pos);
      plan.data_changed = true;
      break;
    }
    int l = le16(data, pos);
    size_t size = static_cast<size_t>(l < 0 ? -l : l);
    if (l == 0 || pos + 2 + size > data.size()) {
      size_t left = data.size() - pos;
      if (left < 3) {  // too short for any block: cut off
        plan.notes.push_back(at(pos) + "a damaged length word (" + std::to_string(l) + "); the " +
                             std::to_string(left) + " bytes at the end of the file were cut off");
        data.resize(pos);
        plan.data_changed = true;
        break;
      }
      plan.notes.push_back(at(pos) + "a damaged length word (" + std::to_string(l) + "); " + std::to_string(left) +
                           " bytes from here could not be used and are now free space");
      while (left >= 3) {  // free blocks of at most 32767 bytes, none shorter than 1
        size_t chunk = left > 32769 ? 32769 : left;
        if (left - chunk > 0 && left - chunk < 3) chunk -= 3;
        put_le16(&data, pos, -static_cast<int>(chunk - 2));
        blocks.push_back({static_cast<int32_t>(pos), static_cast<int32_t>(chunk - 2), true});
        pos += chunk;
        left -= chunk;
      }
      data.resize(pos);  // at most two bytes too few for a block
      plan.data_changed = true;
      break;
    }
    blocks.push_back({static_cast<int32_t>(pos), static_cast<int32_t>(size), l < 0});
    pos += 2 + size;
  }
  // Neighbouring free blocks merged while they fit one length word.
  std::vector<Block> merged;
  for (const Block& b : blocks) {
    if (b.free && !merged.empty() && merged.back().free && merged.back().size + b.size + 2 <= 32767) {
      merged.back().size += b.size + 2;
      put_le16(&data, static_cast<size_t>(merged.back().offset), -merged.back().size);
      plan.notes.push_back(at(static_cast<size_t>(merged.back().offset)) + "merged with the free block after it");
      plan.data_changed = true;
      continue;
    }
    merged.push_back(b);
  }
  // The catalog as the record manager read it, even two entries that
  // compare equal (names differing only in case); only an entry that the
  // record manager could not tell from an earlier one is left out.
  for (const IndexDef& d : catalog) {
    std::string key = catalog_key(d);
    bool twin = false;
    for (size_t i = 0; i < plan.entries.size() && !twin; ++i) {
      const std::string& k = plan.entries[i].key;
      twin = plan.entries[i].address == d.id &&
             db_entry_compare(reinterpret_cast<const unsigned char*>(k.data()), static_cast<int16_t>(k.size()),
                              reinterpret_cast<const unsigned char*>(key.data()), static_cast<int16_t>(key.size())) == 0;
    }
    if (twin) {
      plan.notes.push_back("the catalog names index " + d.name + " twice; it is kept once");
      continue;
    }
    plan.entries.push_back({key, d.id, 1});
  }
  for (const Block& b : merged) {
    if (b.free) {
      const auto off = static_cast<uint32_t>(b.offset);
      std::string sk = {static_cast<char>(0xFF), static_cast<char>(b.size >> 8), static_cast<char>(b.size & 0xff)};
      std::string ak = {static_cast<char>(0xFE), static_cast<char>(off >> 24), static_cast<char>(off >> 16),
                        static_cast<char>(off >> 8), static_cast<char>(off)};
      plan.entries.push_back({sk, b.offset, 1});
      plan.entries.push_back({ak, b.size, 0});
      ++plan.free_blocks;
      continue;
    }
    ++plan.records;
    std::vector<std::string> values;  // the fields as the record manager splits them
    size_t p = static_cast<size_t>(b.offset) + 2, end = p + static_cast<size_t>(b.size);
    while (values.size() < fields.size() && p < end) {
      size_t e = data.find('\0', p);
      if (e == std::string::npos || e >= end) e = end;
      values.push_back(data.substr(p, e - p));
      p = e + 1;
    }
    for (const IndexDef& d : catalog) {
      if (d.id <= 0 || d.id > 127) continue;
      std::string key(1, static_cast<char>(d.id));
      for (const std::string& k : d.key_fields) {
        size_t field = 0;
        while (field < fields.size() && strcasecmp(fields[field].c_str(), k.c_str()) != 0) ++field;
        if (field >= values.size()) break;
        key += values[field] + '\0';
      }
      if (key.size() > kMaxKey) {
        plan.notes.push_back(at(static_cast<size_t>(b.offset)) + "the key of index " + d.name +
                             " is too long; the record is left out of it");
        ++plan.keys_left_out;
        continue;
      }
      plan.entries.push_back({key, b.offset, 1});
      ++plan.keys;
    }
  }
  return plan;
}

std::vector<IndexDef> table_catalog(DbTable* table) {
  std::vector<IndexDef> out;
  // Each index goes in at the front, so a list of ids 2, 1, 0 comes out as 0, 1, 2.
  for (DbIndex* i = table->indexes; i != nullptr; i = i->next) {
    IndexDef d{i->name, i->id, {}};
    if (i->id == 0) {  // the physical order: its catalog entry's fields are never read
      out.insert(out.begin(), d);
      continue;
    }
    char** keys = db_keyfields(table, i);
    for (int k = 0; keys != nullptr && keys[k] != nullptr; ++k) d.key_fields.push_back(keys[k]);
    out.insert(out.begin(), d);  // the list is in reverse catalog order
  }
  return out;
}

int write_entries(const char* index_name, const RebuildPlan& plan) {
  // A page size of 0 is taken to mean that the B-tree library is not started. Only then is it
  // started and shut down here, so a caller's running pool is left alone.
  bool own_pool = bt_pagesize() == 0;
  if (own_pool) bt_init(5, 512);
  BtTree* tree = bt_open(index_name, db_entry_compare);
  int failures = 0;
  // With no open tree every entry counts as failed: a plan of 3 entries gives 3.
  for (const RebuildEntry& e : with_progress(plan.entries, "rebuild", "entries"))
    if (tree == nullptr ||
        bt_insert(tree, e.key.data(), static_cast<int16_t>(e.key.size()), e.address, e.duplicates) != 1)
      ++failures;
  // A failed close adds one, so the result can exceed the number of entries.
  if (tree != nullptr && bt_close(tree) != 1) ++failures;
  if (own_pool) bt_shutdown();
  return failures;
}
