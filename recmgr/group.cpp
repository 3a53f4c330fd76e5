// SPDX-License-Identifier: MIT
// Lock groups and their write-ahead logs (recmgr.h): which tables form a
// group, opening a group's files through one log, the group's commit, and
// closing or recovering the log.
//
// Invariants after every public call:
//   1. An open DbLog has its Wal open and its files routed (wal/route.h),
//      and `tables` counts the open tables whose `log` is it; it is closed
//      (checkpointed, the log removed) when that count reaches 0.
//   2. A commit is made only by group_commit and group_leave, after every
//      open table of the group wrote its index pages and headers back: the
//      log's committed states are states between two public calls, and a
//      failed change (a table's write_failed, a failed write of the log) is
//      never committed: its transaction is dropped and the tables' pages,
//      headers and cursors with it (group_reset), or, when the log itself
//      failed, the group takes no further change this session.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "platform/file.h"
#include "platform/names.h"
#include "recmgr/filename.h"
#include "recmgr/internal.h"
#include "wal/check.h"
#include "wal/route.h"

struct DbLog {
  Wal* wal = nullptr;
  int group = -1;   // index into g_groups
  std::string dir;  // the tables' directory, as the normalised names hold it ("C:\DB\")
  int16_t tables = 0;
  bool failed = false;   // the log failed: nothing more is committed this session
  bool dropped = false;  // changes since the last commit were dropped; no change has begun since
};

