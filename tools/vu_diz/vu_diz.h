// The subcommands of vu_diz, one per file.
#pragma once

#include <string>
#include <vector>

#include "recmgr/recmgr.h"

int cmd_check(const std::vector<std::string>& args);
int cmd_export(const std::vector<std::string>& args);
int cmd_import(const std::vector<std::string>& args);
int cmd_rebuild(const std::vector<std::string>& args);
int cmd_dump(const std::vector<std::string>& args);
int cmd_fill(const std::vector<std::string>& args);
int cmd_cards(const std::vector<std::string>& args);

struct TableDef;
// Checks table t of dir in place without writing a byte or taking a lock
// (the caller holds it): the B-tree checker on its index file, the record
// manager's whole-table checker, its own index; with `records`, reads every
// record of that index and sets *read. Appends one line per problem.
// Returns false when the directory cannot be entered.
bool check_table(const std::string& dir, const TableDef& t, std::vector<std::string>* problems,
                 std::vector<std::vector<std::string>>* records = nullptr, bool* read = nullptr);
// Every record of an index as strings, in index order.
std::vector<std::vector<std::string>> read_all_records(DbTable* t, DbIndex* i);
