// SPDX-License-Identifier: MIT
// vu_diz export and import: a translation's topics and verses as plain
// text, one verse a line, tab-separated (topic, number, reference, text),
// under a header line; a topic without verses has a line of its own.
// Export reads under the shared lock and writes no control byte; import
// writes through the record manager, which holds the tables' lock, and
// takes a line whole or not at all.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "common/ascii.h"
#include "common/escape.h"
#include "dbfiles/progress.h"
#include "platform/names.h"
#include "recmgr/recmgr.h"
#include "repair/files.h"
#include "repair/repair.h"
#include "tools/vu_diz/options.h"
#include "tools/vu_diz/output.h"
#include "tools/vu_diz/practice_tools.h"
#include "tools/vu_diz/tsv.h"
#include "tools/vu_diz/vu_diz.h"
#include "verse/verse_text.h"

namespace {

struct Tables {
  DbTable* topics = nullptr;
  DbIndex* topic_idx = nullptr;
  DbTable* verses = nullptr;
  DbIndex* verse_idx = nullptr;
};

// What is in the place of the table's data file in the working directory,
// for a message: "qv_kjv.db is a FIFO"; "a symlink is never followed"
// when nothing can be told.
std::string data_file_problem(const std::string& table) {
  const TableDef* def = find_table(table);
  std::string path = def != nullptr ? data_path(".", *def) : "";
  const std::string problem = path.empty() ? "" : pf_file_problem(path.c_str(), true);
  if (problem.empty()) return "a symlink is never followed";
  if (path.rfind("./", 0) == 0) path.erase(0, 2);
  return escape_bytes(path) + " " + problem;
}

bool open_pair(const std::string& code, Tables* t, std::string* error) {
  const char* topic = translation(code).topic_table;
  const char* verse = translation(code).verse_table;
  t->topics = open_table(topic);
  if (t->topics == nullptr && db_errno == DBE_LOCKED) {
    *error = kInUseMessage;
    return false;
  }
  t->verses = t->topics != nullptr ? open_table(verse) : nullptr;
  if (t->topics == nullptr || t->verses == nullptr) {
    const int why = errno;
    const std::string table = t->topics == nullptr ? topic : verse;
    *error = db_errno == DBE_LOCKED ? std::string(kInUseMessage)
             : !open_failure_text(table + ".db", *find_table(table), db_errno).empty()
                 ? open_failure_text(table + ".db", *find_table(table), db_errno)
             : db_errno == DBE_DATA_OPEN && why == EINVAL
                 ? table + ": its data file is not a regular file (" + data_file_problem(table) + ")"
             : db_errno == DBE_DATA_OPEN && why != 0
                 ? table + ": its data file cannot be opened (" + std::strerror(why) + ")"
             : db_errno == DBE_LOG
                 ? log_failure(table)
                 : "the tables cannot be opened (record manager error " + std::to_string(db_errno) + ")";
    return false;
  }
  t->topic_idx = db_index(t->topics, topic);
  t->verse_idx = db_index(t->verses, verse);
  if (t->topic_idx == nullptr || t->verse_idx == nullptr) {
    *error = "the index files are damaged; run vu_diz rebuild";
    return false;
  }
  return true;
}

// A field as export writes it: control bytes, tabs and bad UTF-8 as \xHH.
std::string field(const std::string& s, bool* escaped) {
  std::string e = escape_bytes(s);
  if (e.size() != s.size()) *escaped = true;  // every escape is longer than what it stands for
  return e;
}

}  // namespace