namespace {

constexpr int kGroupTables = 3;
constexpr size_t kBaseLetters = 8;

struct GroupDef {
  std::vector<std::string> bases;  // upper case, the first names the log
};
std::vector<GroupDef> g_groups;
std::vector<DbLog*> g_logs;
bool g_use_log = false;
int16_t g_last_status = WAL_OK;
std::string g_last_file;  // what the last failure of a log is about (db_log_file)

std::string upper(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The directory and upper-case base name (no extension) of a normalised name.
void split_name(const char* data_name, std::string* dir, std::string* base) {
  const std::string n = data_name;
  const size_t slash = n.find_last_of('\\');
  *dir = slash == std::string::npos ? std::string() : n.substr(0, slash + 1);
  std::string b = slash == std::string::npos ? n : n.substr(slash + 1);
  const size_t dot = b.find('.');
  if (dot != std::string::npos) b.resize(dot);
  *base = upper(b);
}

int find_group(const std::string& base) {
  for (size_t g = 0; g < g_groups.size(); ++g)
    for (const std::string& b : g_groups[g].bases)
      if (b == base) return static_cast<int>(g);
  return -1;
}

// Every file of group g in dir, data then index file of each table in
// order, and its log's name.
std::vector<std::string> group_files(int g, const std::string& dir, std::string* log_name) {
  std::vector<std::string> files;
  for (const std::string& b : g_groups[static_cast<size_t>(g)].bases) {
    files.push_back(dir + b + table_extension(TableFile::kData));
    files.push_back(dir + b + table_extension(TableFile::kIndex));
  }
  *log_name = dir + g_groups[static_cast<size_t>(g)].bases.front() + table_extension(TableFile::kLog);
  return files;
}

int16_t log_fail(int16_t status) {
  g_last_status = status;
  return db_fail(status == WAL_E_LOCKED ? DBE_LOCKED : DBE_LOG);
}

// Names in g_last_file the file a failure of the group's log is about:
// the first of its files that cannot be opened, else the log.
void name_fault(const std::vector<std::string>& files, const std::string& log_name) {
  g_last_file = log_name;
  for (const std::string& f : files)
    if (!pf_file_problem(f.c_str(), !pf_read_only()).empty()) {
      g_last_file = f;
      return;
    }
}

int16_t open_wal(const std::vector<std::string>& files, const std::string& log_name, Wal** out) {
  std::vector<const char*> names;
  for (const std::string& f : files) names.push_back(f.c_str());
  const int16_t r =
      wal_open(WalConfig{}, log_name.c_str(), names.data(), static_cast<int>(names.size()), out, nullptr);
  if (r == WAL_OK) return 1;
  name_fault(files, log_name);
  return log_fail(r);
}

// Recovers and closes the log of group g in dir when one is there.
int16_t recover_group(int g, const std::string& dir) {
  std::string log_name;
  const std::vector<std::string> files = group_files(g, dir, &log_name);
  if (pf_kind(log_name.c_str()) == PF_KIND_NONE) return 1;
  // Recovery writes the files; read-only mode may not, and must not read
  // tables whose newest committed state is only in the log.
  g_last_file = log_name;
  if (pf_read_only()) return log_fail(WAL_E_FAILED);
  Wal* wal = nullptr;
  if (open_wal(files, log_name, &wal) != 1) return -1;
  const int16_t r = wal_close(wal);
  if (r != WAL_OK) g_last_file = log_name;
  return r == WAL_OK ? 1 : log_fail(r);
}

DbLog* open_log(const char* data_name) {
  std::string dir, base;
  split_name(data_name, &dir, &base);
  const int g = find_group(base);
  for (DbLog* l : g_logs)
    if (l->group == g && l->dir == dir) return l;
  return nullptr;
}

}  // namespace

int16_t db_group(const char* const* tables, int16_t count) {
  db_errno = 0;
  if (tables == nullptr || count < 1 || count > kGroupTables) return db_fail(DBE_BAD_NAME);
  GroupDef def;
  for (int16_t i = 0; i < count; ++i) {
    if (tables[i] == nullptr || std::strlen(tables[i]) == 0 || std::strlen(tables[i]) > kBaseLetters)
      return db_fail(DBE_BAD_NAME);
    const std::string b = upper(tables[i]);
    if (find_group(b) >= 0 || b.find_first_of(".\\/:") != std::string::npos) return db_fail(DBE_BAD_NAME);
    for (const std::string& have : def.bases)
      if (have == b) return db_fail(DBE_BAD_NAME);
    def.bases.push_back(b);
  }
  g_groups.push_back(def);
  return 1;
}

void db_use_log(bool on) {
  g_use_log = on;
}

bool db_shares_log(const DbTable* a, const DbTable* b) {
  return table_valid(a) && table_valid(b) && a->log != nullptr && a->log == b->log;
}

const char* db_log_text() {
  return wal_status_text(g_last_status);
}

const char* db_log_file() {
  return g_last_file.c_str();
}

int16_t db_recover(const char* name) {
  db_errno = 0;
  char data_name[80];
  if (name == nullptr || std::strlen(name) > 200 || name_normalise(name, data_name, 78) == nullptr)
    return db_fail(DBE_BAD_NAME);
  std::string dir, base;
  split_name(data_name, &dir, &base);
  const int g = find_group(base);
  if (g < 0 || open_log(data_name) != nullptr) return 1;
  return recover_group(g, dir);
}

namespace {

// The log's name of table `name`'s group, when the table is of a group and
// the log is there: 1; 0 when not; -1 (DBE_BAD_NAME).
int16_t log_there(const char* name, std::string* log_name, std::string* base_name) {
  db_errno = 0;
  char data_name[80];
  if (name == nullptr || std::strlen(name) > 200 || name_normalise(name, data_name, 78) == nullptr)
    return db_fail(DBE_BAD_NAME);
  std::string dir, base;
  split_name(data_name, &dir, &base);
  const int g = find_group(base);
  if (g < 0) return 0;
  group_files(g, dir, log_name);
  *base_name = g_groups[static_cast<size_t>(g)].bases.front() + table_extension(TableFile::kLog);
  return pf_kind(log_name->c_str()) == PF_KIND_NONE ? 0 : 1;
}

}  // namespace

int16_t db_log_check(const char* name, std::string* log, std::vector<std::string>* problems,
                     std::vector<std::string>* notes) {
  std::string log_name;
  const int16_t there = log_there(name, &log_name, log);
  if (there != 1) return there;
  WalCheckReport report;
  wal_check_file(log_name.c_str(), &report);
  // A log is replayed only onto the files of its own group.
  std::string dir, base;
  split_name(log_name.c_str(), &dir, &base);
  std::string ignored;
  std::vector<std::string> own = group_files(find_group(base), dir, &ignored);
  for (std::string& f : own) f = f.substr(dir.size());
  if (report.problems.empty() && report.files != own)
    report.problems.push_back(*log + ": its header names " +
                              (report.files.empty() ? std::string("no file") : report.files.front()) +
                              " and the rest of another group's files: it is the log of other tables");
  *problems = std::move(report.problems);
  *notes = std::move(report.notes);
  return 1;
}

int16_t db_log_dump(const char* name, std::string* log, std::string* out) {
  std::string log_name;
  const int16_t there = log_there(name, &log_name, log);
  if (there != 1) return there;
  return wal_dump_file(log_name.c_str(), out) ? 1 : db_fail(DBE_LOG);
}

int16_t group_enter(const char* data_name, DbLog** out) {
  *out = nullptr;
  std::string dir, base;
  split_name(data_name, &dir, &base);
  const int g = find_group(base);
  if (g < 0) return 1;
  if (DbLog* l = open_log(data_name)) {
    *out = l;
    ++l->tables;
    return 1;
  }
  if (!g_use_log || pf_read_only()) return recover_group(g, dir);
  std::string log_name;
  const std::vector<std::string> files = group_files(g, dir, &log_name);
  bool all_there = true;
  for (const std::string& f : files) all_there = all_there && pf_kind(f.c_str()) == PF_KIND_REGULAR;
  // A group not made whole yet (a translation's practice tables before
  // their first use) is opened as before, without a log; a log that names
  // a missing file cannot be replayed.
  if (!all_there) {
    if (pf_kind(log_name.c_str()) == PF_KIND_NONE) return 1;
    name_fault(files, log_name);
    return log_fail(WAL_E_FILE);
  }
  auto* l = new (std::nothrow) DbLog;
  if (l == nullptr) return db_fail(DBE_NO_MEMORY);
  if (open_wal(files, log_name, &l->wal) != 1) {
    delete l;
    return -1;
  }
  if (!wal_route_add(l->wal)) {
    wal_close(l->wal);
    delete l;
    return db_fail(DBE_NO_MEMORY);
  }
  l->group = g;
  l->dir = dir;
  l->tables = 1;
  g_logs.push_back(l);
  *out = l;
  return 1;
}

namespace {

// Drops the open transaction and everything of it that the group's tables
// hold in memory (their pages in the pool, their headers, the free space
// learnt, the cursors): the tables stand again as of the last commit, and
// the session can go on. False when the log failed, or a page of the group
// could not be dropped: nothing more is committed this session, and the
// close leaves the files at the last commit.
bool group_reset(DbLog* log) {
  // Every page of every file of the group leaves the pool before any header
  // is read again: a read that frees a buffer must not find a dropped page
  // of another file still dirty and write it into the log as a new change.
  bool ok = true;
  for (DbTable* t = g_db_tables; t != nullptr; t = t->next) {
    if (t->log != log) continue;
    if (t->catalog_tree != nullptr) ok = bt_drop(t->catalog_tree) == 1 && ok;
    for (DbIndex* i = t->indexes; i != nullptr; i = i->next)
      if (t->catalog_tree == nullptr && i->tree != nullptr) ok = bt_drop(i->tree) == 1 && ok;
  }
  if (wal_abort(log->wal) != WAL_OK || !ok) {
    log->failed = true;
    return false;
  }
  for (DbTable* t = g_db_tables; t != nullptr; t = t->next) {
    if (t->log != log) continue;
    if (t->catalog_tree != nullptr) ok = bt_discard(t->catalog_tree) == 1 && ok;
    for (DbIndex* i = t->indexes; i != nullptr; i = i->next) {
      if (t->catalog_tree == nullptr && i->tree != nullptr) ok = bt_discard(i->tree) == 1 && ok;
      i->state = DB_BEFORE_FIRST;
      i->position = 0;
    }
    free_space_forget(t);
    t->write_failed = false;
  }
  rec_unload();
  // Reading the headers again writes nothing: a transaction open now would
  // carry state of the dropped one.
  if (wal_txn_open(log->wal)) ok = false;
  if (!ok) log->failed = true;
  return ok;
}

// Whether a change of the group failed part way since the last commit.
bool half_changed(const DbLog* log) {
  bool half = wal_txn_failed(log->wal);
  for (DbTable* t = g_db_tables; t != nullptr; t = t->next) half = half || (t->log == log && t->write_failed);
  return half;
}

}  // namespace

int16_t db_rollback(DbTable* table) {
  db_errno = 0;
  if (!table_valid(table)) return db_fail(DBE_BAD_TABLE);
  DbLog* log = table->log;
  if (log == nullptr) return db_fail(DBE_NO_INDEX);
  if (log->failed || !group_reset(log)) return log_fail(WAL_E_FAILED);
  log->dropped = false;
  return 1;
}

int16_t group_before_change(DbLog* log) {
  if (log == nullptr) return 1;
  if (log->failed) return log_fail(WAL_E_FAILED);
  // A write of the open transaction failed where no change was told (a
  // page written back to make room for a read): the transaction is dropped
  // before the next change begins, and with it changes already reported
  // done. This change is refused and the next commit says so, so that no
  // caller counts them as saved.
  if (half_changed(log)) {
    if (!group_reset(log)) return log_fail(WAL_E_FAILED);
    log->dropped = true;
    return log_fail(WAL_E_TXN_FAILED);
  }
  log->dropped = false;
  return 1;
}

int16_t group_after_failure(DbLog* log) {
  if (log == nullptr || log->failed || !half_changed(log)) return -1;
  const int16_t error = db_errno;
  group_reset(log);
  log->dropped = true;
  db_errno = error;
  return -1;
}

int16_t group_commit(DbLog* log, bool may_checkpoint) {
  if (log->failed) return log_fail(WAL_E_FAILED);
  if (log->dropped) {
    // What was to be committed is gone with a failed change: said once.
    log->dropped = false;
    return log_fail(WAL_E_TXN_FAILED);
  }
  int16_t result = 1;
  for (DbTable* t = g_db_tables; t != nullptr; t = t->next) {
    if (t->log != log) continue;
    if (table_write_pages(t) != 1 && result == 1) result = -1;
    if (t->write_failed && result == 1) result = db_fail(DBE_LOG);
  }
  if (result != 1) {
    // Half a change is never committed: the transaction is dropped, and the
    // tables go on from the last commit.
    g_last_status = WAL_E_TXN_FAILED;
    group_reset(log);
    return -1;
  }
  const int16_t r = wal_commit(log->wal);
  if (r != WAL_OK) {
    // A commit record that could not be written fails its transaction only;
    // a failed sync fails the log (the reset then says so).
    g_last_status = r;
    group_reset(log);
    return db_fail(DBE_LOG);
  }
  // The commit is durable; a checkpoint that fails fails the log, and the
  // next change says so.
  if (may_checkpoint && wal_wants_checkpoint(log->wal) && wal_checkpoint(log->wal) != WAL_OK) {
    log->failed = true;
    g_last_status = WAL_E_FAILED;
  }
  return 1;
}

int16_t group_leave(DbLog* log) {
  if (log == nullptr) return 1;
  int16_t result = 1;
  // No checkpoint here: the last table's close makes one anyway. A drop
  // was reported when its change failed; the close's own writes commit.
  log->dropped = false;
  if (!log->failed && group_commit(log, false) != 1) result = -1;
  if (--log->tables > 0) return result;
  wal_route_remove(log->wal);
  // After a failure the open transaction is dropped here, and the files
  // take the last commit.
  const int16_t r = wal_close(log->wal);
  if (r != WAL_OK && result == 1) result = log_fail(r);
  for (size_t i = 0; i < g_logs.size(); ++i)
    if (g_logs[i] == log) g_logs.erase(g_logs.begin() + static_cast<std::ptrdiff_t>(i));
  delete log;
  return result;
}
