// SPDX-License-Identifier: MIT
// The file work of checking and rebuilding tables: private copies of tables
// (so that read-only work opens tables through the record manager without
// writing a byte of the originals), locks on tables and read-only mode;
// and, from dbfiles/, the scoped change of the working directory
// (database_dir.h) and whole files read, copied and replaced beside
// (replace.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbfiles/database_dir.h"
#include "dbfiles/replace.h"
#include "dbfiles/schema.h"

// Read-only mode of the file layer while it lives: tables opened in place
// through the record manager cannot be written, and take no lock of their
// own (the caller holds a TableLock). Guards may nest.
class ReadOnlyFiles {
 public:
  ReadOnlyFiles();
  ~ReadOnlyFiles();
  ReadOnlyFiles(const ReadOnlyFiles&) = delete;
  ReadOnlyFiles& operator=(const ReadOnlyFiles&) = delete;
};

// Copies tables' files (the data file, and the index file when with_index)
// into a new private directory in the temporary files' directory, removed
// with everything in it with the object. Only regular files
// of at most PF_MAX_FILE bytes are copied, through the platform layer; any
// other makes ok() false.
class TableCopy {
 public:
  TableCopy(const std::string& dir, const std::vector<const TableDef*>& tables, bool with_index);
  ~TableCopy();
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// The editor's message when another program holds the tables.
inline constexpr const char* kInUseMessage = "The database is in use by another program.";

// Advisory locks on the original data files of tables, held while the
// object lives: shared for readers (check, export, cards, dump), exclusive
// for writers (create --force, rebuild). A file that cannot be opened or
// locked is a refusal, never a skip: ok() is false and error() says why
// (kInUseMessage when another program holds a lock).
class TableLock {
 public:
  TableLock(const std::string& dir, const std::vector<const TableDef*>& tables, bool exclusive);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  std::vector<int> fds_;
  bool ok_ = true;
  std::string error_;
};
