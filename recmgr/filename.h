// SPDX-License-Identifier: MIT
// Every file name of a table, in one place: its data file NAME.DB, its index
// file NAME.IDX and its log NAME.LOG; the working name of a new copy of a
// file made beside it before it takes the file's name (FILE.new, FILE.new.1,
// ...) and the names a replaced file is kept under (FILE.bak, FILE.bak.1,
// ...). The record manager opens tables by these names and vu_diz makes,
// replaces and backs up their files by them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class TableFile : uint8_t {
  kData,   // the records
  kIndex,  // the B-tree of the table's indexes and free space
  kLog,    // the write-ahead log of the table's lock group
};

// The extension of a table's file: ".DB", ".IDX" or ".LOG", as the record
// manager names the files it opens (DOS names, which the platform finds in
// any case); in lower case when `lower`, as vu_diz names the files it makes.
// Inline, so that a name made from it is measured as a literal would be.
constexpr const char* table_extension(TableFile kind, bool lower = false) {
  switch (kind) {
    case TableFile::kData:
      return lower ? ".db" : ".DB";
    case TableFile::kIndex:
      return lower ? ".idx" : ".IDX";
    case TableFile::kLog:
      return lower ? ".log" : ".LOG";
  }
  return "";
}
// The DOS name of a table's file in the working directory, as the record
// manager opens it: C:NAME.DB for the data file of the table NAME.
std::string table_dos_name(std::string_view table, TableFile kind);
// The working name of the n-th attempt at a new file beside `file`:
// FILE.new (n 0), else FILE.new.N.
std::string new_file_name(std::string_view file, int n = 0);
// The n-th name a replaced `file` may be kept under: FILE.bak (n 0), else
// FILE.bak.N.
std::string backup_file_name(std::string_view file, int n = 0);
