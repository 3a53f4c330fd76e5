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
int cmd_search(const std::vector<std::string>& args);
// The topic names of the database, one a line, for shell completion.
int cmd_topics(const std::vector<std::string>& args);
int cmd_schedule(const std::vector<std::string>& args);  // schedule.cpp
extern const char* const kScheduleHelp;
int cmd_practice(const std::vector<std::string>& args);  // practice.cpp
extern const char* const kPracticeHelp;

// Every record of an index as strings, in index order.
std::vector<std::vector<std::string>> read_all_records(DbTable* t, DbIndex* i);
