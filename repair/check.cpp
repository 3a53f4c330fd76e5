// SPDX-License-Identifier: MIT
// The check of vu_diz check: the B-tree checker on every index file, the record
// manager's whole-table checker on every table, and the verse database's
// own rules. Read-only: the tables are read in place under the shared lock,
// with the file layer refusing every write, and the index files are read
// directly by the library's checker.
#include "btree/check.h"

#include <cstdio>
#include <exception>
#include <map>
#include <set>

#include "common/ascii.h"
#include "common/escape.h"
#include "dbfiles/progress.h"
#include "dbfiles/records.h"
#include "dbfiles/table_plan.h"
#include "platform/file.h"
#include "platform/names.h"
#include "recmgr/check.h"
#include "recmgr/recmgr.h"
#include "repair/files.h"
#include "repair/repair.h"
#include "verse/schema.h"
#include "verse/verse_text.h"

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// A table's file name as it is on disk (qv_kjv.db), for messages.
std::string on_disk(const std::string& path) {
  return path_leaf(path);
}

}  // namespace

std::vector<std::vector<std::string>> read_all_records(DbTable* t, DbIndex* i) {
  std::vector<std::vector<std::string>> out;
  Progress progress("reading", "records");
  std::vector<std::string> rec;
  for (int16_t r = db_first(t, i); r == 1 && out.size() < 1000000; r = db_next(t, i), progress.tick())
    if (read_fields(t, i, &rec)) out.push_back(rec);
  return out;
}

DbTable* open_table(const char* name) {
  DbTable* table = db_open(name);
  const TableDef* def = find_table(name);
  if (table != nullptr && def != nullptr &&
      !field_count_known(*def, static_cast<size_t>(table->field_count))) {
    db_close(table);
    db_errno = DBE_FIELD_COUNT;
    return nullptr;
  }
  return table;
}

std::string foreign_file_text(const std::string& file, const TableDef& t) {
  const std::vector<std::string> fields = data_file_fields(file);
  const std::vector<std::string> others = tables_named_by_header(t, fields);
  if (others.empty()) return "";
  std::string names, list;
  for (size_t i = 0; i < others.size(); ++i)
    names += (i == 0 ? "" : i + 1 == others.size() ? " or " : ", ") + others[i];
  for (size_t i = 0; i < fields.size(); ++i) list += (i == 0 ? "" : ", ") + fields[i];
  std::string own;
  for (size_t i = 0; i < t.fields.size(); ++i) own += (i == 0 ? "" : ", ") + t.fields[i];
  return file + ": holds another table's records: its header names the fields of " + names + " (" + list +
         "), not " + t.name + "'s (" + own +
         "); were data files renamed or copied over each other? Put each table's own files back under its "
         "names; vu_diz rebuild leaves this file as it is";
}

std::string open_failure_text(const std::string& file, const TableDef& t, int db_error) {
  if (db_error == DBE_FIELD_COUNT || db_error == DBE_DATA_IO)
    if (std::string foreign = foreign_file_text(file, t); !foreign.empty()) return foreign;
  if (db_error == DBE_DATA_IO || db_error == DBE_FIELD_COUNT)
    return file +
           ": cannot be read as a table: its header is damaged or the file was cut short (or the disk "
           "failed to read it); vu_diz rebuild writes the header again from the table's fields and keeps "
           "what records are left, naming each one lost";
  return "";
}

bool check_table(const std::string& dir, const TableDef& t, std::vector<std::string>* problems,
                 std::vector<std::vector<std::string>>* records, bool* read) {
  std::string db = on_disk(data_path(dir, t)), idx = on_disk(index_path(dir, t));
  auto report = [&](const std::string& line) { problems->push_back(line); };
  // Another table's records under this name: what else would be said of
  // them (field counts, the index) follows from that.
  if (std::string foreign = foreign_file_text(data_path(dir, t), t); !foreign.empty()) {
    report(db + foreign.substr(data_path(dir, t).size()));
    return true;
  }
  std::vector<std::string> tree;
  bt_check_file(index_path(dir, t).c_str(), &tree, db_entry_compare, idx.c_str());
  for (const std::string& p : tree) report(p);
  ReadOnlyFiles read_only;
  ScopedDir in(dir);
  if (!in.ok()) return false;
  DbTable* table = db_open(t.name.c_str());
  if (table == nullptr) {
    const std::string why = db_errno == DBE_LOG ? log_failure(t.name) : open_failure_text(db, t, db_errno);
    report(!why.empty() ? why
                        : db + ": cannot be opened (record manager error " + std::to_string(db_errno) + ")");
    return true;
  }
  if (db_errno == DBE_INDEX_FILE || db_errno == DBE_BTREE) {
    report(idx +
           ": the record manager cannot use it: its catalog cannot be read or names a field the table lacks");
    db_closeall();
    return true;
  }
  if (!field_count_known(t, static_cast<size_t>(table->field_count)))
    report(db + ": " + std::to_string(table->field_count) + " fields, expected " +
           std::to_string(t.fields.size()));
  std::vector<std::string> p;
  if (tree.empty()) db_check(table, &p);
  // The record manager names its files in upper case; say them as on disk.
  const std::string upper_db = upper(t.name) + ".DB", upper_idx = upper(t.name) + ".IDX";
  for (std::string line : p) {
    if (line.rfind(upper_db, 0) == 0) line = db + line.substr(upper_db.size());
    if (line.rfind(upper_idx, 0) == 0) line = idx + line.substr(upper_idx.size());
    report(line);
  }
  DbIndex* index = db_index(table, t.name.c_str());
  if (index == nullptr) {
    report(idx + ": no index named " + t.name);
  } else if (records != nullptr && field_count_known(t, static_cast<size_t>(table->field_count))) {
    *records = read_all_records(table, index);
    if (read != nullptr) *read = true;
  }
  db_closeall();
  return true;
}

