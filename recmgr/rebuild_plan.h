// SPDX-License-Identifier: MIT
// The record manager's face for vu_diz, which reads and writes no byte of a
// table itself: the header of an empty data file, catalog entries, and the
// heart of vu_diz rebuild, apart from any file: from a data file's bytes
// and a catalog, the data file as it must be (damaged stretches turned into
// free space, the blocks after them found again, free neighbours merged, a
// second copy of a record under one key of the table's own index, or with
// one value of the table's unique fields, freed) and every entry of its new
// index file. The data file's bytes are read and written through format.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recmgr/recmgr.h"

// The catalog entry's key of an index: 0x00, its name, each key field, each
// ended by a NUL.
std::string db_catalog_key(const IndexDef& index);
// The header of an empty data file with these fields (its whole content).
std::string db_header_image(const std::vector<std::string>& fields);

struct RebuildEntry {
  std::string key;
  int32_t address;
  int16_t duplicates;
};

// What an old index file still tells, read page by page from its leaves
// (so a broken tree above them does not hide them): the catalog entries,
// the keys with the addresses they name, the places of free blocks.
struct OldIndex {
  bool found = false;  // a file with at least one readable leaf
  std::vector<IndexDef> catalog;
  std::vector<std::pair<std::string, int32_t>> keys;  // first byte 1 to 127
  std::vector<int32_t> free_blocks;                   // offsets
  int16_t mark = 0;                                   // its state mark (kMarkOpen: a change was under way)
  int32_t mark_length = 0;  // the data file's length the mark names (open: at the last flush; 0 unknown)
};
OldIndex read_old_index(const std::string& bytes);

// The field names of a data file's header as the record manager reads
// them; empty when the header cannot be right.
std::vector<std::string> data_fields(const std::string& data);
// A data file's header made again when it is damaged and the table's
// fields are known: `forms` are the field lists the table may have on disk.
// A header that names the fields of one of them, or its first ones (an
// older form), names compared ignoring case, is sound and left. Else the form whose names stand in the file
// after N and F, or else whose header length is followed by a run of records of its fields (or by the end of
// the file), has its header written over the file's first bytes. Returns what was done ("" when nothing was).
std::string restore_header(std::string* data, const std::vector<std::vector<std::string>>& forms);
// Whether a catalog describes a table with these fields: not empty, ids 0
// to 127 without repeats, every key field one of the table's, and an index
// named `own` (the table's own, compared ignoring case) with keys.
bool catalog_fits(const std::vector<IndexDef>& catalog, const std::vector<std::string>& fields,
                  const std::string& own);

struct RebuildPlan {
  std::string error;               // the header cannot be right: nothing else is set
  bool data_changed = false;       // the data bytes were changed and must be written back
  std::vector<std::string> notes;  // "offset N: ...", one a repair or a record left out of an index
  // One line per record that could not be kept ("offset N: ..."), and
  // whether bytes that may have held a live record were given up (damage
  // inside the file, or at its end where the old index names a record).
  std::vector<std::string> lost;
  bool lost_data = false;
  // Records left out of the table whose fields are still whole (a second
  // copy freed, a record inside a free block): each one's offset and
  // values, so that they can be kept apart from the table.
  std::vector<std::pair<int32_t, std::vector<std::string>>> set_aside;
  std::vector<RebuildEntry> entries;
  int records = 0, free_blocks = 0, keys = 0;
  int keys_left_out = 0;  // keys too long for the library: their records stay outside that index
};

// Plans the rebuild of a data file whose bytes are *data (changed in place).
// `old`, when given, lends the addresses it names to find blocks again after
// damage and to choose between two copies of one record; `own` names the
// index whose keys are unique (the table's own index), none when empty;
// `unique` the fields whose values no two records share (see unique_fields).
RebuildPlan plan_rebuild(std::string* data, const std::vector<IndexDef>& catalog,
                         const OldIndex* old = nullptr, const std::string& own = "",
                         const std::vector<std::string>& unique = {});
