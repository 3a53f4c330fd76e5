// Helpers of vu_diz: options, private copies of tables (so that read-only
// subcommands open tables through the record manager without writing a byte
// of the originals), and a scoped change of the working directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "tools/vu_diz/schema.h"

struct Options {
  std::string dir = ".";
  std::vector<const TableDef*> tables;  // the tables asked for
  std::string translation;              // KJV, NIV or empty
  std::vector<std::string> rest;        // other arguments, in order
  std::vector<std::pair<std::string, std::string>> flags;  // --name value
  bool dry_run = false;
  std::string error;
};

// Parses [DIR] [--table NAME] [--translation KJV|NIV] and the flags named in
// `valued` (each takes a value). Sets error on a bad argument.
Options parse_options(const std::vector<std::string>& args, const std::vector<std::string>& valued = {});
std::string flag(const Options& o, const std::string& name, const std::string& fallback = "");

// The tables of a translation, or all four when code is empty.
std::vector<const TableDef*> tables_of(const std::string& code);

// The verse database's rules on text, shared by check and import: UTF-8
// of printable characters; widths count characters, not bytes.
inline bool text_printable(const std::string& s) { return utf8_printable(s); }
inline bool one_to_three_digits(const std::string& s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
// A-Z as a-z, the way the indexes compare names.
inline std::string fold_letters(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// The whole of a file, or empty when it cannot be read.
std::string read_file_text(const std::string& path);

class ScopedDir {
 public:
  explicit ScopedDir(const std::string& dir);
  ~ScopedDir();
  bool ok() const { return ok_; }

 private:
  std::filesystem::path old_;
  bool ok_ = false;
};

// Copies tables' files (the data file, and the index file when with_index)
// into a new private directory, removed with the object.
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