namespace {

// The problems found, and the tables they were found in, each once.
struct Findings {
  std::vector<std::string> problems;
  std::set<std::string> damaged;
  void report(const std::string& table, const std::string& line) {
    problems.push_back(line);
    damaged.insert(table);
  }
};

// The records of each table whose records could be read, by table name.
using TableRecords = std::map<std::string, std::vector<std::vector<std::string>>>;

// Runs check_table on every table, keeping the records it reads. On
// failure (a table's files missing or unreadable): the reason said, false.
bool check_each_table(const std::string& dir, const std::vector<const TableDef*>& tables, Findings* found,
                      TableRecords* records, int* checked) {
  for (const TableDef* t : tables) {
    if (!names_something(data_path(dir, *t)) || !names_something(index_path(dir, *t))) {
      std::fprintf(stderr, "vu_diz check: %s: the table's files are missing\n", t->name.c_str());
      return false;
    }
    ++*checked;
    std::vector<std::vector<std::string>> table_records;
    std::vector<std::string> lines;
    bool read = false;
    const bool ran = check_table(dir, *t, &lines, &table_records, &read);
    for (const std::string& line : lines) found->report(t->name, line);
    if (!ran) {
      std::fprintf(stderr, "vu_diz check: %s cannot be read\n", t->name.c_str());
      return false;
    }
    if (read) (*records)[t->name] = std::move(table_records);
  }
  return true;
}

// The rules on a topic table's records (tdb: its data file's name): names
// unique, also ignoring letter case, fit for the grid; numbers of one to
// three digits, unique. Returns the topic names.
std::set<std::string> check_topics(const std::string& table, const std::string& tdb,
                                   const std::vector<std::vector<std::string>>& topics, Findings* found) {
  std::set<std::string> names, numbers;
  std::map<std::string, std::string> by_folded;
  auto report = [&](const std::string& line) { found->report(table, tdb + ": " + line); };
  for (const auto& r : topics) {
    const std::string &name = r[topic_field::kName], &number = r[topic_field::kNumber];
    if (!names.insert(name).second) report("topic \"" + name + "\" is on file twice");
    auto [it, fresh] = by_folded.emplace(ascii_fold(name), name);
    if (!fresh && it->second != name)
      report("topics \"" + it->second + "\" and \"" + name + "\" differ only in letter case");
    if (!topic_name_fits(name)) report("topic name \"" + name + "\" does not fit the grid");
    if (!one_to_three_digits(number))
      report("topic \"" + name + "\" has the number \"" + number + "\"");
    else if (!numbers.insert(number).second)
      report("topic number " + number + " is used twice");
  }
  return names;
}

// The rules on a verse table's records (vdb: its data file's name): numbers
// of one to three digits, unique; a topic that exists (when the topics were
// read: `topics` not null); seven verses a topic at most; a reference and a
// text the form can hold.
void check_verses(const std::string& table, const std::string& vdb,
                  const std::vector<std::vector<std::string>>& verses, const std::set<std::string>* topics,
                  Findings* found) {
  std::set<std::string> numbers;
  std::map<std::string, int> per_topic;
  auto report = [&](const std::string& line) { found->report(table, vdb + ": " + line); };
  for (const auto& r : verses) {
    const std::string &number = r[verse_field::kNumber], &topic = r[verse_field::kTopic],
                      &reference = r[verse_field::kReference], &text = r[verse_field::kText];
    const std::string what = "verse " + number + " (" + reference + ")";
    // By value, as import reads numbers: "007" is the 7, and 0 is none.
    if (!one_to_three_digits(number))
      report(what + ": the number is not 1 to 3 digits");
    else if (number.find_first_not_of('0') == std::string::npos)
      report(what + ": the number is 0; verse numbers are 1 to 999");
    else if (!numbers.insert(number.substr(number.find_first_not_of('0'))).second)
      report(what + ": the number is used twice");
    if (topics != nullptr && topics->count(topic) == 0)
      report(what + ": its topic \"" + topic + "\" does not exist");
    if (++per_topic[topic] == 8) report("topic \"" + topic + "\" has more than seven verses");
    if (!reference_fits(reference)) report(what + ": the reference does not fit the form");
    if (!verse_text_fits(text)) report(what + ": the text does not fit the form");
  }
}

// The verse database's own rules on the topics and verses of a translation
// whose records were read.
void check_translation(const std::string& dir, const Translation& tr, const TableRecords& records,
                       Findings* found) {
  const std::string tdb = on_disk(data_path(dir, *find_table(tr.topic_table))),
                    vdb = on_disk(data_path(dir, *find_table(tr.verse_table)));
  auto topics = records.find(tr.topic_table), verses = records.find(tr.verse_table);
  std::set<std::string> names;
  if (topics != records.end()) names = check_topics(tr.topic_table, tdb, topics->second, found);
  if (verses != records.end())
    check_verses(tr.verse_table, vdb, verses->second, topics != records.end() ? &names : nullptr, found);
}

// Prints the problems, escaped (they quote record bytes), and the summary.
// Returns check's status: 0 with none, else 1.
int print_findings(const Findings& found, int checked) {
  for (const std::string& p : found.problems) std::printf("%s\n", escape_bytes(p).c_str());
  if (found.problems.empty()) {
    std::printf("No problems found in %d tables.\n", checked);
    return kExitFine;
  }
  std::printf("%zu problem%s found in %zu of %d tables.\n", found.problems.size(),
              found.problems.size() == 1 ? "" : "s", found.damaged.size(), checked);
  return kExitProblems;
}

}  // namespace

