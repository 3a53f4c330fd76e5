// SPDX-License-Identifier: MIT
// The practice tables in check and rebuild: each card matched with its
// review log, reported on private copies (check) or put right in place
// (rebuild).
#include <algorithm>
#include <cstdio>

#include "dbfiles/practice_tables.h"
#include "practice/store.h"
#include "recmgr/recmgr.h"
#include "repair/files.h"
#include "repair/repair.h"

namespace {

std::vector<std::string> codes_in(const std::vector<const TableDef*>& tables) {
  std::vector<std::string> out;
  for (const char* code : {"KJV", "NIV"})
    for (const TableDef* t : tables)
      if (t == &practice_card_table(code) && std::find(out.begin(), out.end(), code) == out.end())
        out.push_back(code);
  return out;
}

}  // namespace

int check_practice(const std::string& dir, const std::vector<const TableDef*>& tables,
                   const std::function<void(const std::string&, const std::string&)>& report) {
  int found = 0;
  for (const std::string& code : codes_in(tables)) {
    const TableDef &ct = practice_card_table(code), &lt = practice_log_table(code);
    if (std::find(tables.begin(), tables.end(), &lt) == tables.end()) continue;
    TableCopy copy(dir, {&ct, &lt}, true);
    if (!copy.ok()) continue;
    ScopedDir in(copy.path());
    CardStore s;
    std::string error;
    bool locked;
    std::vector<std::string> notes;
    if (!store_open(code, &s, &error, &locked) || !store_reconcile(&s, false, &notes)) {
      db_closeall();
      continue;  // the table checks above say why
    }
    db_closeall();
    for (const std::string& n : notes) {
      report(ct.name, ct.name + ": " + n);
      found++;
    }
  }
  return found;
}

int reconcile_practice(const std::string& dir, const std::vector<const TableDef*>& tables,
                       const ReportTo& to) {
  int status = kExitFine;
  for (const std::string& code : codes_in(tables)) {
    if (!names_something(data_path(dir, practice_log_table(code)))) continue;
    ScopedDir in(dir);
    CardStore s;
    std::string error;
    bool locked;
    std::vector<std::string> notes;
    if (!store_open(code, &s, &error, &locked) || !store_reconcile(&s, true, &notes)) {
      std::fprintf(to.err, "vu_diz rebuild: %s: the cards cannot be matched with their reviews%s%s\n",
                   practice_card_table(code).name.c_str(), error.empty() ? "" : ": ", error.c_str());
      status = kExitCannotRun;
    }
    for (const std::string& n : notes)
      std::fprintf(to.out, "%s: %s\n", practice_card_table(code).name.c_str(), n.c_str());
    db_closeall();
  }
  return status;
}
