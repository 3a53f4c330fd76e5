// SPDX-License-Identifier: MIT
// vu_diz rebuild's plan for one table of the verse database, and the
// writing of its entries: the plan itself is the record manager's
// (recmgr/rebuild_plan.h), so that no byte of a table is parsed here.
// The entries go into an index through the library alone, so the same code
// runs on disk and over the in-memory file layer.
#pragma once

#include <string>
#include <vector>

#include "dbfiles/schema.h"
#include "recmgr/rebuild_plan.h"
#include "recmgr/recmgr.h"

// The rebuild of table t as vu_diz rebuild plans it, apart from any file:
// the catalog of the old index when it describes the table, else t's
// standard one (*standard set); the old index lent; t's own index and its
// unique fields named. On failure: the plan's error is set, and *catalog is
// empty when no catalog describes the table.
RebuildPlan plan_table_rebuild(const TableDef& t, std::string* data, const OldIndex& old,
                               std::vector<IndexDef>* catalog, bool* standard);

// The known tables other than t whose fields, as one of the forms they may
// have on disk, a data file's header names (`fields`, as data_fields reads
// them): a data file holding another table's records, as a rename or a copy
// over it leaves it. Empty when the header names one of t's own forms (or
// its first fields), or no known table's.
std::vector<std::string> tables_named_by_header(const TableDef& t, const std::vector<std::string>& fields);
// The fields the header of the data file at path names (data_fields on its
// first bytes, read through the platform layer); empty when it cannot be
// read or is no header.
std::vector<std::string> data_file_fields(const std::string& path);

// Inserts every entry into the index file `index_name`, which must hold an
// empty tree (see empty_index_page). Returns the entries that failed.
int write_entries(const char* index_name, const RebuildPlan& plan);
