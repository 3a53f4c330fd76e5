// SPDX-License-Identifier: MIT
// Debug aid of the record manager: the whole-table checker. Not part of the
// record manager's public face (recmgr.h); used by tests and tools.
#pragma once

#include <string>
#include <vector>

#include "recmgr/recmgr.h"

// Checks an open table as a whole and appends one line per problem, each
// "NAME.DB offset N: ..." or "NAME.IDX page N: ...": the data file's blocks
// tile it from the header to the end; every free block has exactly its size
// entry and its address entry and no two free blocks are neighbours (unless
// together over 32767 bytes); every record has exactly one key in each
// B-tree index and every key designates the start of a live record whose
// fields give that key; the B-tree itself passes the library's checker.
// Moves only the table's catalog cursor. Returns the number of problems.
int db_check(DbTable* table, std::vector<std::string>* problems);

// The ordering of the mixed entries of a table's index file: free-space
// entries (0xFE, 0xFF) by their bytes, all others folding A-Z.
int db_entry_compare(const unsigned char* a, int16_t la, const unsigned char* b, int16_t lb);
