// SPDX-License-Identifier: MIT
#include "repair/files.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/escape.h"
#include "platform/file.h"
#include "platform/names.h"
#include "recmgr/filename.h"
#include "recmgr/recmgr.h"

namespace {
int g_read_only_depth = 0;
}  // namespace

ReadOnlyFiles::ReadOnlyFiles() {
  if (g_read_only_depth++ == 0) pf_set_read_only(true);
}

ReadOnlyFiles::~ReadOnlyFiles() {
  if (--g_read_only_depth == 0) pf_set_read_only(false);
}

TableCopy::TableCopy(const std::string& dir, const std::vector<const TableDef*>& tables, bool with_index) {
  const std::string tmp = pf_temp_dir();
  if (tmp.empty()) return;
  path_ = tmp + (tmp.back() == '/' ? "" : "/") + "vu_diz-XXXXXX";
  if (pf_make_temp_dir(&path_) != 0) {
    path_.clear();
    return;
  }
  ok_ = true;
  for (const TableDef* t : tables) {
    if (ok_) ok_ = copy_whole_file(data_path(dir, *t), data_path(path_, *t));
    if (ok_ && with_index && pf_kind(index_path(dir, *t).c_str()) != PF_KIND_NONE)
      ok_ = copy_whole_file(index_path(dir, *t), index_path(path_, *t));
  }
}

TableCopy::~TableCopy() {
  if (!path_.empty()) pf_remove_tree(path_.c_str());
}

std::string log_failure(const std::string& table) {
  const std::string file = db_log_file();
  // The name as it is on disk ("qv_kjv.log"), else as the record manager
  // wrote it, without its drive.
  char host[4096];
  std::string shown = file;
  if (!file.empty() && pf_map_name(file.c_str(), host, sizeof host)) shown = host;
  if (shown.rfind("C:", 0) == 0 || shown.rfind("c:", 0) == 0) shown.erase(0, 2);
  while (!shown.empty() && shown[0] == '\\') shown.erase(0, 1);
  if (shown.rfind("./", 0) == 0) shown.erase(0, 2);
  shown = escape_bytes(shown);
  const bool is_log = file.size() > 4 && strcasecmp(file.c_str() + file.size() - 4, ".LOG") == 0;
  const std::string problem = file.empty() ? "" : pf_file_problem(file.c_str(), !pf_read_only());
  if (problem.empty() || problem == "is missing")
    return table + ": its write-ahead log cannot be recovered (" + shown + ": " + db_log_text() +
           "); run vu_diz rebuild after moving it away";
  const std::string what = is_log ? shown + ", the write-ahead log of " + table + "," : shown;
  if (problem.rfind("is owned by another user", 0) == 0)
    return what + " " + problem + "; run the command as its owner";
  return what + " " + problem + (is_log ? "; move it away, then run vu_diz rebuild" : "; nothing was opened");
}

TableLock::TableLock(const std::string& dir, const std::vector<const TableDef*>& tables, bool exclusive) {
  // A log left by a program that stopped holds the newest committed state
  // of its group: it is copied into the files first, so that what is read
  // or replaced here is that state (and no log names replaced files).
  {
    ScopedDir in(dir);
    for (const TableDef* t : tables) {
      if (!in.ok() || db_recover(t->name.c_str()) == 1) continue;
      ok_ = false;
      error_ = db_errno == DBE_LOCKED ? std::string(kInUseMessage) : log_failure(t->name);
      return;
    }
  }
  for (const TableDef* t : tables) {
    std::string path = data_path(dir, *t);
    // A lock needs no write permission: a reader's handle takes either kind.
    int fd = pf_open_readonly(path.c_str());
    if (fd < 0) {
      ok_ = false;
      const std::string problem = pf_file_problem(path.c_str(), false);
      error_ = escape_bytes(path) + (problem == "is missing" ? " is missing"
                                     : problem.empty()       ? " cannot be opened, so it cannot be locked"
                                                             : " " + problem + ", so it cannot be locked");
      return;
    }
    fds_.push_back(fd);
    if (pf_lock(fd, exclusive) != 0) {
      ok_ = false;
      error_ = kInUseMessage;
      return;
    }
  }
}

TableLock::~TableLock() {
  for (int fd : fds_) pf_close(fd);
}
