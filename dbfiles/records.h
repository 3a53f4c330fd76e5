// SPDX-License-Identifier: MIT
// The one reader of a table's records as strings: the record under an
// index's cursor, each field in record order. Any bytes are accepted: a
// field holds what the data file holds, up to its NUL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recmgr/recmgr.h"

// Reads the record under the cursor of index i into *fields, one string per
// field of the table (a field the record lacks reads as empty), and its
// length word into *length when given. Returns false, *fields unspecified,
// when the table has no fields or more than 64, or when db_reclen or db_read
// does not give 1 (db_errno says why, or the cursor is on no record).
bool read_fields(DbTable* t, DbIndex* i, std::vector<std::string>* fields, int16_t* length = nullptr);
