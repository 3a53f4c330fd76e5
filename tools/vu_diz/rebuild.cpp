// vu_diz rebuild: a new index file for a table, made from its data file,
// which is the truth. The catalog comes from the old index file when the
// record manager can still read it, else from the table's standard
// definition. Every record gets its keys and every free block its two
// entries; neighbouring free blocks are merged and bytes after damage in
// the data file are turned into free space, both reported. The new file is
// written beside the old one, checked, synced and renamed into place; the
// old one is kept as NAME.idx.bak.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "btree/btree.h"
#include "btree/check.h"
#include "platform/file.h"
#include "recmgr/check.h"
#include "recmgr/recmgr.h"
#include "tools/vu_diz/copy.h"
#include "tools/vu_diz/practice_tools.h"
#include "tools/vu_diz/rebuild_plan.h"
#include "tools/vu_diz/vu_diz.h"

namespace {

// The catalog of the old index file, when the record manager reads it.
bool old_catalog(const std::string& dir, const TableDef& t, std::vector<IndexDef>* out) {
  if (!std::filesystem::exists(index_path(dir, t))) return false;
  TableCopy copy(dir, {&t}, true);
  if (!copy.ok()) return false;
  ScopedDir in(copy.path());
  DbTable* table = db_open(t.name.c_str());
  bool ok = table != nullptr && db_errno == 0;
  if (ok) *out = table_catalog(table);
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
  }
  RebuildPlan plan = plan_rebuild(&data, catalog);
  if (!plan.error.empty()) {
    std::fprintf(stderr, "vu_diz rebuild: %s: %s\n", db_path.c_str(), plan.error.c_str());
    return 2;
  }
  if (!from_old) std::printf("%s: the old index file cannot be read; using the standard catalog\n", name.c_str());
  for (const std::string& note : plan.notes)
    std::printf(note.rfind("offset ", 0) == 0 ? "%s.db %s\n" : "%s: %s\n", name.c_str(), note.c_str());
  if (plan.data_changed) {
    std::filesystem::copy_file(db_path, db_path + ".bak", std::filesystem::copy_options::overwrite_existing);
    if (!write_file_synced(db_path, data)) {
      std::fprintf(stderr, "vu_diz rebuild: cannot write %s\n", db_path.c_str());
      return 2;
    }
    std::printf("%s.db: the data file was changed; the old one is kept as %s.db.bak\n", name.c_str(), name.c_str());
  }
  // The new index file, entry by entry.
  const std::string fresh = idx_path + ".new";
  if (!write_file_synced(fresh, empty_index_page())) {
    std::fprintf(stderr, "vu_diz rebuild: cannot write %s\n", fresh.c_str());
    return 2;
  }
  int failures = write_entries(fresh.c_str(), plan);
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
  std::printf("%s: rebuilt from %d records and %d free blocks (%d keys)%s\n", name.c_str(), plan.records,
              plan.free_blocks, plan.keys, kept.c_str());
  return 0;
}

}  // namespace

int cmd_rebuild(const std::vector<std::string>& args) {
  Options o = parse_options(args);
  if (!o.error.empty()) return usage_error("rebuild", o.error);
  if (o.rest.size() > 1) return usage_error("rebuild", "one directory only");
  std::string dir = o.rest.empty() ? "." : o.rest[0];
  add_practice_tables(dir, args, &o);
  // Every table's lock first: a table in use refuses the whole rebuild
  // before any file changes (the practice tables come with the verses').
  std::vector<const TableDef*> present;
  for (const TableDef* t : o.tables)
    if (std::filesystem::exists(data_path(dir, *t))) present.push_back(t);
  auto lock = std::make_unique<TableLock>(dir, present, true);
  if (!lock->ok()) {
    std::fprintf(stderr, "vu_diz rebuild: %s\n", lock->error().c_str());
    return 2;
  }
  int status = 0;
  for (const TableDef* t : o.tables) {
    if (!std::filesystem::exists(data_path(dir, *t))) {
      std::fprintf(stderr, "vu_diz rebuild: %s is missing\n", data_path(dir, *t).c_str());
      status = 2;
      continue;
    }
    int r = rebuild_table(dir, *t);
    if (r != 0) status = r;
  }
  lock.reset();  // the reconcile opens the practice tables, which takes their locks
  if (status == 0) status = reconcile_practice(dir, o.tables);
  return status;
}
