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

ScopedDir::ScopedDir(const std::string& dir) : old_(std::filesystem::current_path()) {
  std::error_code ec;
  std::filesystem::current_path(dir, ec);
  ok_ = !ec;
}

ScopedDir::~ScopedDir() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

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
  std::error_code tec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(tec);
  if (tec) return;
  path_ = (tmp / "vu_diz-XXXXXX").string();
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
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

TableLock::TableLock(const std::string& dir, const std::vector<const TableDef*>& tables, bool exclusive) {
  for (const TableDef* t : tables) {
    std::string path = data_path(dir, *t);
    // A lock needs no write permission: a reader's handle takes either kind.
    int fd = pf_open_readonly(path.c_str());
    if (fd < 0) {
      ok_ = false;
      error_ = pf_kind(path.c_str()) == PF_KIND_NONE ? path + " is missing"
                                                     : path + " cannot be opened, so it cannot be locked";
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
