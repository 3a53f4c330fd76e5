// SPDX-License-Identifier: MIT
// What check, rebuild, export and import do with the practice tables (the
// card table and review log of each translation).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "repair/files.h"

// Adds to o->tables the practice tables of the translations asked for
// (every translation when none) that have a file in dir. Tables named with
// --table are left as they are.
void add_practice_tables(const std::string& dir, Options* o);
// Reports every card that disagrees with its review log, reading private
// copies of the tables: report(card table's name, line). Returns the number
// of problems reported.
int check_practice(const std::string& dir, const std::vector<const TableDef*>& tables,
                   const std::function<void(const std::string&, const std::string&)>& report);
// Puts every card in agreement with its review log in the translations whose
// practice tables are among `tables`, saying what it changed. 0, or 2 when it
// could not.
int reconcile_practice(const std::string& dir, const std::vector<const TableDef*>& tables);
// vu_diz export --practice and import --practice, on the arguments export
// and import have read.
int cmd_export_practice(const Options& o);
int cmd_import_practice(const Options& o);
