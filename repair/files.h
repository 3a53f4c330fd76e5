// SPDX-License-Identifier: MIT
// The file work of checking and rebuilding tables: whole files read and
// copied through the platform layer, files replaced beside and renamed into
// place, private copies of tables (so that read-only work opens tables
// through the record manager without writing a byte of the originals), locks
// on tables, read-only mode and a scoped change of the working directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dbfiles/schema.h"

// The whole of a regular file of at most `limit` bytes, read through the
// platform layer (a FIFO or device is refused without waiting on it).
// On failure: false, with `error` saying why.
bool read_whole_file(const std::string& path, std::string* bytes, std::string* error,
                     int64_t limit = 2147483647);
// The whole of a file, or empty when it cannot be read.
std::string read_file_text(const std::string& path);

// Copies the regular file from (at most PF_MAX_FILE bytes) to the new file
// to, through the file layer. Requires: to names nothing.
// On failure: false; a FIFO, device or oversized file is refused.
bool copy_whole_file(const std::string& from, const std::string& to);

// Replacing files. A file is replaced only by a complete, synced new file
// renamed over it, and its old contents are kept under a name no file has.
//
// The first of path.bak, path.bak.1, path.bak.2, ... that names nothing
// (not even a dangling symlink).
std::string backup_name(const std::string& path);
// Writes bytes to a new file beside path (path.new, else path.new.1, ...;
// a regular file left there by a program killed midway is removed first)
// and syncs it. Returns its name. On failure: empty, with `error` set, and
// nothing left behind.
std::string write_beside(const std::string& path, const std::string& bytes, std::string* error);
// Makes a new, empty file beside path as write_beside does, and gives its
// name; the file is closed. On failure: empty, with `error` set.
std::string create_beside(const std::string& path, std::string* error);
// Keeps the file at path under backup_name(path) (a second name for the
// same file, or a synced copy where links are not possible), without
// touching path. Returns the backup's name. On failure: empty, `error` set.
std::string keep_backup(const std::string& path, std::string* error);
// Renames fresh over path and syncs the directory. On failure: false, with
// `error` set; path is as it was.
bool put_in_place(const std::string& fresh, const std::string& path, std::string* error);
// Moves path aside to backup_name(path), which it returns; the directory is
// synced. On failure: empty, `error` set, path as it was.
std::string move_aside(const std::string& path, std::string* error);

class ScopedDir {
 public:
  explicit ScopedDir(const std::string& dir);
  ~ScopedDir();
  bool ok() const { return ok_; }

 private:
  std::filesystem::path old_;
  bool ok_ = false;
};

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
// into a new private directory, removed with the object. Only regular files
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
