// SPDX-License-Identifier: MIT
// The files of a verse database's tables (verse/schema.h) and how to make
// them empty.
#pragma once

#include <string>
#include <vector>

#include "verse/schema.h"

// The file names of a table in dir as every program finds them (the
// platform's DOS-name mapping: QV_KJV.DB, else any case variant of it), or
// dir/name.db and dir/name.idx when they do not exist.
std::string data_path(const std::string& dir, const TableDef& t);
std::string index_path(const std::string& dir, const TableDef& t);
// The last component of a path: a table file's own name (qv_kjv.db).
std::string path_leaf(const std::string& path);
// Whether something has the name `path`, not following a symlink there
// (a dangling one counts).
bool names_something(const std::string& path);

// An index file holding only its header page: no pages, no entries.
std::string empty_index_page();
// The catalog entry of an index: 0x00, its name, each key field, each ended by a NUL.
std::string catalog_key(const IndexDef& index);

// Makes the two files of an empty table, each written whole and synced
// beside its name (NAME.db.new, NAME.idx.new) before it is named, the data
// file first; then syncs the directory. Never overwrites.
// On failure: false with `error` set, when a file exists or cannot be
// written; the files this call made are removed again.
bool create_table(const std::string& dir, const TableDef& t, std::string* error);

// Declares the lock groups of a verse database to the record manager (each
// translation's verses and topics; its practice cards and review log: the
// tables a program changes together, each group one write-ahead log named
// after its first table), so that an open of any of their tables recovers
// a log left behind first. A second call does nothing.
void declare_table_groups();
// Declares the groups and turns the log on: the programs' own setting.
void use_table_groups();
