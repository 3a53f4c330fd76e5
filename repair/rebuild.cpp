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

// Keeps the records the plan left out of table t whose fields are whole
// in a file of their own beside the table (NAME.salvage, else
// NAME.salvage.1, ...; never over a file), synced: one record a line, the
// fields separated by tabs and shown as check shows them; a verse table's
// in the order export writes them, so that vu_diz import takes them back.
// Returns its name, or empty (said) when it cannot be written.
bool is_verse_table(const TableDef& t) {
  bool verses = false;
  for (const Translation* tr : kTranslations) verses = verses || t.name == tr->verse_table;
  return verses;
}

std::string write_set_aside(const std::string& dir, const TableDef& t,
                            const std::vector<std::vector<std::string>>& records, const ReportTo& to) {
  const bool verses = is_verse_table(t);
  std::string text;
  if (verses) {
    text = "topic\tnumber\treference\ttext\n";
  } else {
    for (size_t i = 0; i < t.fields.size(); ++i) text += (i == 0 ? "" : "\t") + t.fields[i];
    text += "\n";
  }
  for (const std::vector<std::string>& values : records) {
    std::vector<std::string> line = values;
    if (verses && line.size() > verse_field::kTopic)
      std::swap(line[verse_field::kNumber], line[verse_field::kTopic]);  // topic first, as export
    for (size_t i = 0; i < line.size(); ++i) text += (i == 0 ? "" : "\t") + escape_bytes(line[i]);
    text += "\n";
  }
  const std::string base = dir + "/" + t.name + ".salvage";
  std::string name = base;
  for (int n = 1; names_file(name) || pf_is_dir(name.c_str(), false); ++n)
    name = base + "." + std::to_string(n);
  const int fd = pf_create_new(name.c_str());
  const auto size = static_cast<int32_t>(text.size());
  bool ok = fd >= 0 && pf_write_at(fd, 0, text.data(), size) == size && pf_sync(fd) == 0;
  if (fd >= 0) ok = pf_close(fd) == 0 && ok;
  if (ok) ok = pf_sync_dir(name.c_str()) == 0;
  if (!ok) {
    std::fprintf(to.out, "%s: the records left out cannot be written to %s\n", t.name.c_str(),
                 escape_bytes(name).c_str());
    return "";
  }
  return name;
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
  // Another table's records under this name are no damage to mend: the
  // file is left as it is, and said (its records would be lost to it).
  if (std::string foreign = foreign_file_text(db_path, t); !foreign.empty()) {
    std::fprintf(to.err, "vu_diz rebuild: %s: %s; nothing was replaced\n", name.c_str(),
                 escape_bytes(foreign).c_str());
    return kExitCannotRun;
  }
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
  // So are the records left out whose fields are whole, kept apart.
  if (!plan.set_aside.empty()) {
    std::vector<std::vector<std::string>> records;
    for (const auto& [offset, values] : plan.set_aside) records.push_back(values);
    const std::string kept_apart = write_set_aside(dir, t, records, to);
    if (kept_apart.empty()) return fail(name, "the records it leaves out cannot be kept");
    std::fprintf(to.out, "%s: %zu record%s left out of the table %s kept in %s%s\n", name.c_str(),
                 plan.set_aside.size(), plan.set_aside.size() == 1 ? "" : "s",
                 plan.set_aside.size() == 1 ? "is" : "are", escape_bytes(kept_apart).c_str(),
                 is_verse_table(t) ? " (vu_diz import takes them back)" : "");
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

// A copy of a data file about to be changed in place through the record
// manager, under a backup name never used before; its name, or empty with
// the reason said.
std::string keep_copy(const std::string& path, const ReportTo& to) {
  const std::string b = backup_name(path);
  if (!copy_whole_file(path, b) || !sync_file(b) || pf_sync_dir(b.c_str()) != 0) {
    std::fprintf(to.err, "vu_diz rebuild: %s cannot be kept as %s\n", escape_bytes(path).c_str(),
                 escape_bytes(b).c_str());
    return "";
  }
  return b;
}

// The topics of a translation made whole again after its topic table was
// rebuilt, so that every verse is under a topic and check is clean after
// one run. Verses whose topic is missing (a cut between the two tables'
// writes, a failing disk during a topic delete, or the topic record lost
// in this very rebuild) get it back: a topic record made from the verse's
// topic field under the lowest free number (the topics taken in the order
// of their first verse, so that topics lost side by side come back in
// their places). A topic record whose name damage left empty or unfit for
// the grid and that no verse names is taken out (and kept apart in
// NAME.salvage); a topic record whose number is not one to three digits of
// its own gets a free number. Every change is said; before the first, the
// data file is kept as a copy under a new backup name. A name that differs
// from a topic on file only in letter case is left for the rules to name.
// Returns 0, 1 when a record was taken out, 2 when a change failed.
int mend_topics(const std::string& dir, const Translation& tr, const ReportTo& to) {
  ScopedDir in(dir);
  if (!in.ok()) return kExitCannotRun;
  DbTable* topics = open_table(tr.topic_table);
  DbTable* verses = topics != nullptr ? open_table(tr.verse_table) : nullptr;
  DbIndex* ti = topics != nullptr ? db_index(topics, tr.topic_table) : nullptr;
  DbIndex* vi = verses != nullptr ? db_index(verses, tr.verse_table) : nullptr;
  if (ti == nullptr || vi == nullptr || db_writable(topics) != 1) {  // the rules then say what is wrong
    db_closeall();
    return kExitFine;
  }
  const std::vector<std::vector<std::string>> on_file = read_all_records(topics, ti);
  std::map<std::string, int> first_verse;  // topic name of verses -> its lowest verse number
  for (const auto& r : read_all_records(verses, vi)) {
    const int n = verse_number_value(r[verse_field::kNumber]);
    auto [it, fresh] = first_verse.emplace(r[verse_field::kTopic], n);
    if (!fresh) it->second = std::min(it->second, n);
  }
  std::set<std::string> folded;
  std::set<int> held;
  for (const auto& r : on_file) {
    const std::string& number = r[topic_field::kNumber];
    if (one_to_three_digits(number)) held.insert(verse_number_value(number));
  }
  int status = kExitFine;
  std::string kept;
  auto before_change = [&]() {
    if (kept.empty()) kept = keep_copy(data_path(".", *find_table(tr.topic_table)), to);
    return !kept.empty();
  };
  auto free_number = [&]() {
    int n = 1;
    while (n <= 999 && held.count(n) != 0) ++n;
    if (n <= 999) held.insert(n);
    return n <= 999 ? std::to_string(n) : std::string();
  };
  auto failed = [&](const std::string& what) {
    std::fprintf(to.err, "vu_diz rebuild: %s: %s\n", tr.topic_table, escape_bytes(what).c_str());
    status = kExitCannotRun;
  };
  std::set<std::string> numbers_seen;
  std::vector<std::vector<std::string>> taken_out;
  for (const auto& r : on_file) {
    const std::string &name = r[topic_field::kName], &number = r[topic_field::kNumber];
    const bool named = first_verse.count(name) != 0;
    const bool number_fits =
        one_to_three_digits(number) && numbers_seen.insert(std::to_string(verse_number_value(number))).second;
    const std::string what =
        "the topic record with NAME \"" + escape_bytes(name) + "\", NUMBER \"" + escape_bytes(number) + "\"";
    const char* key[] = {name.c_str(), nullptr};
    if (!named && (name.empty() || !topic_name_fits(name))) {
      if (!before_change() || db_find(topics, ti, key) != DB_EXACT || db_delete(topics, ti) != 1 ||
          db_flush(topics) != 1) {
        failed(what + " could not be taken out");
        continue;
      }
      std::fprintf(
          to.out, "%s: %s is damaged and no verse is under it; it is taken out (it stays in %s/%s)\n",
          tr.topic_table, what.c_str(), escape_bytes(dir).c_str(), escape_bytes(leaf_of(kept)).c_str());
      taken_out.push_back(r);
      status = std::max<int>(status, kExitProblems);
      continue;
    }
    folded.insert(ascii_fold(name));
    if (!number_fits) {
      const std::string fresh = free_number();
      std::vector<std::string> values = r;
      values[topic_field::kNumber] = fresh;
      std::vector<const char*> fields;
      for (const std::string& v : values) fields.push_back(v.c_str());
      fields.push_back(nullptr);
      if (fresh.empty() || !before_change() || db_find(topics, ti, key) != DB_EXACT ||
          db_update(topics, ti, fields.data()) != 1 || db_flush(topics) != 1) {
        failed(what + " could not be given a number of its own");
        continue;
      }
      std::fprintf(to.out, "%s: %s has no number of its own; it is now number %s\n", tr.topic_table,
                   what.c_str(), fresh.c_str());
    }
  }
  if (!taken_out.empty()) {
    const std::string apart = write_set_aside(".", *find_table(tr.topic_table), taken_out, to);
    if (apart.empty())
      status = kExitCannotRun;
    else
      std::fprintf(to.out, "%s: the record%s taken out %s also kept in %s/%s\n", tr.topic_table,
                   taken_out.size() == 1 ? "" : "s", taken_out.size() == 1 ? "is" : "are",
                   escape_bytes(dir).c_str(), escape_bytes(leaf_of(apart)).c_str());
  }
  std::vector<std::pair<int, std::string>> missing;  // (first verse, topic name)
  for (const auto& [name, first] : first_verse)
    if (folded.count(ascii_fold(name)) == 0) missing.emplace_back(first, name);
  std::sort(missing.begin(), missing.end());
  for (const auto& [first, name] : missing) {
    if (!folded.insert(ascii_fold(name)).second) continue;
    int count = 0;
    for (const auto& r : read_all_records(verses, vi)) count += r[verse_field::kTopic] == name;
    const std::string number = free_number();
    if (number.empty()) {  // topic numbers have three digits
      failed("the topic \"" + name + "\" could not be made again: no topic number is free");
      continue;
    }
    const TopicValues rec = topic_record(name.c_str(), number.c_str());
    if (db_add(topics, nullptr, rec.data()) != 1 || db_flush(topics) != 1) {
      failed("the topic \"" + name + "\" could not be made again");
      continue;
    }
    std::fprintf(to.out, "%s: the topic \"%s\" of %d verse%s was missing; it is made again under number %s\n",
                 tr.topic_table, escape_bytes(name).c_str(), count, count == 1 ? "" : "s", number.c_str());
  }
  if (db_closeall() != 1) status = kExitCannotRun;
  return status;
}

// mend_topics for every translation whose topic table is among `tables`
// (the ones rebuilt and in place); its verse table is read as it is when
// it was not rebuilt too.
int restore_topics(const std::string& dir, const std::vector<const TableDef*>& tables, const ReportTo& to) {
  int status = kExitFine;
  for (const Translation* tr : kTranslations)
    for (const TableDef* t : tables)
      if (t->name == tr->topic_table) status = std::max(status, mend_topics(dir, *tr, to));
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
    if (status <= kExitProblems) {
      std::vector<const TableDef*> all = tables;
      for (const char* code : {"KJV", "NIV"})
        for (const TableDef* t : tables)
          if (t == &practice_card_table(code) || t == &practice_log_table(code)) {
            all.push_back(&practice_card_table(code));
            all.push_back(&practice_log_table(code));
          }
      status = std::max(status, reconcile_practice(dir, all, to, status > kExitFine));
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
  std::vector<const TableDef*> present, rebuilt;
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
      if (r < kExitCannotRun) rebuilt.push_back(t);
    }
  }
  // A table of fitted weights set aside is no longer there to check.
  auto gone = [&](const TableDef* t) { return !names_file(data_path(dir, *t)); };
  present.erase(std::remove_if(present.begin(), present.end(), gone), present.end());
  rebuilt.erase(std::remove_if(rebuilt.begin(), rebuilt.end(), gone), rebuilt.end());
  // Also after losses: topic records lost in this run come back with it.
  status = std::max(status, restore_topics(dir, rebuilt, to));
  {
    TableLock lock(dir, present, false);
    if (!lock.ok()) {
      std::fprintf(stderr, "vu_diz rebuild: %s\n", lock.error().c_str());
      return kExitCannotRun;
    }
    // Sound tables are not yet a sound database: the verse rules must pass
    // on what was written too, else what remains is said (after losses
    // too, so that no run ends without saying what is left to mend).
    if (status <= kExitProblems) {
      const std::vector<std::string> remain = verse_rule_problems(dir, rebuilt);
      for (const std::string& p : remain) std::printf("vu_diz rebuild: still to mend: %s\n", p.c_str());
      if (!remain.empty()) {
        std::printf("vu_diz rebuild: %s%zu problem%s of the verse rules remain (see vu_diz check)\n",
                    status == kExitFine ? "the tables are whole, but " : "", remain.size(),
                    remain.size() == 1 ? "" : "s");
        status = kExitProblems;
      }
    }
  }
  // After losses too: a card record that does not read is taken out and
  // made again from its reviews, and a card whose log lost reviews is said.
  if (status <= kExitProblems)
    status = std::max(status, reconcile_practice(dir, tables, to, status > kExitFine));
  return std::max(status, dropped);
}