std::vector<std::string> verse_rule_problems(const std::string& dir,
                                             const std::vector<const TableDef*>& tables) {
  Findings found;
  for (const Translation* tr : kTranslations) {
    TableRecords records;
    for (const char* name : {tr->topic_table, tr->verse_table}) {
      const TableDef* t = nullptr;
      for (const TableDef* given : tables)
        if (given->name == name) t = given;
      if (t == nullptr || !names_something(data_path(dir, *t)) || !names_something(index_path(dir, *t)))
        continue;
      std::vector<std::vector<std::string>> table_records;
      std::vector<std::string> lines;
      bool read = false;
      // A table that cannot be read is no table that passes.
      if (!check_table(dir, *t, &lines, &table_records, &read) || !read || !lines.empty()) {
        found.report(name, name + std::string(": its records cannot be read to check the verse rules"));
        continue;
      }
      records[name] = std::move(table_records);
    }
    check_translation(dir, *tr, records, &found);
  }
  for (std::string& p : found.problems) p = escape_bytes(p);
  return found.problems;
}

namespace {

// Prints what each log left beside the tables holds, as the log's checker
// reads it before the lock recovers it: a program that stopped left it, and
// its committed changes are replayed, its torn or unwritten tail dropped.
// A log that cannot be used is refused by the recovery after this.
void print_logs(const std::string& dir, const std::vector<const TableDef*>& tables) {
  ScopedDir in(dir);
  if (!in.ok()) return;
  std::set<std::string> seen;
  for (const TableDef* t : tables) {
    std::string log;
    std::vector<std::string> problems, notes;
    if (db_log_check(t->name.c_str(), &log, &problems, &notes) != 1 || !seen.insert(log).second) continue;
    std::printf("%s: a write-ahead log left by a program that stopped%s\n", escape_bytes(log).c_str(),
                problems.empty() ? "; recovered before the check" : ", which cannot be recovered");
    for (const std::string& line : problems) std::printf("%s\n", escape_bytes(line).c_str());
    for (const std::string& line : notes) std::printf("%s\n", escape_bytes(line).c_str());
    if (problems.empty() && notes.empty())
      std::printf("%s: no commit to replay and nothing torn\n", escape_bytes(log).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int check_tables(const std::string& dir, const std::vector<const TableDef*>& given) {
  Findings found;
  // A table of fitted weights with one of its two files is a problem found,
  // not a check that cannot run: rebuild sets it aside.
  std::vector<const TableDef*> tables;
  int checked = 0;
  for (const TableDef* t : given) {
    const bool db = pf_kind(data_path(dir, *t).c_str()) != PF_KIND_NONE,
               idx = pf_kind(index_path(dir, *t).c_str()) != PF_KIND_NONE;
    if (is_fitted_table(*t) && db != idx) {
      ++checked;
      found.report(t->name, on_disk(db ? index_path(dir, *t) : data_path(dir, *t)) + ": missing beside " +
                                on_disk(db ? data_path(dir, *t) : index_path(dir, *t)) +
                                " (the fitted weights); vu_diz rebuild sets the table aside");
      continue;
    }
    tables.push_back(t);
  }
  print_logs(dir, tables);
  TableLock lock(dir, tables, false);
  if (!lock.ok()) {
    std::fprintf(stderr, "vu_diz check: %s\n", lock.error().c_str());
    return kExitCannotRun;
  }
  TableRecords records;
  if (!check_each_table(dir, tables, &found, &records, &checked)) return kExitCannotRun;
  for (const Translation* tr : kTranslations) check_translation(dir, *tr, records, &found);
  check_fitted(
      dir, tables, [&](const std::string& table) { return found.damaged.count(table) > 0; },
      [&](const std::string& table, const std::string& line) { found.report(table, line); });
  check_practice(dir, tables,
                 [&](const std::string& table, const std::string& line) { found.report(table, line); });
  return print_findings(found, checked);
}
