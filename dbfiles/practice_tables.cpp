// SPDX-License-Identifier: MIT
#include "dbfiles/practice_tables.h"

#include "platform/names.h"

bool create_practice_tables(const std::string& dir, const std::string& code, std::string* error) {
  for (const TableDef* t : {&practice_card_table(code), &practice_log_table(code)}) {
    // Anything under the name counts as present, not just a regular file, so create_table is
    // reached only when both names are free. A failure leaves a table made earlier in the loop.
    bool db = pf_kind(data_path(dir, *t).c_str()) != PF_KIND_NONE,
         idx = pf_kind(index_path(dir, *t).c_str()) != PF_KIND_NONE;
    if (db && idx) continue;
    if (db != idx) {
      *error = t->name + ": one of its two files is missing; run vu_diz rebuild";
      return false;
    }
    if (!create_table(dir, *t, error)) return false;
  }
  return true;
}
