// SPDX-License-Identifier: MIT
// The subcommands of vu_diz, one per file, and what they share: the exit
// statuses, the usage refusal and the editor's words for a locked database.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "recmgr/recmgr.h"

// Every subcommand ends with one of these.
enum ExitStatus {
  kExitFine = 0,       // done; for check, nothing found
  kExitProblems = 1,   // it ran and found problems, or refused or skipped some input
  kExitCannotRun = 2,  // bad arguments, or it could not run (files missing, in use, unwritable)
};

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

// The editor's message when another program holds the tables.
inline constexpr const char* kInUseMessage = "The database is in use by another program.";

// Prints "vu_diz COMMAND: message" and the subcommand's usage line on
// standard error. Returns kExitCannotRun.
int usage_error(const std::string& command, const std::string& message);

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
// The rebuild of vu_diz rebuild for tables whose session was cut off (their
// index files marked open): each table rebuilt under an exclusive lock,
// with numbered backups, then the practice tables reconciled. Its report
// goes to standard output. Returns rebuild's exit status.
struct TableDef;
int rebuild_cut_off(const std::string& dir, const std::vector<const TableDef*>& tables);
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
int cmd_practice(const std::vector<std::string>& args);  // practice.cpp
extern const char* const kPracticeHelp;

struct TableDef;
// Checks table t of dir in place without writing a byte or taking a lock
// (the caller holds it): the B-tree checker on its index file, the record
// manager's whole-table checker, its own index; with `records`, reads every
// record of that index and sets *read. Appends one line per problem.
// Returns false when the directory cannot be entered.
bool check_table(const std::string& dir, const TableDef& t, std::vector<std::string>* problems,
                 std::vector<std::vector<std::string>>* records = nullptr, bool* read = nullptr);
// The verse database's own rules (topics and verses) on those of `tables`
// that are topic and verse tables, read in place as check_table reads them
// (the caller holds the lock), as vu_diz check applies them to the same
// tables. One line per problem,
// escaped for the terminal; empty when they pass.
std::vector<std::string> verse_rule_problems(const std::string& dir,
                                             const std::vector<const TableDef*>& tables);
// Every record of an index as strings, in index order.
std::vector<std::vector<std::string>> read_all_records(DbTable* t, DbIndex* i);
// db_open for a caller that reads the fields of a standard table by
// position. On failure: null, db_errno set; a data file whose header counts
// other fields than the table's definition is closed again with
// DBE_FIELD_COUNT, so that no caller indexes past the fields read.
DbTable* open_table(const char* name);
