// SPDX-License-Identifier: MIT
// vu_diz create and sample: the empty tables of a verse database and their practice
// tables in a directory. Each table's files are made whole and synced
// beside their names before they are named (schema.cpp); what is in the
// way is moved aside only with --force, and a create that fails puts the
// directory back as it found it.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/escape.h"
#include "dbfiles/practice_tables.h"
#include "dbfiles/sample.h"
#include "dbfiles/schema.h"
#include "platform/names.h"
#include "repair/files.h"
#include "tools/vu_diz/options.h"
#include "tools/vu_diz/vu_diz.h"
#include "verse/schema.h"

namespace {

// Makes the database directory when it is missing, and makes its name
// durable by syncing the directory that holds it: the tables synced inside
// a directory whose own name a power cut may take are not made. Returns
// false with errno set (or 0 for a sync that failed).
bool make_database_dir(const std::string& dir) {
  if (pf_is_dir(dir.c_str(), true) || pf_kind(dir.c_str()) != PF_KIND_NONE) return true;
  if (pf_make_dir(dir.c_str()) != 0) return false;
  std::string name = dir;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  errno = 0;
  return pf_sync_dir(name.c_str()) == 0;
}

}  // namespace

int cmd_create(const std::vector<std::string>& args) {
  Options o;
  int status = kExitFine;
  if (!parse_command("create", args, &o, &status)) return status;
  const bool force = has_flag(o, "force");
  const std::vector<std::string>& dirs = o.rest;
  if (dirs.size() > 1) return usage_error("create", "one directory only");
  std::string dir = dirs.empty() ? "." : dirs[0];
  if (foreign_dir_refused("create", dir)) return kExitCannotRun;
  if (!make_database_dir(dir)) {
    std::fprintf(stderr, "vu_diz create: cannot make %s: %s\n", escape_bytes(dir).c_str(),
                 errno != 0 ? std::strerror(errno) : "its name cannot be synced");
    return kExitCannotRun;
  }
  if (!pf_is_dir(dir.c_str(), true)) {
    std::fprintf(stderr, "vu_diz create: %s is not a directory\n", escape_bytes(dir).c_str());
    return kExitCannotRun;
  }
  // Two creates in one directory at once would take each other's files at
  // the working names (NAME.db.new) for leftovers: the directory is locked
  // for the run. Where it cannot be opened (the in-memory back end) the
  // run goes on unlocked.
  struct DirLock {
    int lock;
    ~DirLock() { pf_unlock_dir(lock); }
  } dir_lock{pf_lock_dir(dir.c_str())};
  if (dir_lock.lock == -1) {
    std::fprintf(stderr, "vu_diz create: %s: another create is running there\n", escape_bytes(dir).c_str());
    return kExitCannotRun;
  }
  std::vector<std::string> in_the_way;
  std::vector<const TableDef*> in_use;  // tables whose data file is there: locked before anything moves
  std::vector<const TableDef*> all;     // in the order they are made
  for (const TableDef& t : verse_tables()) all.push_back(&t);
  for (const TableDef& t : practice_tables()) all.push_back(&t);
  for (const TableDef* t : all) {
    if (pf_kind(data_path(dir, *t).c_str()) != PF_KIND_NONE) in_use.push_back(t);
    for (const std::string& p : {data_path(dir, *t), index_path(dir, *t)})
      if (pf_kind(p.c_str()) != PF_KIND_NONE) in_the_way.push_back(p);
  }
  if (!in_the_way.empty() && !force) {
    std::fprintf(stderr, "vu_diz create: refusing to overwrite an existing database; in the way:\n");
    for (const std::string& p : in_the_way) std::fprintf(stderr, "  %s\n", escape_bytes(p).c_str());
    std::fprintf(stderr, "(--force moves them to .bak files first)\n");
    return kExitProblems;
  }
  // The old files stay locked until the new ones are made, so that an open
  // editor is never left writing to a file moved aside.
  TableLock lock(dir, in_use, true);
  if (!lock.ok()) {
    std::fprintf(stderr, "vu_diz create: %s\n", lock.error().c_str());
    return kExitCannotRun;
  }
  // A create that fails leaves the directory as it found it: the tables
  // it made (empty) are removed and the files it moved aside put back, so
  // that the next run starts afresh.
  std::vector<std::pair<std::string, std::string>> moved;  // (name, where it was kept)
  std::vector<const TableDef*> made;
  auto undo = [&](const std::string& error) {
    std::fprintf(stderr, "vu_diz create: %s\n", error.c_str());
    for (const TableDef* t : made)
      for (const std::string& p : {data_path(dir, *t), index_path(dir, *t)}) pf_remove(p.c_str());
    for (const auto& [p, kept] : moved)
      if (pf_rename(kept.c_str(), p.c_str()) == 0) std::printf("Put %s back\n", escape_bytes(p).c_str());
    pf_sync_dir((dir + "/.").c_str());
    return kExitCannotRun;
  };
  for (const std::string& p : in_the_way) {
    std::string error, kept = move_aside(p, &error);  // never over an earlier backup
    if (kept.empty()) return undo(error);
    moved.emplace_back(p, kept);
    std::printf("Moved %s to %s\n", escape_bytes(p).c_str(), escape_bytes(kept).c_str());
  }
  for (const TableDef* t : all) {
    std::string error;
    if (!create_table(dir, *t, &error)) return undo(error);
    made.push_back(t);
  }
  std::printf("Created the tables %s, %s, %s and %s and their practice tables in %s\n", kKjv.topic_table,
              kKjv.verse_table, kNiv.topic_table, kNiv.verse_table, escape_bytes(dir).c_str());
  return kExitFine;
}

int cmd_sample(const std::vector<std::string>& args) {
  Options o;
  int status = kExitFine;
  if (!parse_command("sample", args, &o, &status)) return status;
  if (o.rest.size() > 1) return usage_error("sample", "one directory only");
  std::string dir = o.rest.empty() ? "." : o.rest[0];
  if (foreign_dir_refused("sample", dir)) return kExitCannotRun;
  if (!make_database_dir(dir)) {
    std::fprintf(stderr, "vu_diz sample: cannot make %s\n", escape_bytes(dir).c_str());
    return kExitCannotRun;
  }
  // A table in the way is a refusal (1), as create's; any other failure
  // (a full disk, a directory that cannot be written) is the system's (2).
  for (const std::vector<TableDef>* tables : {&verse_tables(), &practice_tables()})
    for (const TableDef& t : *tables)
      for (const std::string& p : {data_path(dir, t), index_path(dir, t)})
        if (pf_kind(p.c_str()) != PF_KIND_NONE) {
          std::fprintf(stderr,
                       "vu_diz sample: refusing to overwrite an existing database: %s is in the way\n",
                       escape_bytes(p).c_str());
          return kExitProblems;
        }
  std::string error;
  if (!make_sample_database(dir, &error)) {
    std::fprintf(stderr, "vu_diz sample: %s\n", escape_bytes(error).c_str());
    return kExitCannotRun;
  }
  std::printf("Made a sample database in %s: KJV topics and memory verses, an empty NIV pair\n",
              escape_bytes(dir).c_str());
  return kExitFine;
}
