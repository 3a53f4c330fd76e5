// SPDX-License-Identifier: MIT
#include "dbfiles/schema.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "btree/btree.h"
#include "common/escape.h"
#include "platform/file.h"
#include "platform/names.h"
#include "recmgr/filename.h"
#include "recmgr/rebuild_plan.h"
#include "recmgr/recmgr.h"

namespace {

// A new file beside path (path.new; a regular file left there by a run
// killed midway is removed first, anything else is left alone and fails),
// holding bytes, synced; its name goes to *fresh once it is made.
bool write_new_file(const std::string& path, const std::string& bytes, std::string* fresh,
                    std::string* error) {
  const std::string name = new_file_name(path);
  if (pf_kind(name.c_str()) == PF_KIND_REGULAR) pf_remove(name.c_str());
  int fd = pf_create_new(name.c_str());
  if (fd < 0) {  // something else is there (a symlink, a FIFO): not ours to remove
    *error = escape_bytes(name) + ": " + std::strerror(errno);
    return false;
  }
  *fresh = name;  // made here: removed by the caller if the table is not made
  auto size = static_cast<int32_t>(bytes.size());
  bool ok = pf_write_at(fd, 0, bytes.data(), size) == size && pf_sync(fd) == 0;
  ok = pf_close(fd) == 0 && ok;
  if (!ok) *error = escape_bytes(*fresh) + ": cannot be written";
  return ok;
}

// Gives the whole, synced file fresh its name path (a second name, never
// over a file there; a rename where the file system has no second names)
// and drops the name fresh.
bool put_new_file(const std::string& fresh, const std::string& path, std::string* error) {
  if (pf_link(fresh.c_str(), path.c_str()) == 0) {
    pf_remove(fresh.c_str());
    return true;
  }
  const bool no_links = errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK;
  if (no_links && pf_kind(path.c_str()) == PF_KIND_NONE && pf_rename(fresh.c_str(), path.c_str()) == 0)
    return true;
  *error = escape_bytes(path) + ": cannot be made (" + std::strerror(errno) + ")";
  return false;
}

std::string data_header(const TableDef& t) {
  return db_header_image(t.fields);  // the record manager's header writer
}

}  // namespace

std::string empty_index_page() {
  std::string page(512, '\0');
  bt_empty_page(reinterpret_cast<unsigned char*>(page.data()), 512);
  return page;
}

std::string catalog_key(const IndexDef& index) {
  return db_catalog_key(index);
}

namespace {

// The file of a table as the editor and the record manager find it: the
// platform's mapping of the DOS name NAME.EXT inside dir (exactly so
// written first, then ignoring case), or dir/name.ext when none exists.
std::string table_file(const std::string& dir, const std::string& name, const char* ext) {
  std::string dos = "C:\\" + name + ext;
  for (char& c : dos) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  char path[4096];
  if (!pf_map_name_in(dir.c_str(), dos.c_str(), path, sizeof path) || pf_kind(path) == PF_KIND_NONE)
    return dir + "/" + name + ext;
  const std::string found = path;
  return dir + "/" + found.substr(found.rfind('/') + 1);
}

}  // namespace

std::string data_path(const std::string& dir, const TableDef& t) {
  return table_file(dir, t.name, table_extension(TableFile::kData, true));
}
std::string index_path(const std::string& dir, const TableDef& t) {
  return table_file(dir, t.name, table_extension(TableFile::kIndex, true));
}
std::string path_leaf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
bool names_something(const std::string& path) {
  return pf_kind(path.c_str()) != PF_KIND_NONE;
}

bool create_table(const std::string& dir, const TableDef& t, std::string* error) {
  const std::string db = data_path(dir, t), idx = index_path(dir, t);
  for (const std::string& p : {db, idx}) {
    if (pf_kind(p.c_str()) != PF_KIND_NONE) {
      *error = escape_bytes(p) + " exists already";
      return false;
    }
  }
  // Both files are made whole and synced beside their names, then named,
  // the data file first: a run stopped at any point leaves no table, the
  // data file alone (which vu_diz rebuild completes), or the whole table.
  std::string db_new, idx_new;
  struct Cleanup {
    const std::string &a, &b;
    ~Cleanup() {
      for (const std::string* n : {&a, &b})
        if (!n->empty()) pf_remove(n->c_str());
    }
  } cleanup{db_new, idx_new};
  if (!write_new_file(db, data_header(t), &db_new, error) ||
      !write_new_file(idx, empty_index_page(), &idx_new, error))
    return false;
  // The catalog entries go in through the library, like every other entry.
  const bool own_pool = db_pool_start() == 1;
  if (bt_pagesize() == 0) {
    *error = "cannot make the B-tree buffer pool";
    return false;
  }
  BtTree* tree = bt_open(idx_new.c_str(), nullptr);
  bool ok = tree != nullptr;
  for (const IndexDef& ix : t.indexes) {
    const std::string key = catalog_key(ix);
    if (ok && bt_insert(tree, key.data(), static_cast<int16_t>(key.size()), ix.id, 0) != 1) ok = false;
  }
  if (tree != nullptr && bt_close(tree) != 1) ok = false;
  if (own_pool) bt_shutdown();
  if (!ok) {
    *error = escape_bytes(idx) + ": the catalog could not be written (B-tree error " +
             std::to_string(bt_errno) + ")";
    return false;
  }
  if (!put_new_file(db_new, db, error)) return false;
  db_new.clear();
  if (!put_new_file(idx_new, idx, error)) {
    pf_remove(db.c_str());  // made by this call, and empty: no half table stays
    return false;
  }
  idx_new.clear();
  if (pf_sync_dir(idx.c_str()) != 0) {  // the names may not last: the table is not made
    *error = escape_bytes(dir) + ": the directory cannot be synced";
    pf_remove(idx.c_str());
    pf_remove(db.c_str());
    return false;
  }
  return true;
}

void declare_table_groups() {
  static bool done = false;
  if (done) return;
  done = true;
  for (const Translation* tr : kTranslations) {
    const char* verses[] = {tr->verse_table, tr->topic_table};
    const char* practice[] = {tr->card_table, tr->log_table};
    db_group(verses, 2);
    db_group(practice, 2);
  }
}

void use_table_groups() {
  declare_table_groups();
  db_use_log(true);
}
