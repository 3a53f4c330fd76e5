// SPDX-License-Identifier: MIT
// Every file name of a table; see filename.h.
#include "recmgr/filename.h"

namespace {

// Builds the names of working copies and backups: the suffix follows the whole file name, and a
// number is added only when it is not 0, so "T.DB" gives "T.DB.new", then "T.DB.new.1".
std::string numbered(std::string_view file, const char* suffix, int n) {
  std::string name(file);
  name += suffix;
  if (n != 0) name += "." + std::to_string(n);
  return name;
}

}  // namespace

std::string table_dos_name(std::string_view table, TableFile kind) {
  std::string name = "C:";
  name += table;
  name += table_extension(kind);
  return name;
}

std::string new_file_name(std::string_view file, int n) {
  return numbered(file, ".new", n);
}

std::string backup_file_name(std::string_view file, int n) {
  return numbered(file, ".bak", n);
}