int cmd_export(const std::vector<std::string>& args) {
  Options o;
  int parsed = kExitFine;
  if (!parse_command("export", args, &o, &parsed)) return parsed;
  if (o.rest.size() > 1) return usage_error("export", "one directory only");
  if (foreign_dir_refused("export", o.rest.empty() ? "." : o.rest[0])) return kExitCannotRun;
  if (has_flag(o, "practice")) return cmd_export_practice(o);
  std::string dir = o.rest.empty() ? "." : o.rest[0];
  std::string code = o.translation.empty() ? "KJV" : o.translation;
  std::string out;
  std::vector<std::string> escaped_lines, orphans;
  {
    TableLock lock(dir, tables_of(code), false);
    if (!lock.ok()) {
      std::fprintf(stderr, "vu_diz export: %s\n", lock.error().c_str());
      return kExitCannotRun;
    }
    // Read in place, under the shared lock, through a file layer that
    // writes nothing.
    ReadOnlyFiles read_only;
    ScopedDir in(dir);
    if (!in.ok()) {
      std::fprintf(stderr, "vu_diz export: the %s tables cannot be read in %s\n", code.c_str(), dir.c_str());
      return kExitCannotRun;
    }
    Tables t;
    std::string error;
    if (!open_pair(code, &t, &error)) {
      std::fprintf(stderr, "vu_diz export: %s\n", error.c_str());
      db_closeall();
      return kExitCannotRun;
    }
    out.append(kTsvHeader).append("\n");
    std::multimap<std::string, std::vector<std::string>> by_topic;
    // Keyed as the editor's index compares topics: ignoring letter case.
    size_t bytes = 0;  // of the verses' fields, for the output's room
    for (auto& v : read_all_records(t.verses, t.verse_idx)) {
      for (const std::string& f : v) bytes += f.size() + 1;
      by_topic.emplace(ascii_fold(v[verse_field::kTopic]), std::move(v));
    }
    out.reserve(bytes + bytes / 8);
    int line = 1;
    for (auto& topic : read_all_records(t.topics, t.topic_idx)) {
      auto range = by_topic.equal_range(ascii_fold(topic[topic_field::kName]));
      bool escaped = false;
      std::string name = field(topic[topic_field::kName], &escaped);
      if (range.first == range.second) {
        out.append(name).append("\t\t\t\n");
        if (escaped) escaped_lines.push_back("line " + std::to_string(line + 1) + ": topic \"" + name + "\"");
        ++line;
      }
      for (auto it = range.first; it != range.second; ++it) {
        bool e = escaped;
        const std::vector<std::string>& v = it->second;
        std::string number = field(v[verse_field::kNumber], &e), ref = field(v[verse_field::kReference], &e);
        out.append(name).append("\t").append(number).append("\t").append(ref).append("\t");
        out.append(field(v[verse_field::kText], &e)).append("\n");
        ++line;
        if (e)
          escaped_lines.push_back("line " + std::to_string(line) + ": verse " + number + " (" + ref + ")");
      }
      by_topic.erase(range.first, range.second);
    }
    // A verse whose topic is not on file is exported all the same, under
    // the topic it names (an import makes the topic), and said.
    for (const auto& [folded, v] : by_topic) {
      bool e = false;
      std::string name = field(v[verse_field::kTopic], &e), number = field(v[verse_field::kNumber], &e),
                  ref = field(v[verse_field::kReference], &e);
      out.append(name).append("\t").append(number).append("\t").append(ref).append("\t");
      out.append(field(v[verse_field::kText], &e)).append("\n");
      ++line;
      orphans.push_back("line " + std::to_string(line) + ": verse " + number + " (" + ref +
                        "): its topic \"" + name + "\" does not exist");
      if (e) escaped_lines.push_back("line " + std::to_string(line) + ": verse " + number + " (" + ref + ")");
    }
    db_closeall();
  }
  std::string error;
  if (!write_output(output_file(o), out, &error, dir)) {
    std::fprintf(stderr, "vu_diz export: %s\n", error.c_str());
    return kExitCannotRun;
  }
  for (const std::string& l : escaped_lines)
    std::fprintf(stderr, "vu_diz export: %s: control bytes or bytes that are not UTF-8, written as \\xHH\n",
                 l.c_str());
  for (const std::string& l : orphans) std::fprintf(stderr, "vu_diz export: %s\n", l.c_str());
  return escaped_lines.empty() && orphans.empty() ? kExitFine : kExitProblems;
}

