// SPDX-License-Identifier: MIT
// The rebuild of vu_diz rebuild: a new index file for a table, made from its data file,
// which is the truth. The catalog comes from the old index file when it
// describes the table, else from the table's standard definition. Every
// record gets its keys and every free block its two entries; after damage
// in the data file the blocks are found again, so that only the damaged
// stretch is lost, and every record lost there is named. Nothing is written
// over: the new files are made beside the old ones, checked and synced, and
// renamed into place; the old ones are kept under backup names never used
// before (NAME.idx.bak, NAME.idx.bak.1, ...). Exit status 0 only when the
// files in place pass the table checks and no live record was lost.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <set>

#include "btree/btree.h"
#include "common/ascii.h"
#include "common/escape.h"
#include "dbfiles/table_plan.h"
#include "platform/file.h"
#include "platform/names.h"
#include "recmgr/recmgr.h"
#include "repair/files.h"
#include "repair/repair.h"
#include "verse/verse_text.h"

namespace {

// The last component of a path.
std::string leaf_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool names_file(const std::string& path) {
  return pf_kind(path.c_str()) != PF_KIND_NONE;
}

bool sync_file(const std::string& path) {
  int fd = pf_open(path.c_str());
  if (fd < 0) return false;
  bool ok = pf_sync(fd) == 0;
  return pf_close(fd) == 0 && ok;
}

// A private directory inside dir holding the staged files under the
// table's names (second names, or copies where links cannot be made), so
// that the checks see them as the table. Removed with the object.
class Staging {
 public:
  Staging(const std::string& dir, const TableDef& t, const std::string& db, const std::string& idx) {
    path_ = dir + "/.vu_diz-check-XXXXXX";
    if (pf_make_temp_dir(&path_) != 0) {
      path_.clear();
      return;
    }
    ok_ = put(db, data_path(path_, t)) && put(idx, index_path(path_, t));
  }
  ~Staging() {
    if (path_.empty()) return;
    // In the directory made, never through a symlink that took its name
    // meanwhile (the database directory may be writable by others).
    for (const std::string& n : names_) pf_remove_in(path_.c_str(), leaf_of(n).c_str());
    pf_remove_dir(path_.c_str());
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  bool put(const std::string& from, const std::string& to) {
    names_.push_back(to);
    if (pf_link(from.c_str(), to.c_str()) == 0) return true;
    std::string bytes, error;
    if (!read_whole_file(from, &bytes, &error)) return false;
    int fd = pf_create_new(to.c_str());
    bool ok = fd >= 0 && pf_write_at(fd, 0, bytes.data(), static_cast<int32_t>(bytes.size())) ==
                             static_cast<int32_t>(bytes.size());
    return fd >= 0 && pf_close(fd) == 0 && ok;
  }
  std::string path_;
  std::vector<std::string> names_;
  bool ok_ = false;
};

// Removes staged files when the rebuild stops before they are in place.
struct Cleanup {
  std::vector<std::string> names;
  ~Cleanup() {
    for (const std::string& n : names)
      if (!n.empty()) pf_remove(n.c_str());
  }
};

// Removes what a rebuild killed midway left of its private directories in
// dir: only the table names it puts there, then the directory if empty.
void remove_stale_staging(const std::string& dir, const TableDef& t) {
  std::vector<std::string> names;
  if (pf_list_dir(dir.c_str(), &names) != 0) return;
  for (const std::string& n : names) {
    const std::string s = dir + "/" + n;
    if (n.rfind(".vu_diz-check-", 0) != 0 || !pf_is_dir(s.c_str(), false)) continue;
    pf_remove_in(s.c_str(), leaf_of(data_path(s, t)).c_str());  // never through a symlink there
    pf_remove_in(s.c_str(), leaf_of(index_path(s, t)).c_str());
    pf_remove_dir(s.c_str());
  }
}

int refuse(const ReportTo& to, const std::string& name, const std::string& why) {
  std::fprintf(to.err, "vu_diz rebuild: %s: %s; nothing was replaced\n", escape_bytes(name).c_str(),
               escape_bytes(why).c_str());
  return kExitCannotRun;
}

// Rebuilds one table, reporting to `to`; returns 0, 1 when records were
// lost, 2 when it could not (or, with `refuse_loss`, when records would be
// lost: nothing replaced).
int rebuild_table(const std::string& dir, const TableDef& t, const ReportTo& to, bool refuse_loss = false) {
  auto fail = [&to](const std::string& name, const std::string& why) { return refuse(to, name, why); };
  const std::string db_path = data_path(dir, t), idx_path = index_path(dir, t);
  const std::string& name = t.name;
  remove_stale_staging(dir, t);
  std::string data, error;
  if (!read_whole_file(db_path, &data, &error)) return fail(name, error);
  // What the old index file still tells, when it is a regular file.
  OldIndex old;
  std::string idx_bytes;
  if (names_file(idx_path) && !read_whole_file(idx_path, &idx_bytes, &error))
    std::fprintf(to.out, "%s: the old index file cannot be read (%s)\n", name.c_str(),
                 escape_bytes(error).c_str());
  old = read_old_index(idx_bytes);
  const size_t fields = data_fields(data).size();
  std::vector<IndexDef> catalog;
  bool standard = false;
  RebuildPlan plan = plan_table_rebuild(t, &data, old, &catalog, &standard);
  if (catalog.empty())
    return fail(name, "the old catalog does not describe the table, nor does the standard one (fields in " +
                          db_path + ": " + std::to_string(fields) + ")");
  if (standard)
    std::fprintf(
        to.out,
        "%s: the old index file has no catalog that describes the table; using the standard catalog\n",
        name.c_str());
  if (!plan.error.empty()) return fail(db_path, plan.error);
  for (const std::string& note : plan.notes)
    std::fprintf(to.out, note.rfind("offset ", 0) == 0 ? "%s.db %s\n" : "%s: %s\n", name.c_str(),
                 note.c_str());
  if (refuse_loss && plan.lost_data) {
    for (const std::string& l : plan.lost) std::fprintf(to.out, "%s.db %s\n", name.c_str(), l.c_str());
    return fail(name, "records would be lost; run vu_diz rebuild to rebuild it anyway");
  }
  // The new files, beside the old ones.
  Cleanup staged;
  std::string db_new;
  int db_lock = -1;
  if (plan.data_changed) {
    db_new = write_beside(db_path, data, &error);
    if (db_new.empty()) return fail(name, error);
    staged.names.push_back(db_new);
    // Held until the end, so that the file put in place is locked too.
    db_lock = pf_open(db_new.c_str());
    if (db_lock < 0 || pf_lock(db_lock, true) != 0) return fail(name, db_new + " cannot be locked");
  }
  struct CloseLock {
    int fd;
    ~CloseLock() {
      if (fd >= 0) pf_close(fd);
    }
  } close_lock{db_lock};
  std::string idx_new = write_beside(idx_path, empty_index_page(), &error);
  if (idx_new.empty()) return fail(name, error);
  staged.names.push_back(idx_new);
  int failures = write_entries(idx_new.c_str(), plan);
  if (failures > 0) return fail(name, std::to_string(failures) + " entries could not be written");
  if (!sync_file(idx_new)) return fail(name, idx_new + " cannot be synced");
  // Checked as a whole before it replaces anything.
  {
    Staging stage(dir, t, db_new.empty() ? db_path : db_new, idx_new);
    std::vector<std::string> problems;
    if (!stage.ok() || !check_table(stage.path(), t, &problems))
      return fail(name, "the new files cannot be checked");
    if (!problems.empty()) return fail(name, "the new files do not pass the check: " + problems[0]);
  }
  // The records lost are named before anything is replaced, so that a run
  // killed once the new data file is in place has told them.
  if (plan.lost_data) {
    for (const std::string& l : plan.lost) std::fprintf(to.out, "%s.db %s\n", name.c_str(), l.c_str());
    std::fflush(to.out);
  }
  // Into place: each old file keeps a name of its own first, and the data
  // file goes last, so that until it is in place the next rebuild starts
  // again from the old one (and names the same losses).
  std::vector<std::string> kept;
  if (!db_new.empty()) {
    std::string b = keep_backup(db_path, &error);
    if (b.empty()) return fail(name, error);
    kept.push_back(b);
  }
  if (names_file(idx_path)) {
    std::string b = keep_backup(idx_path, &error);
    if (b.empty()) return fail(name, error);
    kept.push_back(b);
  }
  if (!put_in_place(idx_new, idx_path, &error, to.err)) return fail(name, error);
  staged.names.back().clear();
  if (!db_new.empty()) {
    if (!put_in_place(db_new, db_path, &error, to.err)) {
      std::fprintf(to.err,
                   "vu_diz rebuild: %s: %s; the new index file is in place beside the old data file: run "
                   "the rebuild again\n",
                   name.c_str(), error.c_str());
      return kExitCannotRun;
    }
    staged.names[0].clear();
  }
  for (const std::string& b : kept)
    std::fprintf(to.out, "%s: the old file is kept as %s\n", name.c_str(), escape_bytes(b).c_str());
  // What is in place now must pass the checks.
  std::vector<std::string> problems;
  if (!check_table(dir, t, &problems) || !problems.empty()) {
    std::fprintf(to.err, "vu_diz rebuild: %s: the rebuilt table does not pass the check%s%s\n", name.c_str(),
                 problems.empty() ? "" : ": ", problems.empty() ? "" : problems[0].c_str());
    return kExitCannotRun;
  }
  std::fprintf(to.out, "%s: rebuilt from %d records and %d free blocks (%d keys)\n", name.c_str(),
               plan.records, plan.free_blocks, plan.keys);
  if (plan.lost_data) {
    std::fprintf(to.out,
                 "%s: records were lost, or kept with what may be damage in them (named above); the old data "
                 "file is kept\n",
                 name.c_str());
    return kExitProblems;
  }
  return kExitFine;
}

// Verses whose topic is missing (a cut between the two tables' writes, a
// failing disk during a topic delete) get it back: a topic record made from
// the verse's topic field, said. Only for a translation whose topic and verse
// tables were both rebuilt; a name that differs from a topic on file only in
// letter case is left for the rules to name. Returns 0, or 2 when a topic
// could not be written.
int restore_topics(const std::string& dir, const std::vector<const TableDef*>& tables, const ReportTo& to) {
  int status = kExitFine;
  for (const Translation* tr : kTranslations) {
    int both = 0;
    for (const TableDef* t : tables) both += t->name == tr->topic_table || t->name == tr->verse_table;
    if (both != 2) continue;
    ScopedDir in(dir);
    if (!in.ok()) return kExitCannotRun;
    DbTable* topics = open_table(tr->topic_table);
    DbTable* verses = topics != nullptr ? open_table(tr->verse_table) : nullptr;
    DbIndex* ti = topics != nullptr ? db_index(topics, tr->topic_table) : nullptr;
    DbIndex* vi = verses != nullptr ? db_index(verses, tr->verse_table) : nullptr;
    if (ti == nullptr || vi == nullptr || db_writable(topics) != 1) {  // the rules then say what is wrong
      db_closeall();
      continue;
    }
    std::set<std::string> folded;
    int highest = 0;
    for (const auto& r : read_all_records(topics, ti)) {
      folded.insert(ascii_fold(r[topic_field::kName]));
      highest = std::max(highest, verse_number_value(r[topic_field::kNumber]));
    }
    std::map<std::string, int> missing;  // topic name -> its verses
    for (const auto& r : read_all_records(verses, vi))
      if (folded.count(ascii_fold(r[verse_field::kTopic])) == 0) ++missing[r[verse_field::kTopic]];
    for (const auto& [name, count] : missing) {
      if (!folded.insert(ascii_fold(name)).second || highest >= 999)
        continue;  // topic numbers have three digits
      const std::string number = std::to_string(++highest);
      const TopicValues rec = topic_record(name.c_str(), number.c_str());
      if (db_add(topics, nullptr, rec.data()) != 1 || db_flush(topics) != 1) {
        std::fprintf(to.err, "vu_diz rebuild: %s: the topic \"%s\" could not be made again\n",
                     tr->topic_table, escape_bytes(name).c_str());
        status = kExitCannotRun;
        continue;
      }
      std::fprintf(to.out,
                   "%s: the topic \"%s\" of %d verse%s was missing; it is made again under number %s\n",
                   tr->topic_table, escape_bytes(name).c_str(), count, count == 1 ? "" : "s", number.c_str());
    }
    if (db_closeall() != 1) status = kExitCannotRun;
  }
  return status;
}

}  // namespace

int rebuild_cut_off(const std::string& dir, const std::vector<const TableDef*>& tables, const ReportTo& to) {
  try {
    int status = kExitFine;
    {
      TableLock lock(dir, tables, true);
      if (!lock.ok()) {
        std::fprintf(to.out, "%s\n", lock.error().c_str());
        return kExitCannotRun;
      }
      for (const TableDef* t : tables) status = std::max(status, rebuild_table(dir, *t, to, true));
    }
    if (status == 0) {
      std::vector<const TableDef*> all = tables;
      for (const char* code : {"KJV", "NIV"})
        for (const TableDef* t : tables)
          if (t == &practice_card_table(code) || t == &practice_log_table(code)) {
            all.push_back(&practice_card_table(code));
            all.push_back(&practice_log_table(code));
          }
      status = reconcile_practice(dir, all, to);
    }
    return status;
  } catch (const std::exception& e) {
    std::fprintf(to.out, "vu_diz rebuild: %s\n", e.what());
    return kExitCannotRun;
  }
}

int rebuild_tables(const std::string& dir, const std::vector<const TableDef*>& tables) {
  const ReportTo to;
  int status = kExitFine;
  // Fitted weights set aside (1) keep none of the rest from being done.
  int dropped = kExitFine;
  std::vector<const TableDef*> present;
  for (const TableDef* t : tables) {
    if (!names_file(data_path(dir, *t)) && is_fitted_table(*t)) {
      dropped = std::max(dropped, settle_fitted(dir, *t, kExitCannotRun, to));  // an index file alone
    } else if (!names_file(data_path(dir, *t))) {
      std::fprintf(stderr, "vu_diz rebuild: %s is missing\n", escape_bytes(data_path(dir, *t)).c_str());
      status = kExitCannotRun;
    } else {
      present.push_back(t);
    }
  }
  {
    // Every table is locked before any is rebuilt, so that a rebuild refused
    // for one table in use changes none.
    TableLock lock(dir, present, true);
    if (!lock.ok()) {
      std::fprintf(stderr, "vu_diz rebuild: %s\n", lock.error().c_str());
      return kExitCannotRun;
    }
    for (const TableDef* t : present) {
      int r = rebuild_table(dir, *t, to);
      if (is_fitted_table(*t) && (r = settle_fitted(dir, *t, r, to)) == kExitProblems)
        dropped = r;
      else if (r > status)
        status = r;
    }
  }
  // A table of fitted weights set aside is no longer there to check.
  present.erase(std::remove_if(present.begin(), present.end(),
                               [&](const TableDef* t) { return !names_file(data_path(dir, *t)); }),
                present.end());
  if (status == 0) status = restore_topics(dir, present, to);
  {
    TableLock lock(dir, present, false);
    if (!lock.ok()) {
      std::fprintf(stderr, "vu_diz rebuild: %s\n", lock.error().c_str());
      return kExitCannotRun;
    }
    // Sound tables are not yet a sound database: the verse rules must pass
    // on what was written too, else what remains is said.
    if (status == 0) {
      const std::vector<std::string> remain = verse_rule_problems(dir, present);
      for (const std::string& p : remain) std::printf("vu_diz rebuild: still to mend: %s\n", p.c_str());
      if (!remain.empty()) {
        std::printf(
            "vu_diz rebuild: the tables are whole, but %zu problem%s of the verse rules remain (see vu_diz "
            "check)\n",
            remain.size(), remain.size() == 1 ? "" : "s");
        status = kExitProblems;
      }
    }
  }
  if (status == 0) status = reconcile_practice(dir, tables);
  return std::max(status, dropped);
}
