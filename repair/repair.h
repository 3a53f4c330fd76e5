// SPDX-License-Identifier: MIT
// Checking and repairing a verse database's tables in place, for vu_diz
// check and rebuild and for the programs that find a table a cut-off
// session left stale. Reports go to standard output (problems, what was
// done) and standard error (why it could not run); results are ExitStatus
// values, which are also vu_diz's exit statuses.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "dbfiles/schema.h"
#include "recmgr/recmgr.h"

// Where the report of a rebuild goes: what was found and done to `out`,
// why it could not run to `err` (for vu_diz, standard output and error).
struct ReportTo {
  FILE* out = stdout;
  FILE* err = stderr;
};

// vu_diz check on tables of dir: every table checked under a shared lock,
// the verse rules, the practice tables; the problems and a summary printed.
// Returns 0 when none were found, 1 when some were, 2 when it could not run.
int check_tables(const std::string& dir, const std::vector<const TableDef*>& tables);
// vu_diz rebuild on tables of dir: each table whose data file is there
// rebuilt under an exclusive lock (new files beside, checked, renamed into
// place, the old ones kept under backup names), missing topics made again,
// the verse rules checked, the practice tables reconciled.
int rebuild_tables(const std::string& dir, const std::vector<const TableDef*>& tables);
// The rebuild of vu_diz rebuild for tables whose session was cut off (their
// index files marked open): each table rebuilt under an exclusive lock,
// with numbered backups, then the practice tables reconciled, the report
// going to `to`. Returns rebuild's exit status.
int rebuild_cut_off(const std::string& dir, const std::vector<const TableDef*>& tables,
                    const ReportTo& to = {});
// rebuild_cut_off for a program whose screen owns the terminal: the tables
// named (unknown names skipped), the report (what the rebuild would write
// on standard output and error, in the order written, up to 64 KiB) kept
// in *report instead of written.
int rebuild_cut_off_quietly(const std::string& dir, const std::vector<std::string>& names,
                            std::string* report);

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
// tables. One line per problem, escaped for the terminal; empty when they
// pass.
std::vector<std::string> verse_rule_problems(const std::string& dir,
                                             const std::vector<const TableDef*>& tables);
// When the data file `file` of table t holds another known table's records
// (its header names that table's fields, as a rename or a copy over it
// leaves it): the file's name, what it holds, and what to do; else empty.
std::string foreign_file_text(const std::string& file, const TableDef& t);
// What to tell a user when db_open of table t (data file `file`) failed
// with db_error: the file's name, why, and what mends it; empty for
// failures that need words of their caller's (a lock, a missing file).
std::string open_failure_text(const std::string& file, const TableDef& t, int db_error);
// Every record of an index as strings, in index order.
std::vector<std::vector<std::string>> read_all_records(DbTable* t, DbIndex* i);
// db_open for a caller that reads the fields of a standard table by
// position. On failure: null, db_errno set; a data file whose header counts
// other fields than the table's definition is closed again with
// DBE_FIELD_COUNT, so that no caller indexes past the fields read.
DbTable* open_table(const char* name);
// Reports every card that disagrees with its review log, reading private
// copies of the tables: report(card table's name, line). Returns the number
// of problems reported.
int check_practice(const std::string& dir, const std::vector<const TableDef*>& tables,
                   const std::function<void(const std::string&, const std::string&)>& report);
// Puts every card in agreement with its review log in the translations whose
// practice tables are among `tables`, saying what it changed to `to`; a card
// ahead of its log (its log lost reviews) is kept as it is, and said when
// `say_kept`. Before any card changes, the card data file is copied to a new
// backup name. 1 when a record was removed or a card moved back, 2 when it
// could not, else 0.
int reconcile_practice(const std::string& dir, const std::vector<const TableDef*>& tables,
                       const ReportTo& to = {}, bool say_kept = false);

// The tables of fitted weights (qv_kjvfw, qv_nivfw) hold only what vu_diz
// optimize derived from a review log: damage there is not mended but the
// table set aside, for it can be fitted again.
bool is_fitted_table(const TableDef& t);
// Reports, for each fitted table among `tables` that passed the table
// checks (not in `damaged`), a record of weights that does not read back.
// Returns the number of problems reported.
int check_fitted(const std::string& dir, const std::vector<const TableDef*>& tables,
                 const std::function<bool(const std::string&)>& damaged,
                 const std::function<void(const std::string&, const std::string&)>& report);
// After the rebuild of fitted table t ended with status `rebuilt` (the
// caller holds the exclusive lock): when it could not be rebuilt, does not
// pass the check or its weights do not read back, its files are kept under
// backup names and removed, said to `to`, and 1 returned (the weights are
// lost until fitted again); else `rebuilt`.
int settle_fitted(const std::string& dir, const TableDef& t, int rebuilt, const ReportTo& to = {});