namespace {

// Longer than any line a verse can make: a record's 32,767 bytes, each
// written as \xHH.
constexpr size_t kMaxImportLine = 4 * 32767 + 16;

// The next line of in without its newline. False at the end of the input,
// and when the line runs past kMaxImportLine bytes (*too_long set; only
// that much is read).
bool read_bounded_line(std::istream& in, std::string* line, bool* too_long) {
  line->clear();
  *too_long = false;
  std::streambuf* b = in.rdbuf();
  using Traits = std::char_traits<char>;
  for (Traits::int_type c = b->sbumpc(); !Traits::eq_int_type(c, Traits::eof()); c = b->sbumpc()) {
    if (Traits::to_char_type(c) == '\n') return true;
    if (line->size() == kMaxImportLine) {
      *too_long = true;
      return false;
    }
    line->push_back(Traits::to_char_type(c));
  }
  return !line->empty();
}

// What is on file, kept up to date as lines are imported. Numbers count by
// value, so that "007" written by another program is the 7 the editor knows.
struct OnFile {
  std::map<std::string, std::string> topics;  // folded name -> name
  int highest_topic = 0, highest_verse = 0;
  std::set<int> numbers;
  std::set<std::string> verses;  // topic+reference+text on file
  std::map<std::string, int> per_topic;
};

std::string verse_key(const std::string& topic, const std::string& reference, const std::string& text) {
  return topic + "\t" + reference + "\t" + text;
}

OnFile read_on_file(const Tables& t) {
  OnFile f;
  for (auto& r : read_all_records(t.topics, t.topic_idx)) {
    f.topics[ascii_fold(r[topic_field::kName])] = r[topic_field::kName];
    f.highest_topic = std::max(f.highest_topic, verse_number_value(r[topic_field::kNumber]));
  }
  for (auto& r : read_all_records(t.verses, t.verse_idx)) {
    int n = verse_number_value(r[verse_field::kNumber]);
    f.numbers.insert(n);
    f.highest_verse = std::max(f.highest_verse, n);
    f.verses.insert(verse_key(r[verse_field::kTopic], r[verse_field::kReference], r[verse_field::kText]));
    ++f.per_topic[r[verse_field::kTopic]];
  }
  // The numbers the data file's records hold, whatever the index says (one
  // that lost a page must not make import give out a number a verse holds).
  if (DbIndex* physical = db_physical(t.verses); physical != nullptr)
    for (auto& r : read_all_records(t.verses, physical)) {
      int n = verse_number_value(r[verse_field::kNumber]);
      f.numbers.insert(n);
      f.highest_verse = std::max(f.highest_verse, n);
    }
  return f;
}

// What an accepted line adds.
struct Addition {
  bool new_topic = false;
  bool verse = false;
  int number = 0;  // the verse's number: the file's when it is free, else the next after the highest
};

// Checks a line (a topic or a verse) against what is on file, before any
// write. Returns why it is refused, or empty with *add set.
std::string judge_line(const TsvLine& l, const OnFile& f, Addition* add) {
  auto known = f.topics.find(ascii_fold(l.topic));
  if (known != f.topics.end() && known->second != l.topic)
    return "topic \"" + l.topic + "\" differs from \"" + escape_bytes(known->second) +
           "\" only in letter case";
  add->verse = l.kind == TsvLine::kVerse;
  add->number = l.number;
  if (add->verse) {
    if (f.verses.count(verse_key(l.topic, l.reference, l.text)) != 0) {
      // A verse on file whose topic is not (hidden from the editor): the
      // line brings its topic back.
      if (known != f.topics.end()) return "this verse is on file already";
      add->verse = false;
    }
    auto count = f.per_topic.find(l.topic);
    if (add->verse && count != f.per_topic.end() && count->second >= 7)
      return "topic \"" + l.topic + "\" has seven verses already";
    if (add->verse && (add->number == 0 || f.numbers.count(add->number) != 0)) {
      if (f.highest_verse >= 999) return "no verse numbers are left";
      add->number = f.highest_verse + 1;
    }
  }
  add->new_topic = known == f.topics.end();
  if (add->new_topic && f.highest_topic >= 999) return "no topic numbers are left";
  return "";
}

// Writes what a line adds: its topic, when new, then its verse; a verse
// that cannot be added takes its new topic back with it. Returns why the
// line was not written, or empty.
// Whether a failed write is the files' (a full disk, an I/O error), which
// the next line would meet again, rather than this line's own.
bool files_failed(int db_error) {
  return db_error == DBE_DATA_IO || db_error == DBE_BTREE || db_error == DBE_NO_MEMORY;
}

// Writes what a line adds. Returns "" or why it was not written; with
// *system_error set (errno of the failed write, or EIO) when the files
// themselves failed.
std::string write_line(const Tables& t, const TsvLine& l, const Addition& add, const OnFile& f,
                       int* system_error) {
  *system_error = 0;
  if (add.new_topic) {
    std::string tn = std::to_string(f.highest_topic + 1);
    const TopicValues rec = topic_record(l.topic.c_str(), tn.c_str());
    errno = 0;
    if (db_add(t.topics, nullptr, rec.data()) != 1) {
      if (files_failed(db_errno)) *system_error = errno != 0 ? errno : EIO;
      return "the topic could not be added (record manager error " + std::to_string(db_errno) + ")";
    }
  }
  if (!add.verse) return "";
  std::string vn = std::to_string(add.number);
  const VerseValues rec = verse_record(vn.c_str(), l.topic.c_str(), l.reference.c_str(), l.text.c_str());
  errno = 0;
  if (db_add(t.verses, nullptr, rec.data()) == 1) return "";
  int err = db_errno;
  if (files_failed(err)) *system_error = errno != 0 ? errno : EIO;
  std::string why = "the verse could not be added (record manager error " + std::to_string(err) + ")";
  const char* key[] = {l.topic.c_str(), nullptr};
  if (add.new_topic &&
      (db_find(t.topics, t.topic_idx, key) != DB_EXACT || db_delete(t.topics, t.topic_idx) != 1))
    why += "; the topic \"" + l.topic + "\" added for it could not be taken back";
  return why;
}

// Takes what a line added into what is on file.
void remember(const TsvLine& l, const Addition& add, OnFile* f) {
  if (add.new_topic) {
    f->topics[ascii_fold(l.topic)] = l.topic;
    ++f->highest_topic;
  }
  if (!add.verse) return;
  f->numbers.insert(add.number);
  f->highest_verse = std::max(f->highest_verse, add.number);
  f->verses.insert(verse_key(l.topic, l.reference, l.text));
  ++f->per_topic[l.topic];
}

struct ImportCounts {
  int lines = 0, topics = 0, verses = 0, skipped = 0;
  bool too_long = false;   // the reading stopped at a line longer than any verse can make
  int system_error = 0;    // the writing stopped when the files failed (errno)
  bool not_saved = false;  // a batch could not be saved: the reading stopped there
  int saved_lines = 0, saved_topics = 0, saved_verses = 0;  // as of the last save
};

}  // namespace

