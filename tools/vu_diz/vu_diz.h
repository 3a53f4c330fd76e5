// SPDX-License-Identifier: MIT
// The subcommands of vu_diz, one per file, and what they share: the exit
// statuses (repair/repair.h's ExitStatus) and the usage refusal.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "recmgr/recmgr.h"
#include "repair/repair.h"
#include "tools/vu_diz/options.h"

// A subcommand: its name, usage line (which also lists the options it
// takes), help text and what runs it. The table is in commands.cpp.
struct Command {
  const char* name;
  const char* usage;
  const char* help;
  int (*run)(const std::vector<std::string>& args);
  bool listed = true;  // false: for scripts only, left out of the list and of completion
};
std::span<const Command> commands();
// The subcommand of that name, or null.
const Command* find_command(const std::string& name);
// "usage: ..." and the usage line of every listed subcommand.
void list_commands(FILE* out);

// Prints "vu_diz COMMAND: message" and the subcommand's usage line on
// standard error. Returns kExitCannotRun.
int usage_error(const std::string& command, const std::string& message);

// The value of --retention (schedule, practice): a number above 0 and at
// most 1. On failure: false, *out unchanged.
bool parse_retention(const std::string& text, double* out);

int cmd_help(const std::vector<std::string>& args);
int cmd_sample(const std::vector<std::string>& args);  // create.cpp
int cmd_check(const std::vector<std::string>& args);
int cmd_export(const std::vector<std::string>& args);
int cmd_import(const std::vector<std::string>& args);
// Changes between two saves of vu_diz import and fill (500: every few
// hundred verses, so that one cut off keeps whole batches); tests set
// fewer. A value below 1 counts as 1.
extern int g_write_batch;
int cmd_rebuild(const std::vector<std::string>& args);
// Makes the empty tables in DIR (create.cpp); --force moves what is in the way aside.
int cmd_create(const std::vector<std::string>& args);
int cmd_dump(const std::vector<std::string>& args);
int cmd_fill(const std::vector<std::string>& args);
int cmd_cards(const std::vector<std::string>& args);
int cmd_search(const std::vector<std::string>& args);
// The topic names of the database, one a line, for shell completion.
int cmd_topics(const std::vector<std::string>& args);
int cmd_schedule(const std::vector<std::string>& args);  // schedule.cpp
extern const char* const kScheduleHelp;
int cmd_optimize(const std::vector<std::string>& args);  // optimize.cpp
extern const char* const kOptimizeHelp;
int cmd_practice(const std::vector<std::string>& args);  // practice.cpp
extern const char* const kPracticeHelp;
