// SPDX-License-Identifier: MIT
// Recovery of an in-memory table as the programs do it, for the power-cut
// tests: open; a refused open, or damage that the whole-table check finds,
// is repaired as vu_diz rebuild repairs it (plan_table_rebuild over the data
// file, with what the old index file still tells: its catalog when that
// describes the table, else the standard one, and the places it names);
// the result must then pass the check.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbfiles/table_plan.h"
#include "platform/memfs.h"
#include "recmgr/check.h"
#include "reliability/workload.h"

enum class Outcome { kOpened, kRefused, kDamage, kUnrecoverable };

// Recovers table t; answers how, and fills the records (read through the
// index named as the table) when the result passes the check. *rebuilt:
// the rebuild's plan when one ran, else an empty one.
inline Outcome recover_table(const TableDef& def, Records* got, std::string* why,
                             RebuildPlan* rebuilt = nullptr) {
  if (rebuilt != nullptr) *rebuilt = RebuildPlan{};
  const std::string data_name = def.name + ".db", index_name = def.name + ".idx";
  DbTable* t = db_open(def.name.c_str());
  Outcome how = Outcome::kOpened;
  if (t == nullptr || db_errno != 0) {
    how = Outcome::kRefused;
  } else {
    std::vector<std::string> problems;
    if (db_check(t, &problems) > 0) how = Outcome::kDamage;
  }
  db_closeall();
  if (how != Outcome::kOpened) {
    std::string data, index_bytes;
    pf_memfs_get(data_name, &data);
    pf_memfs_get(index_name, &index_bytes);
    std::vector<IndexDef> catalog;
    bool standard = false;
    RebuildPlan plan = plan_table_rebuild(def, &data, read_old_index(index_bytes), &catalog, &standard);
    if (!plan.error.empty()) {
      *why = def.name + ": rebuild: " + plan.error;
      return Outcome::kUnrecoverable;
    }
    if (rebuilt != nullptr) *rebuilt = plan;
    if (std::getenv("DERADU_POWERCUT_DEBUG") != nullptr) {
      for (const std::string& n : plan.notes) std::printf("  rebuild %s: %s\n", def.name.c_str(), n.c_str());
      for (const std::string& n : plan.lost)
        std::printf("  rebuild %s lost: %s\n", def.name.c_str(), n.c_str());
    }
    pf_memfs_put(data_name, data);
    pf_memfs_put(index_name, empty_index_page());
    if (write_entries(index_name.c_str(), plan) != 0) {
      *why = def.name + ": rebuild: entries could not be written";
      return Outcome::kUnrecoverable;
    }
  }
  t = db_open(def.name.c_str());
  std::vector<std::string> problems;
  if (t == nullptr || db_errno != 0 || db_check(t, &problems) > 0) {
    *why = def.name +
           ": not clean after recovery: " + (problems.empty() ? std::to_string(db_errno) : problems[0]);
    db_closeall();
    return Outcome::kUnrecoverable;
  }
  DbIndex* ix = db_index(t, def.name.c_str());
  if (got != nullptr && ix != nullptr) *got = read_records(t, ix);
  db_closeall();
  return how;
}
