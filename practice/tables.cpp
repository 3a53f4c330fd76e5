/*
 * Builds the practice table definitions once, on first use, and answers each lookup from that one
 * list. The list's order matters: card before log, KJV before NIV, since the lookups pick entries
 * by position. Creation takes a translation's two definitions and makes those with no files yet.
 */
#include "practice/tables.h"

#include <unistd.h>

const std::vector<TableDef>& practice_tables() {
  static const std::vector<TableDef> tables = [] {
    std::vector<TableDef> t;
    for (const char* code : {"kjv", "niv"}) {
      std::string cards = std::string("qv_") + code + "cd", log = std::string("qv_") + code + "lg";
      t.push_back({cards,
                   {"TOPIC", "NUMBER", "STATE", "STABILITY", "DIFFICULTY", "DUE", "LAST", "REPS", "LAPSES",
                    "MODE", "STEP", "DAYS"},
                   {{cards, 1, {"TOPIC", "NUMBER"}}, {"due", 2, {"DUE", "TOPIC", "NUMBER"}}}});
      t.push_back({log,
                   {"TOPIC", "NUMBER", "TIME", "RATING", "MODE", "MISTAKES", "DAYS", "STATE", "STABILITY",
                    "DIFFICULTY", "DUE", "STEP", "REPS", "LAPSES"},
                   {{log, 1, {"TOPIC", "NUMBER", "TIME", "REPS"}}, {"time", 2, {"TIME"}}}});
    }
    return t;
  }();
  return tables;
}

const TableDef& practice_card_table(const std::string& code) {
  // Any code but exactly "NIV", even "niv", gets the KJV table.
  return practice_tables()[code == "NIV" ? 2 : 0];
}
const TableDef& practice_log_table(const std::string& code) {
  return practice_tables()[code == "NIV" ? 3 : 1];
}

std::string practice_verse_table(const std::string& name) {
  // Positions 0 and 1 are KJV, so qv_nivcd, at 2, gives qv_niv.
  for (size_t i = 0; i < practice_tables().size(); i++)
    if (practice_tables()[i].name == name) return i < 2 ? "qv_kjv" : "qv_niv";
  return "";
}

bool create_practice_tables(const std::string& dir, const std::string& code, std::string* error) {
  for (const TableDef* t : {&practice_card_table(code), &practice_log_table(code)}) {
    bool db = ::access(data_path(dir, *t).c_str(), F_OK) == 0,
         idx = ::access(index_path(dir, *t).c_str(), F_OK) == 0;
    if (db && idx) continue;
    // A lone file stops the run before create_table is called for it; a card table made just
    // before stays, and the next call skips it.
    if (db != idx) {
      *error = t->name + ": one of its two files is missing; run vu_diz rebuild";
      return false;
    }
    if (!create_table(dir, *t, error)) return false;
  }
  return true;
}
