// SPDX-License-Identifier: MIT
// Debug aids of the B-tree library: the invariant checker and the page dump.
// Not part of the library's public face (btree.h); used by tests and tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "btree/btree.h"

// Walks the whole file behind an open handle, through the pool (so that it
// sees changes not yet written), and appends one line per broken invariant
// to `problems`, each "NAME page N: ...". Keys are ordered by `compare`, or
// by the handle's comparison when null. Read-only and bounded: never loops
// on damaged links. Returns the number of problems found; a handle that is
// not open counts as one (and sets the codes as every call does).
int bt_check(BtTree* tree, std::vector<std::string>* problems, BtCompare compare = nullptr);

// The same for an index file on disk, read directly (never written). `label`
// names the file in messages (default: the path's last component). A file
// that cannot be opened, read or whose check word is wrong: one problem.
int bt_check_file(const char* path, std::vector<std::string>* problems, BtCompare compare = nullptr,
                  const char* label = nullptr);

// Prints the header and every page (or only `page` when >= 0) of an index
// file: kind, links, count, slots with their keys shown safely, and the byte
// balance header + slots + keys + free = page size. Returns 0; 1 when the
// header's check word or page size is wrong or a page asked for cannot be
// read (what can be read is printed); -1 when the file cannot be read.
int bt_dump_file(const char* path, FILE* out, int32_t page = -1);
