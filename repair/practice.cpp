// SPDX-License-Identifier: MIT
// The practice tables in check and rebuild: each card matched with its
// review log, reported on private copies (check) or put right in place
// (rebuild).
#include <algorithm>
#include <cstdio>

#include "common/escape.h"
#include "dbfiles/practice_tables.h"
#include "dbfiles/replace.h"
#include "platform/names.h"
#include "practice/fitted.h"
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

int reconcile_practice(const std::string& dir, const std::vector<const TableDef*>& tables, const ReportTo& to,
                       bool say_kept) {
  int status = kExitFine;
  for (const std::string& code : codes_in(tables)) {
    const TableDef& ct = practice_card_table(code);
    if (!names_something(data_path(dir, practice_log_table(code)))) continue;
    std::string error;
    std::vector<std::string> notes, kept;
    int back = 0;
    // One match inside dir (the copy below is made from where the caller
    // stands, for dir may be relative).
    auto match = [&](bool repair) {
      ScopedDir in(dir);
      CardStore s;
      bool locked;
      notes.clear();
      kept.clear();
      bool ok = store_open(code, &s, &error, &locked) && store_reconcile(&s, repair, &notes, &kept, &back);
      db_closeall();
      return ok;
    };
    auto refuse = [&] {
      std::fprintf(to.err, "vu_diz rebuild: %s: the cards cannot be matched with their reviews%s%s\n",
                   ct.name.c_str(), error.empty() ? "" : ": ", escape_bytes(error).c_str());
      status = kExitCannotRun;
    };
    // First only what would change: a card changed in place (rewritten,
    // removed, made) is the user's schedule, so the card data file is
    // copied aside before any change; a run that removed a record or moved
    // a card back ends with 1, never 0.
    if (!match(false)) {
      refuse();
      continue;
    }
    if (say_kept)
      for (const std::string& n : kept) std::fprintf(to.out, "%s: %s\n", ct.name.c_str(), n.c_str());
    if (notes.empty()) continue;
    // The log's data file too, when a review that does not read is to go.
    const std::string copy = keep_copy(data_path(dir, ct), &error);
    const TableDef& lt = practice_log_table(code);
    const std::string log_copy = copy.empty() || back == 0 ? "" : keep_copy(data_path(dir, lt), &error);
    if (copy.empty() || (back > 0 && log_copy.empty())) {
      refuse();
      continue;
    }
    std::fprintf(to.out, "%s: the card data file is kept as %s before the cards are matched with their log\n",
                 ct.name.c_str(), escape_bytes(copy).c_str());
    if (!log_copy.empty())
      std::fprintf(to.out, "%s: the log data file is kept as %s\n", lt.name.c_str(),
                   escape_bytes(log_copy).c_str());
    if (!match(true))
      refuse();
    else if (back > 0)
      status = std::max(status, static_cast<int>(kExitProblems));
    for (const std::string& n : notes) std::fprintf(to.out, "%s: %s\n", ct.name.c_str(), n.c_str());
  }
  return status;
}

bool is_fitted_table(const TableDef& t) {
  return &t == &fitted_table("KJV") || &t == &fitted_table("NIV");
}

namespace {

// Why the weights of fitted table t in dir do not serve (empty when they
// do, or when it holds none): read in place, without a lock of its own.
std::string fitted_problem(const std::string& dir, const TableDef& t) {
  std::vector<std::string> problems;
  std::vector<std::vector<std::string>> records;
  bool read = false;
  if (!check_table(dir, t, &problems, &records, &read)) return "its directory cannot be entered";
  if (!problems.empty()) return problems.front();
  if (!read) return "its records cannot be read";
  for (const std::vector<std::string>& r : records) {
    FittedWeights f;
    if (!decode_fitted(r, &f))
      return "the fitted weights do not read back (a field missing, not a number as written, or outside "
             "the optimizer's bounds)";
  }
  return "";
}

}  // namespace

int check_fitted(const std::string& dir, const std::vector<const TableDef*>& tables,
                 const std::function<bool(const std::string&)>& damaged,
                 const std::function<void(const std::string&, const std::string&)>& report) {
  int found = 0;
  for (const TableDef* t : tables) {
    if (!is_fitted_table(*t) || damaged(t->name)) continue;
    std::string why = fitted_problem(dir, *t);
    if (why.empty()) continue;
    report(t->name, t->name + ".db: " + why + "; practice uses the default weights");
    found++;
  }
  return found;
}

int settle_fitted(const std::string& dir, const TableDef& t, int rebuilt, const ReportTo& to) {
  // A rebuild that failed for want of room or rights leaves sound weights be.
  const std::string why = fitted_problem(dir, t);
  if (why.empty()) return rebuilt;
  std::vector<std::string> kept;
  for (const std::string& f : {data_path(dir, t), index_path(dir, t)}) {
    if (pf_kind(f.c_str()) == PF_KIND_NONE) continue;
    std::string error, b = keep_backup(f, &error);
    if (b.empty() || pf_remove(f.c_str()) != 0) {
      std::fprintf(to.err, "vu_diz rebuild: %s: its damaged files cannot be set aside%s%s\n", t.name.c_str(),
                   error.empty() ? "" : ": ", escape_bytes(error).c_str());
      return kExitCannotRun;
    }
    kept.push_back(escape_bytes(b));
  }
  std::fprintf(to.out,
               "%s: %s; the fitted weights it held are dropped (they come from the review log: vu_diz "
               "optimize fits them again), and practice uses the default weights\n",
               t.name.c_str(), escape_bytes(why).c_str());
  for (const std::string& b : kept)
    std::fprintf(to.out, "%s: the old file is kept as %s\n", t.name.c_str(), b.c_str());
  return kExitProblems;
}
