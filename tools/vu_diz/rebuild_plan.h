// The heart of vu_diz rebuild, apart from any file: from a data file's bytes
// and a catalog, the data file as it must be (bytes after damage turned into
// free space, free neighbours merged) and every entry of its new index file.
// The entries go into an index through the library alone, so the same code
// runs on disk and over the in-memory file layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recmgr/recmgr.h"
#include "tools/vu_diz/schema.h"

struct RebuildEntry {
  std::string key;
  int32_t address;
  int16_t duplicates;
};

struct RebuildPlan {
  std::string error;               // the header cannot be right: nothing else is set
  bool data_changed = false;       // the data bytes were changed and must be written back
  std::vector<std::string> notes;  // "offset N: ...", one a repair or a record left out of an index
  std::vector<RebuildEntry> entries;
  int records = 0, free_blocks = 0, keys = 0;
  int keys_left_out = 0;  // keys too long for the library: their records stay outside that index
};

// Plans the rebuild of a data file whose bytes are *data (changed in place).
RebuildPlan plan_rebuild(std::string* data, const std::vector<IndexDef>& catalog);

// The catalog of an open table, in catalog order.
std::vector<IndexDef> table_catalog(DbTable* table);

// Inserts every entry into the index file `index_name`, which must hold an
// empty tree (see empty_index_page). Returns the entries that failed.
int write_entries(const char* index_name, const RebuildPlan& plan);
