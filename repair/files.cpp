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

TableLock::TableLock(const std::string& dir, const std::vector<const TableDef*>& tables, bool exclusive) {
  // A log left by a program that stopped holds the newest committed state
  // of its group: it is copied into the files first, so that what is read
  // or replaced here is that state (and no log names replaced files).
  {
    ScopedDir in(dir);
    for (const TableDef* t : tables) {
      if (!in.ok() || db_recover(t->name.c_str()) == 1) continue;
      ok_ = false;
      error_ = db_errno == DBE_LOCKED ? std::string(kInUseMessage)
                                      : t->name + ": its write-ahead log cannot be recovered (" +
                                            db_log_text() + "); run vu_diz rebuild after moving it away";
      return;
    }
  }
  for (const TableDef* t : tables) {
    std::string path = data_path(dir, *t);
    // A lock needs no write permission: a reader's handle takes either kind.
    int fd = pf_open_readonly(path.c_str());
    if (fd < 0) {
      ok_ = false;
      error_ = escape_bytes(path) + (pf_kind(path.c_str()) == PF_KIND_NONE
                                         ? " is missing"
                                         : " cannot be opened, so it cannot be locked");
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
