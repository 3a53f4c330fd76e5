// SPDX-License-Identifier: MIT
// Which practice tables (the card table and review log of each
// translation) check and rebuild take, and what export and import do with
// them.
#pragma once

#include <string>
#include <vector>

#include "tools/vu_diz/options.h"

// Adds to o->tables the practice tables of the translations asked for
// (every translation when none) that have a file in dir. Tables named with
// --table are left as they are.
void add_practice_tables(const std::string& dir, Options* o);
// vu_diz export --practice and import --practice, on the arguments export
// and import have read.
int cmd_export_practice(const Options& o);
int cmd_import_practice(const Options& o);
