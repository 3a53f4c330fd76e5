// vu_diz rebuild: a new index file for a table, made from its data file,
// which is the truth. The catalog comes from the old index file when the
// record manager can still read it, else from the table's standard
// definition. Every record gets its keys and every free block its two
// entries; neighbouring free blocks are merged and bytes after damage in
// the data file are turned into free space, both reported. The new file is
// written beside the old one, checked, synced and renamed into place; the
// old one is kept as NAME.idx.bak.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "btree/btree.h"
#include "btree/check.h"
#include "platform/file.h"
#include "recmgr/check.h"
#include "recmgr/recmgr.h"
#include "tools/vu_diz/copy.h"
#include "tools/vu_diz/vu_diz.h"

namespace {

struct Block {
  int32_t offset;
  int32_t size;  // bytes after the length word
  bool free;
};

int16_t le16(const std::string& b, size_t at) {
  return static_cast<int16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

void put_le16(std::string* b, size_t at, int v) {
  (*b)[at] = static_cast<char>(v & 0xff);
  (*b)[at + 1] = static_cast<char>((v >> 8) & 0xff);
}

// The catalog of the old index file, when the record manager reads it.
bool old_catalog(const std::string& dir, const TableDef& t, std::vector<IndexDef>* out) {
  if (!std::filesystem::exists(index_path(dir, t))) return false;
  TableCopy copy(dir, {&t}, true);
  if (!copy.ok()) return false;
  ScopedDir in(copy.path());
  DbTable* table = db_open(t.name.c_str());
  bool ok = table != nullptr && db_errno == 0;
  if (ok) {
    for (DbIndex* i = table->indexes; i != nullptr; i = i->next) {
      IndexDef d{i->name, i->id, {}};
      char** keys = db_keyfields(table, i);
      for (int k = 0; keys != nullptr && keys[k] != nullptr; ++k) d.key_fields.push_back(keys[k]);
      out->insert(out->begin(), d);  // the list is in reverse catalog order
    }
  }
  db_closeall();
  return ok;
}

bool write_file_synced(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

bool sync_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Rebuilds one table; returns 0, or 2 when it could not.
int rebuild_table(const std::string& dir, const TableDef& t) {
  const std::string db_path = data_path(dir, t), idx_path = index_path(dir, t);
  std::string data = read_file_text(db_path);
  const std::string name = t.name;
  if (data.size() < 4) {
    std::fprintf(stderr, "vu_diz rebuild: %s: no data file header\n", db_path.c_str());
    return 2;
  }
  if (data.size() > 0x7fff0000) {
    std::fprintf(stderr, "vu_diz rebuild: %s: too large\n", db_path.c_str());
    return 2;
  }
  const int n = le16(data, 0), f = le16(data, 2);
  if (n < 0 || f < 1 || static_cast<size_t>(n) + 4 > data.size()) {
    std::fprintf(stderr, "vu_diz rebuild: %s: the header cannot be right (N %d, F %d)\n", db_path.c_str(), n, f);
    return 2;
  }
  std::vector<std::string> fields;
  for (size_t p = 4; fields.size() < static_cast<size_t>(f) && p < static_cast<size_t>(n) + 4;) {
    size_t e = data.find('\0', p);
    if (e == std::string::npos || e >= static_cast<size_t>(n) + 4) e = static_cast<size_t>(n) + 4;
    fields.push_back(data.substr(p, e - p));
    p = e + 1;
  }
  std::vector<IndexDef> catalog;
  bool from_old = old_catalog(dir, t, &catalog);
  if (!from_old) {
    const TableDef* standard = find_table(name);
    if (standard == nullptr) {
      std::fprintf(stderr, "vu_diz rebuild: %s: the old catalog cannot be read and there is no standard one\n",
                   name.c_str());
      return 2;
    }
    catalog = standard->indexes;
    std::printf("%s: the old index file cannot be read; using the standard catalog\n", name.c_str());
  }
  // The blocks, salvaged up to any damage.
  bool data_changed = false;
  std::vector<Block> blocks;
  size_t pos = static_cast<size_t>(n) + 4;
  while (pos < data.size()) {
    if (pos + 2 > data.size()) break;
    int l = le16(data, pos);
    size_t size = static_cast<size_t>(l < 0 ? -l : l);
    if (l == 0 || pos + 2 + size > data.size()) {
      size_t left = data.size() - pos;
      std::printf("%s.db offset %zu: a damaged length word (%d); %zu bytes from here could not be used and are now "
                  "free space\n",
                  name.c_str(), pos, l, left);
      while (left >= 3) {  // free blocks of at most 32767 bytes, none shorter than 1
        size_t chunk = left > 32769 ? 32769 : left;
        if (left - chunk > 0 && left - chunk < 3) chunk -= 3;
        put_le16(&data, pos, -static_cast<int>(chunk - 2));
        blocks.push_back({static_cast<int32_t>(pos), static_cast<int32_t>(chunk - 2), true});
        pos += chunk;
        left -= chunk;
      }
      data.resize(pos);  // at most two bytes too few for a block
      data_changed = true;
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
      std::printf("%s.db offset %d: merged with the free block after it\n", name.c_str(), merged.back().offset);
      data_changed = true;
      continue;
    }
    merged.push_back(b);
  }
  if (data_changed) {
    std::filesystem::copy_file(db_path, db_path + ".bak", std::filesystem::copy_options::overwrite_existing);
    if (!write_file_synced(db_path, data)) {
      std::fprintf(stderr, "vu_diz rebuild: cannot write %s\n", db_path.c_str());
      return 2;
    }
    std::printf("%s.db: the data file was changed; the old one is kept as %s.db.bak\n", name.c_str(), name.c_str());
  }
  // The new index file, entry by entry.
  const std::string fresh = idx_path + ".new";
  std::string page(512, '\0');
  page[1] = 2;
  unsigned x = 0;
  for (int i = 0; i < 24; i += 2) x ^= static_cast<unsigned char>(page[i]) | (static_cast<unsigned char>(page[i + 1]) << 8);
  put_le16(&page, 24, static_cast<int>(x));
  if (!write_file_synced(fresh, page)) {
    std::fprintf(stderr, "vu_diz rebuild: cannot write %s\n", fresh.c_str());
    return 2;
  }
  bool own_pool = bt_pagesize() == 0;
  if (own_pool) bt_init(5, 512);
  BtTree* tree = bt_open(fresh.c_str(), db_entry_compare);
  int records = 0, keys = 0, frees = 0, failures = 0;
  auto insert = [&](const std::string& key, int32_t address, int16_t dup) {
    if (tree == nullptr || bt_insert(tree, key.data(), static_cast<int16_t>(key.size()), address, dup) != 1) ++failures;
  };
  for (const IndexDef& d : catalog) {
    std::string key(1, '\0');
    key += d.name + '\0';
    for (const std::string& k : d.key_fields) key += k + '\0';
    insert(key, d.id, 0);
  }
  for (const Block& b : merged) {
    if (b.free) {
      const auto off = static_cast<uint32_t>(b.offset);
      std::string sk = {static_cast<char>(0xFF), static_cast<char>(b.size >> 8), static_cast<char>(b.size & 0xff)};
      std::string ak = {static_cast<char>(0xFE), static_cast<char>(off >> 24), static_cast<char>(off >> 16),
                        static_cast<char>(off >> 8), static_cast<char>(off)};
      insert(sk, b.offset, 1);
      insert(ak, b.size, 0);
      ++frees;
      continue;
    }
    ++records;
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
      if (key.size() > 484) {
        std::printf("%s.db offset %d: the key of index %s is too long; the record is left out of it\n", name.c_str(),
                    b.offset, d.name.c_str());
        continue;
      }
      insert(key, b.offset, 1);
      ++keys;
    }
  }
  if (tree != nullptr && bt_close(tree) != 1) ++failures;
  if (own_pool) bt_shutdown();
  if (failures > 0) {
    std::filesystem::remove(fresh);
    std::fprintf(stderr, "vu_diz rebuild: %s: %d entries could not be written; nothing was replaced\n", name.c_str(),
                 failures);
    return 2;
  }
  // Checked as a whole before it replaces anything.
  {
    TableCopy check(dir, {}, false);
    std::filesystem::copy_file(db_path, data_path(check.path(), t));
    std::filesystem::copy_file(fresh, index_path(check.path(), t));
    ScopedDir in(check.path());
    DbTable* table = db_open(t.name.c_str());
    std::vector<std::string> problems;
    int found = table == nullptr || db_errno != 0 ? 1 : db_check(table, &problems);
    db_closeall();
    if (found > 0) {
      std::filesystem::remove(fresh);
      std::fprintf(stderr, "vu_diz rebuild: %s: the new index file does not pass the check%s%s; nothing was replaced\n",
                   name.c_str(), problems.empty() ? "" : ": ", problems.empty() ? "" : problems[0].c_str());
      return 2;
    }
  }
  if (!sync_file(fresh)) return 2;
  std::error_code ec;
  bool kept_old = false;
  if (std::filesystem::exists(idx_path)) {
    std::filesystem::rename(idx_path, idx_path + ".bak", ec);
    kept_old = !ec;
  }
  std::filesystem::rename(fresh, idx_path, ec);
  if (ec) {
    std::fprintf(stderr, "vu_diz rebuild: cannot put %s in place: %s\n", idx_path.c_str(), ec.message().c_str());
    return 2;
  }
  sync_file(dir);
  std::string kept = kept_old ? "; the old index file is kept as " + name + ".idx.bak" : "";
  std::printf("%s: rebuilt from %d records and %d free blocks (%d keys)%s\n", name.c_str(), records, frees, keys,
              kept.c_str());
  return 0;
}

}  // namespace

int cmd_rebuild(const std::vector<std::string>& args) {
  Options o = parse_options(args);
  if (!o.error.empty()) {
    std::fprintf(stderr, "vu_diz rebuild: %s\n", o.error.c_str());
    return 2;
  }
  std::string dir = o.rest.empty() ? "." : o.rest[0];
  int status = 0;
  for (const TableDef* t : o.tables) {
    if (!std::filesystem::exists(data_path(dir, *t))) {
      std::fprintf(stderr, "vu_diz rebuild: %s is missing\n", data_path(dir, *t).c_str());
      status = 2;
      continue;
    }
    TableLock lock(dir, {t}, true);
    if (!lock.ok()) {
      std::fprintf(stderr, "vu_diz rebuild: %s is in use by another program\n", t->name.c_str());
      status = 2;
      continue;
    }
    int r = rebuild_table(dir, *t);
    if (r != 0) status = r;
  }
  return status;
}