// Each batch of an import is one commit, so that an import cut off keeps
// its whole batches, and a run again goes on from there (the lines on file
// already are skipped as such).
int g_write_batch = 500;

namespace {

// Imports every line of in (writing nothing in a dry run), saying each line
// skipped and why. Every rule is checked before the first write of a line;
// a write that fails takes back what the line wrote before it.
ImportCounts import_lines(InputFile& in, const Tables& t, bool dry_run, OnFile* f) {
  ImportCounts c;
  auto skip = [&](const std::string& why) {
    line_warning(in.name(), c.lines, why + "; skipped");
    ++c.skipped;
  };
  Progress progress("import", "lines");
  std::string line;
  int unsaved = 0;
  while (read_bounded_line(in.stream(), &line, &c.too_long)) {
    ++c.lines;
    progress.tick();
    TsvLine l = read_tsv_line(line, c.lines == 1);
    if (l.kind == TsvLine::kNothing) continue;
    if (l.kind == TsvLine::kRefused) {
      skip(l.why);
      continue;
    }
    Addition add;
    std::string why = judge_line(l, *f, &add);
    bool written = false;
    if (why.empty() && !dry_run) {
      why = write_line(t, l, add, *f, &c.system_error);
      written = true;
    }
    if (c.system_error != 0) {
      // The files failed (a full disk): said once, and nothing more is tried.
      line_warning(in.name(), c.lines,
                   std::string("the tables cannot be written (") + std::strerror(c.system_error) +
                       "); this line and those after it are not imported");
      c.not_saved = true;
      break;
    }
    if (!why.empty()) {
      skip(why);
      // A line that failed part way may take the lines since the last save
      // with it (under the log they are dropped whole): a save says.
      if (written && (db_flush(t.verses) != 1 || db_flush(t.topics) != 1)) {
        c.not_saved = true;
        break;
      }
      if (written) {
        unsaved = 0;
        c.saved_lines = c.lines;
        c.saved_topics = c.topics;
        c.saved_verses = c.verses;
      }
      continue;
    }
    remember(l, add, f);
    c.topics += add.new_topic ? 1 : 0;
    c.verses += add.verse ? 1 : 0;
    if (!dry_run && ++unsaved >= g_write_batch) {
      unsaved = 0;
      if (db_flush(t.verses) != 1 || db_flush(t.topics) != 1) {
        c.not_saved = true;
        break;
      }
      c.saved_lines = c.lines;
      c.saved_topics = c.topics;
      c.saved_verses = c.verses;
    }
  }
  return c;
}

// Opens the translation's tables in the current directory for writing.
// With `repair`, tables whose session was cut off (index and data file
// disagree) are rebuilt first as vu_diz rebuild does, its report printed.
// On failure: the reason said, the tables closed, false.
bool open_for_import(const std::string& dir, bool entered, const std::string& code, Tables* t, bool repair) {
  std::string error;
  if (!entered || !open_pair(code, t, &error)) {
    std::fprintf(stderr, "vu_diz import: %s\n", entered ? error.c_str() : ("cannot enter " + dir).c_str());
    db_closeall();
    return false;
  }
  std::vector<const TableDef*> stale;
  if (db_writable(t->topics) != 1 && db_errno == DBE_STALE_INDEX)
    stale.push_back(find_table(translation(code).topic_table));
  if (db_writable(t->verses) != 1 && db_errno == DBE_STALE_INDEX)
    stale.push_back(find_table(translation(code).verse_table));
  if (repair && !stale.empty()) {
    db_closeall();
    *t = Tables{};
    std::printf("A session was cut off while saving: the tables are rebuilt first.\n");
    std::fflush(stdout);
    if (rebuild_cut_off(".", stale) != 0 || !open_pair(code, t, &error)) {
      std::fprintf(stderr,
                   "vu_diz import: the rebuild could not put the tables right; nothing was imported\n");
      db_closeall();
      return false;
    }
  }
  if (db_writable(t->topics) != 1 || db_writable(t->verses) != 1) {
    std::fprintf(stderr, "vu_diz import: %s\n",
                 db_errno == DBE_STALE_INDEX
                     ? "the index files do not match the data files; run vu_diz rebuild"
                     : "the data files' headers are damaged; nothing was imported");
    db_closeall();
    return false;
  }
  return true;
}

// Closes the tables and prints the summary. Returns import's status.
int finish_import(const ImportCounts& c, bool dry_run, const std::string& file) {
  int skipped = c.skipped;
  if (c.too_long) {
    // An input without line ends (a device, a binary file) is not read on
    // without end: what came before stays imported.
    line_warning(file, c.lines + 1, "longer than any verse can be; it and the rest of the file are not read");
    ++skipped;
  }
  const bool closed = db_closeall() == 1;
  int status = closed && !c.not_saved ? kExitFine : kExitCannotRun;
  if (c.not_saved && !dry_run) {
    // What lasts is every batch saved before the failure, whole.
    std::fprintf(
        stderr,
        "vu_diz import: the tables could not be saved; what line %d and the lines before it added is "
        "kept, the rest is not (run the import again to go on)\n",
        c.saved_lines);
    std::printf("Added %d topics and %d verses, %d lines skipped.\n", c.saved_topics, c.saved_verses,
                skipped);
    return status;
  }
  std::printf("%s%d topics and %d verses, %d lines skipped.\n", dry_run ? "Would add " : "Added ", c.topics,
              c.verses, skipped);
  if (status == kExitCannotRun)
    std::fprintf(stderr, "vu_diz import: the tables could not be closed cleanly\n");
  return status == kExitFine && skipped > 0 ? kExitProblems : status;
}

}  // namespace

int cmd_import(const std::vector<std::string>& args) {
  Options o;
  int parsed = kExitFine;
  if (!parse_command("import", args, &o, &parsed)) return parsed;
  if (o.rest.empty()) return usage_error("import", "name the file to import");
  if (o.rest.size() > 2) return usage_error("import", "one file and one directory only");
  if (foreign_dir_refused("import", o.rest.size() > 1 ? o.rest[1] : ".")) return kExitCannotRun;
  if (has_flag(o, "practice")) return cmd_import_practice(o);
  InputFile in(o.rest[0]);
  if (!in.ok()) {
    std::fprintf(stderr, "vu_diz import: cannot read %s: %s\n", in.name().c_str(), in.why().c_str());
    return kExitCannotRun;
  }
  std::string dir = o.rest.size() > 1 ? o.rest[1] : ".";
  std::string code = o.translation.empty() ? "KJV" : o.translation;
  ScopedDir at(dir);
  Tables t;
  if (!open_for_import(dir, at.ok(), code, &t, !o.dry_run)) return kExitCannotRun;
  OnFile on_file = read_on_file(t);
  ImportCounts counts = import_lines(in, t, o.dry_run, &on_file);
  return finish_import(counts, o.dry_run, in.name());
}
