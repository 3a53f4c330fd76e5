// SPDX-License-Identifier: MIT
// Fuzz target: a data file and an index file, and a short script of record
// manager calls on them, then the whole-table checker, then the rebuild's
// routine. A table that the checker found sound must stay sound after the
// calls it accepted; and whatever the data file holds, the index rebuilt
// from it must pass the checker.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "btree/btree.h"
#include "common/bytes.h"
#include "dbfiles/table_plan.h"
#include "fuzz/fuzz_util.h"
#include "platform/memfs.h"
#include "recmgr/check.h"
#include "recmgr/recmgr.h"

namespace {

// Closes the table, rebuilds its index file from the data file as vu_diz
// rebuild does, and aborts when the result does not pass the checker.
// The catalog of an open table, in catalog order.
std::vector<IndexDef> table_catalog(DbTable* table) {
  std::vector<IndexDef> out;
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

void rebuild_and_check(const std::vector<IndexDef>& catalog) {
  db_closeall();
  std::string data;
  if (!pf_memfs_get("FZ.DB", &data)) return;
  if (std::getenv("DERADU_FUZZ_DEBUG") != nullptr) {
    std::fprintf(stderr, "data %zu bytes:", data.size());
    for (size_t i = 0; i < data.size() && i < 40; ++i)
      std::fprintf(stderr, " %02x", static_cast<unsigned char>(data[i]));
    std::fprintf(stderr, "\n");
  }
  std::string idx;  // what the old index names lends the salvage its addresses
  OldIndex old = read_old_index(pf_memfs_get("FZ.IDX", &idx) ? idx : std::string());
  std::string own;
  for (const IndexDef& d : catalog)
    if (d.id > 0 && own.empty()) own = d.name;
  RebuildPlan plan = plan_rebuild(&data, catalog, &old, own);
  if (!plan.error.empty()) return;
  pf_memfs_put("FZ.DB", data);
  pf_memfs_put("FZ.IDX", empty_index_page());
  const int failed = write_entries("FZ.IDX", plan);  // a fresh tree takes every entry that fits
  DbTable* t = db_open("fz");
  std::vector<std::string> problems;
  if (failed != 0 || t == nullptr || db_errno != 0 ||
      (db_check(t, &problems) != 0 && plan.keys_left_out == 0)) {
    if (std::getenv("DERADU_FUZZ_DEBUG") != nullptr) {
      std::fprintf(stderr, "rebuilt table: open %d errno %d bt_errno %d/%d failed %d: %s\n", t != nullptr,
                   db_errno, bt_errno, bt_errdetail, failed, problems.empty() ? "" : problems[0].c_str());
      for (const std::string& n : plan.notes) std::fprintf(stderr, "  note %s\n", n.c_str());
      for (const IndexDef& d : catalog)
        std::fprintf(stderr, "  index '%s' id %d, %zu fields\n", d.name.c_str(), d.id, d.key_fields.size());
    }
    std::abort();
  }
}

// The number of NUL-ended names in a data file header's name block.
size_t header_names(const std::string& db) {
  if (db.size() < 4) return 0;
  auto n = get16(db.data());
  if (n < 0 || static_cast<size_t>(n) + 4 > db.size()) return 0;
  size_t names = 0;
  for (size_t i = 4; i < static_cast<size_t>(n) + 4; ++i) names += db[i] == '\0' ? 1 : 0;
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  std::string ops = in.piece(400);
  std::string db = in.piece(1 << 15);
  std::string idx = in.rest();
  if (idx.size() > (1u << 16)) return 0;
  pf_memfs_enable(true);
  pf_memfs_clear();
  pf_memfs_put("FZ.DB", db);
  if (!idx.empty()) pf_memfs_put("FZ.IDX", idx);
  DbTable* t = db_open("fz");
  if (t != nullptr) {
    std::vector<std::string> problems;
    bool sound = db_errno == 0 && db_check(t, &problems) == 0;
    char** names = db_indexnames(t);
    DbIndex* ix = names != nullptr && names[0] != nullptr ? db_index(t, names[0]) : nullptr;
    std::vector<char> buf(2048);
    std::vector<char*> fields(static_cast<size_t>(t->field_count) + 1);
    std::vector<std::string> values(static_cast<size_t>(t->field_count > 0 ? t->field_count : 0) + 4);
    std::vector<const char*> ptrs(values.size() + 1, nullptr);  // a null ends the values
    // A record as a caller passes it: one pointer for each field the caller
    // knows of, the names the header holds, in an array of exactly that
    // size, so that a read past it is caught. A header whose count F says
    // otherwise must be refused, never read past.
    const size_t known = header_names(db);
    std::unique_ptr<const char*[]> record(new const char*[known > 0 ? known : 1]);
    Input op(reinterpret_cast<const uint8_t*>(ops.data()), ops.size());
    for (int steps = 0; op.left() > 0 && ix != nullptr && steps < 24; ++steps) {
      uint8_t kind = op.byte();
      for (size_t i = 0; i < values.size(); ++i) {
        values[i] = op.piece(300);
        for (char& c : values[i])
          if (c == '\0') c = 'z';
        ptrs[i] = values[i].c_str();
      }
      int16_t r = 0, len;
      switch (kind % 8) {
        case 0:
          db_first(t, ix);
          break;
        case 1:
          for (int i = 0; i < 50 && db_next(t, ix) == 1; ++i) {
          }
          break;
        case 2:
          db_find(t, ix, ptrs.data());
          break;
        case 3:
          if (db_reclen(t, ix, &len) == 1)
            db_read(t, ix, fields.data(), buf.data(), static_cast<int16_t>(buf.size()));
          break;
        case 4:
        case 5: {
          if (known == 0) break;
          for (size_t i = 0; i < known; ++i) record[i] = i < values.size() ? values[i].c_str() : "";
          r = kind % 8 == 4 ? db_add(t, kind & 8 ? ix : nullptr, record.get())
                            : db_update(t, ix, record.get());
          if (r == 1 && static_cast<size_t>(t->field_count) != known)
            std::abort();  // written past the caller's fields
          break;
        }
        case 6:
          r = db_delete(t, ix);
          break;
        default:
          db_flush(t);
      }
      if (sound && r == 1 && db_check(t, &problems) != 0) {  // accepted, yet damaged
        if (std::getenv("DERADU_FUZZ_DEBUG") != nullptr) {
          std::fprintf(stderr, "op %d fields %d values0 %zu: %s\n", kind % 8, t->field_count,
                       values[0].size(), problems[0].c_str());
          for (DbIndex* i = t->indexes; i != nullptr; i = i->next)
            std::fprintf(stderr, "  index '%s' id %d keys %d tree %d\n", i->name, i->id, i->key_count,
                         i->tree != nullptr);
          for (size_t v = 0; v < 5 && v < values.size(); ++v)
            std::fprintf(stderr, "  value %zu: %zu bytes\n", v, values[v].size());
        }
        std::abort();
      }
    }
    db_check(t, &problems);
    if (db_errno == 0 && t->index_name != nullptr) rebuild_and_check(table_catalog(t));
  }
  db_closeall();
  pf_memfs_clear();
  pf_memfs_enable(false);
  return 0;
}
