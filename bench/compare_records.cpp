// SPDX-License-Identifier: MIT
// The record engines of bench/compare: our record manager on the verse
// table (at 5 and at 64 buffers) and SQLite on a table with the same
// columns and an index on (topic, number); and the editor's own session.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "bench/compare.h"
#include "btree/btree.h"
#include "btree/pool.h"
#include "dbfiles/schema.h"
#include "platform/file.h"
#include "platform/seam.h"
#include "recmgr/recmgr.h"

namespace {

// Hands the message to bench_die, which must not come back: returning from a noreturn function is
// undefined. Callers lean on this and use a pointer or result right after the check that would
// have called die.
[[noreturn]] void die(const std::string& what) {
  bench_die(what);
}

// The text of an update: shorter, equal and longer in turn.
std::string updated_text(const Verse& v, size_t k) {
  // The index k picks the case. For a text of 100 bytes, k = 3 gives 50, k = 4 gives 100 and k = 5
  // gives 120. Both record engines pass the same k, so they write the same lengths.
  size_t len = k % 3 == 0 ? v.text.size() / 2 : (k % 3 == 1 ? v.text.size() : v.text.size() + 20);
  return std::string(len, 'u');
}

// The text of update_all: as long as updated_text's, or 20 bytes longer.
std::string rewritten_text(const Verse& v, size_t k, RecordEngine::UpdateKind kind) {
  // Starts from updated_text's length for the same k, so kSameLength fits the stored text once
  // update has run over these verses. A verse of 100 bytes with k = 5 is stored as 120 by then and
  // becomes 120 of 's', or 140 of 'l'.
  const size_t len = updated_text(v, k).size();
  return kind == RecordEngine::kSameLength ? std::string(len, 's') : std::string(len + 20, 'l');
}

// Runs with the record manager's working directory in dir.
class InDir {
 public:
  // The working directory belongs to the whole process, so relative paths used while an InDir
  // lives are resolved against dir. A dir that does not exist throws here.
  explicit InDir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Runs the phases on one table and its index through the db_ calls. open_fresh sets table_ and
// index_ and so comes first, close last. The pool and the mapped-read switch are global and close
// calls db_closeall, so two of these must not be open at once.
class OursRecords : public RecordEngine {
 public:
  // mapped false: every read a pread (the engine "ours-pread-B").
  explicit OursRecords(int buffers, bool mapped = true) : buffers_(buffers), mapped_(mapped) {}
  std::string name() const override { return (mapped_ ? "ours-" : "ours-pread-") + std::to_string(buffers_); }
  void open_fresh(const std::string& dir) override {
    pf_set_mapped_reads(mapped_);
    dir_ = dir + "/ours-records";
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::string error;
    const TableDef* t = find_table("qv_kjv");
    if (t == nullptr || !create_table(dir_, *t, &error)) die("create_table: " + error);
    InDir in(dir_);
    // The pool is set up before db_open, so the table is opened and used with the budget that
    // name() reports.
    if (bt_init(static_cast<int16_t>(buffers_), 512) != 1) die("bt_init");
    table_ = db_open("qv_kjv");
    // A failed db_open leaves index_ null too, so the one check below covers both the table and
    // the index.
    index_ = table_ != nullptr ? db_index(table_, "qv_kjv") : nullptr;
    if (index_ == nullptr) die("db_open");
  }
  void add(const std::vector<Verse>& v, const std::vector<size_t>& order) override {
    InDir in(dir_);
    for (size_t k : order) {
      // Fields go in the table's column order, number before topic; the key in find has topic
      // first.
      const char* f[] = {v[k].number.c_str(), v[k].topic.c_str(), v[k].reference.c_str(), v[k].text.c_str()};
      if (db_add(table_, nullptr, f) != 1) die("db_add");
    }
    // The flush is part of the phase, as COMMIT is for SQLite, so both engines are charged for
    // getting their changes out of the cache.
    if (db_flush(table_) != 1) die("db_flush");
  }
  void find_read(const std::vector<Verse>& v, const std::vector<size_t>& order) override {
    char buf[512];
    char* fields[5];
    for (size_t k : order) {
      // find leaves the index at the verse, and db_read, which gets no key, reads the record
      // there. update, update_all and erase depend on the same pairing, so nothing may move the
      // index in between.
      find(v[k]);
      if (db_read(table_, index_, fields, buf, sizeof buf) != 1) die("db_read");
    }
  }
  void update(const std::vector<Verse>& v, const std::vector<size_t>& order) override {
    for (size_t k : order) {
      find(v[k]);
      std::string text = updated_text(v[k], k);
      const char* f[] = {v[k].number.c_str(), v[k].topic.c_str(), v[k].reference.c_str(), text.c_str()};
      // Only the text changes; topic and number stay, so a later phase still finds the record with
      // the same v.
      if (db_update(table_, index_, f) != 1) die("db_update");
    }
    if (db_flush(table_) != 1) die("db_flush");
  }
  void update_all(const std::vector<Verse>& v, const std::vector<size_t>& order, UpdateKind kind) override {
    for (size_t k : order) {
      find(v[k]);
      std::string text = rewritten_text(v[k], k, kind);
      const char* f[] = {v[k].number.c_str(), v[k].topic.c_str(), v[k].reference.c_str(), text.c_str()};
      if (db_update(table_, index_, f) != 1) die("db_update");
    }
    if (db_flush(table_) != 1) die("db_flush");
  }
  void erase(const std::vector<Verse>& v, const std::vector<size_t>& order) override {
    for (size_t k : order) {
      // The record must still be there: a second pass over the same verses would end the run in
      // find.
      find(v[k]);
      if (db_delete(table_, index_) != 1) die("db_delete");
    }
    if (db_flush(table_) != 1) die("db_flush");
  }
  void close() override {
    // Tables close before the pool goes, and the files are deleted after both. The mapped-read
    // switch is global, so it is put back on for whatever runs next.
    db_closeall();
    bt_shutdown();
    std::filesystem::remove_all(dir_);
    pf_set_mapped_reads(true);
  }
  // Every read and write system call of both files, as /proc/self/io counts them for SQLite.
  // Reads copied from a mapping make no system call.
  IoCount io() const override {
    return {pf_stats().calls[PF_OP_READ] - pf_stats().mapped_reads, pf_stats().calls[PF_OP_WRITE]};
  }

 private:
  void find(const Verse& v) {
    // The key follows the index, topic then number, and a null pointer ends it. Anything but an
    // exact match ends the run, so the caller's next step cannot fall on a neighbouring verse.
    const char* key[] = {v.topic.c_str(), v.number.c_str(), nullptr};
    if (db_find(table_, index_, key) != DB_EXACT) die("db_find");
  }
  int buffers_;
  bool mapped_;
  std::string dir_;
  DbTable* table_ = nullptr;
  DbIndex* index_ = nullptr;
};

// Does the same phases through four prepared statements that live from open_fresh to close. Each
// phase is one transaction, and each use of a statement is bind, step and reset, so that the next
// verse can be bound.
class LiteRecords : public RecordEngine {
 public:
  // mmap true: with mmap_size set (the engine "sqlite-mmap-B").
  explicit LiteRecords(int pages, bool mmap = false) : pages_(pages), mmap_(mmap) {}
  std::string name() const override { return (mmap_ ? "sqlite-mmap-" : "sqlite-") + std::to_string(pages_); }
  void open_fresh(const std::string& dir) override {
    path_ = dir + "/lite-records.db";
    db_ = sqlite_open_fresh(path_, pages_);
    // The limit is 1 GiB, given in bytes; a database below it can be mapped whole.
    if (mmap_) exec("PRAGMA mmap_size=1073741824");
    exec("CREATE TABLE v(number TEXT, topic TEXT, reference TEXT, text TEXT)");
    exec("CREATE INDEX vi ON v(topic, number)");
    ins_ = prepare("INSERT INTO v VALUES(?, ?, ?, ?)");
    sel_ = prepare("SELECT number, topic, reference, text FROM v WHERE topic = ? AND number = ?");
    // The numbered parameters put topic at 1 and number at 2, as in the select and the delete, so
    // bind_key serves all three; the text takes 3 although it stands first in the statement.
    upd_ = prepare("UPDATE v SET text = ?3 WHERE topic = ?1 AND number = ?2");
    del_ = prepare("DELETE FROM v WHERE topic = ? AND number = ?");
  }
  void add(const std::vector<Verse>& v, const std::vector<size_t>& order) override {
    exec("BEGIN");
    for (size_t k : order) {
      // SQLITE_STATIC makes SQLite keep the pointer without a copy. That holds because v outlives
      // the loop and each round binds all four again before the step.
      sqlite3_bind_text(ins_, 1, v[k].number.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(ins_, 2, v[k].topic.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(ins_, 3, v[k].reference.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(ins_, 4, v[k].text.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(ins_) != SQLITE_DONE) die("sqlite insert");
      sqlite3_reset(ins_);
    }
    exec("COMMIT");
  }
  void find_read(const std::vector<Verse>& v, const std::vector<size_t>& order) override {
    // One transaction around the selects spares each of them its own start and end of a read
    // transaction.
    exec("BEGIN");
    for (size_t k : order) {
      bind_key(sel_, v[k]);
      if (sqlite3_step(sel_) != SQLITE_ROW) die("sqlite select");
      // Asking for the sizes makes SQLite reach all four columns, and adding them to sink_ gives
      // the results a use.
      for (int c = 0; c < 4; ++c) sink_ += sqlite3_column_bytes(sel_, c);
      sqlite3_reset(sel_);
    }
    exec("COMMIT");
  }
  void update(const std::vector<Verse>& v, const std::vector<size_t>& order) override {
    exec("BEGIN");
    for (size_t k : order) {
      bind_key(upd_, v[k]);
      std::string text = updated_text(v[k], k);
      // text ends with this round, while a binding outlives sqlite3_reset, so SQLite is told to
      // take its own copy.
      sqlite3_bind_text(upd_, 3, text.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(upd_) != SQLITE_DONE) die("sqlite update");
      sqlite3_reset(upd_);
    }
    exec("COMMIT");
  }
  void update_all(const std::vector<Verse>& v, const std::vector<size_t>& order, UpdateKind kind) override {
    exec("BEGIN");
    for (size_t k : order) {
      bind_key(upd_, v[k]);
      std::string text = rewritten_text(v[k], k, kind);
      sqlite3_bind_text(upd_, 3, text.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(upd_) != SQLITE_DONE) die("sqlite update");
      sqlite3_reset(upd_);
    }
    exec("COMMIT");
  }
  void erase(const std::vector<Verse>& v, const std::vector<size_t>& order) override {
    exec("BEGIN");
    for (size_t k : order) {
      bind_key(del_, v[k]);
      // SQLITE_DONE says that the statement ran to its end; it also comes back when no row had the
      // key.
      if (sqlite3_step(del_) != SQLITE_DONE) die("sqlite delete");
      sqlite3_reset(del_);
    }
    exec("COMMIT");
  }
  void close() override {
    // Statements go first, since sqlite3_close refuses with SQLITE_BUSY while one is left.
    // Finalizing a null statement does nothing.
    for (sqlite3_stmt* s : {ins_, sel_, upd_, del_}) sqlite3_finalize(s);
    sqlite3_close(db_);
    std::filesystem::remove(path_);
  }

 private:
  void bind_key(sqlite3_stmt* s, const Verse& v) {
    sqlite3_bind_text(s, 1, v.topic.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, v.number.c_str(), -1, SQLITE_STATIC);
  }
  void exec(const char* sql) { sqlite_exec(db_, sql); }
  sqlite3_stmt* prepare(const char* sql) { return sqlite_prepare(db_, sql); }
  int pages_;
  bool mmap_;
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *ins_ = nullptr, *sel_ = nullptr, *upd_ = nullptr, *del_ = nullptr;
  int64_t sink_ = 0;
};

}  // namespace

// The fixed seed and the single draw a verse make the data repeatable: verse i has the same
// number, reference and text for any n above i, and only its topic depends on n.
std::vector<Verse> make_verses(int n) {
  std::mt19937 rng(5);
  std::vector<Verse> out;
  // For n = 420 this gives 60 topics, and i = 65 falls in Topic 5. The lower bound of 1 keeps the
  // modulus from being zero when n is below 7.
  const int topics = std::max(1, n / 7);
  for (int i = 0; i < n; ++i) {
    Verse v;
    v.number = std::to_string(i + 1);
    v.topic = "Topic " + std::to_string(i % topics);
    v.reference = "Book " + std::to_string(i % 150) + ":" + std::to_string(i % 31);
    // The remainder is 0 to 328, so texts run from 40 to 368 bytes, each a single repeated letter.
    v.text = std::string(40 + rng() % 329, static_cast<char>('a' + i % 26));
    out.push_back(v);
  }
  return out;
}

std::vector<std::unique_ptr<RecordEngine>> record_engines() {
  std::vector<std::unique_ptr<RecordEngine>> e;
  // Ours is placed just before SQLite at each budget, so a loop over the list runs the pair next
  // to each other: ours-5, sqlite-5, ours-64, sqlite-64.
  for (int budget : {5, 64}) {
    e.push_back(std::make_unique<OursRecords>(budget));
    e.push_back(std::make_unique<LiteRecords>(budget));
  }
  // Mapped reads against pread, and SQLite with its own mapping, at 5.
  e.push_back(std::make_unique<OursRecords>(5, false));
  e.push_back(std::make_unique<LiteRecords>(5, true));
  return e;
}

namespace {

// The editor's topic and verse tables with their indexes, opened in the
// working directory; ends the run when one does not open.
struct EditorTables {
  DbTable* topics;
  DbIndex* topic_idx;
  DbTable* verses;
  DbIndex* verse_idx;
};

EditorTables open_editor_tables() {
  // The names are opened relative to the working directory, so callers hold an InDir on the
  // database. They also unpack the result by position, so the member order matters.
  EditorTables t{db_open("qv_topic"), nullptr, db_open("qv_kjv"), nullptr};
  t.topic_idx = t.topics != nullptr ? db_index(t.topics, "qv_topic") : nullptr;
  t.verse_idx = t.verses != nullptr ? db_index(t.verses, "qv_kjv") : nullptr;
  if (t.topic_idx == nullptr || t.verse_idx == nullptr) die("db_open");
  return t;
}

}  // namespace

void editor_setup(const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::string error;
  for (const TableDef& t : verse_tables())
    if (!create_table(dir, t, &error)) die("create_table: " + error);
  InDir in(dir);
  DbTable* topics = db_open("qv_topic");
  DbTable* verses = db_open("qv_kjv");
  if (topics == nullptr || verses == nullptr) die("db_open");
  for (int t = 0; t < 60; ++t) {
    std::string name = "Topic " + std::to_string(t), number = std::to_string(t + 1);
    const char* f[] = {name.c_str(), number.c_str(), ""};
    if (db_add(topics, nullptr, f) != 1) die("db_add");
  }
  std::vector<Verse> v = make_verses(420);
  for (size_t i = 0; i < v.size(); ++i) {
    // Replaces make_verses' topics so that neighbours share one: i = 119 to 125, numbers 120 to
    // 126, make up Topic 17. editor_session counts on these seven, and durable_topic repeats the
    // division.
    std::string topic = "Topic " + std::to_string(i / 7);
    const char* f[] = {v[i].number.c_str(), topic.c_str(), v[i].reference.c_str(), v[i].text.c_str()};
    if (db_add(verses, nullptr, f) != 1) die("db_add");
  }
  // Nothing was flushed above, so closing has to leave the added records in the files; it runs
  // while the working directory is still dir.
  db_closeall();
  bt_shutdown();
}

void editor_session(const std::string& dir) {
  InDir in(dir);
  auto [topics, topic_idx, verses, verse_idx] = open_editor_tables();
  char buf[512];
  char* fields[5];
  int highest = 0;  // the verse index walked for the highest number
  // The index is sorted by topic first and numbers are text, so its last entry need not hold the
  // highest number, and the whole index is walked.
  for (int16_t r = db_first(verses, verse_idx); r == 1; r = db_next(verses, verse_idx))
    if (db_read(verses, verse_idx, fields, buf, sizeof buf) == 1)
      highest = std::max(highest, std::atoi(fields[0]));
  int listed = 0;  // the topic list
  for (int16_t r = db_first(topics, topic_idx); r == 1; r = db_next(topics, topic_idx))
    if (db_read(topics, topic_idx, fields, buf, sizeof buf) == 1) ++listed;
  const char* key[] = {"Topic 17", nullptr};  // one topic's verses
  int found = 0;
  std::string number;
  // The key names the topic alone, so the start need not be an exact match and three results are
  // let through. The topic field read below decides whether a record belongs, and stops the walk
  // at the next topic.
  for (int16_t r = db_find(verses, verse_idx, key); r == 1 || r == 2 || r == 3;
       r = db_next(verses, verse_idx)) {
    if (db_read(verses, verse_idx, fields, buf, sizeof buf) != 1 || std::string(fields[1]) != "Topic 17")
      break;
    if (number.empty()) number = fields[0];
    ++found;
  }
  const char* exact[] = {"Topic 17", number.c_str(), nullptr};  // one verse read, changed and saved
  if (db_find(verses, verse_idx, exact) != DB_EXACT) die("db_find");
  if (db_read(verses, verse_idx, fields, buf, sizeof buf) != 1) die("db_read");
  std::string reference = fields[2], text = std::string(fields[3]);
  // Growing by 2 and cutting to 40 once past 300 keeps the text bounded when sessions repeat on
  // one database: 299, 301, 40, 42.
  text = text.size() > 300 ? text.substr(0, 40) : text + " x";
  const char* f[] = {number.c_str(), "Topic 17", reference.c_str(), text.c_str()};
  if (db_update(verses, verse_idx, f) != 1) die("db_update");
  if (db_flush(verses) != 1) die("db_flush");
  db_closeall();
  bt_shutdown();
  // The update keeps topic and number, so these counts hold for the next session on the same
  // database too.
  if (highest != 420 || listed != 60 || found != 7) die("editor session: unexpected database");
}

namespace {

// The verse of the durable session's save s: one in each topic in turn.
size_t durable_verse(int s) {
  // Save 0 takes verse 0, save 1 verse 7, save 59 verse 413 and save 60 verse 1. The result stays
  // within 0 to 419 and starts over after 420 saves.
  return static_cast<size_t>(s % 60) * 7 + static_cast<size_t>(s / 60) % 7;
}

std::string durable_topic(size_t verse) {
  return "Topic " + std::to_string(verse / 7);
}

// Durability on for the durable session, off again on leaving (the
// setting every other benchmark runs with).
class Durable {
 public:
  Durable() { pf_set_durable(true); }
  ~Durable() { pf_set_durable(false); }
};

// The write-ahead log on, as the editor opens its tables (one commit and
// one sync a save), and off again on leaving.
class UnderTheLog {
 public:
  UnderTheLog() { use_table_groups(); }
  ~UnderTheLog() { db_use_log(false); }
};

}  // namespace

void durable_setup(const std::string& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    Durable on;  // the setup's files reach the disk before a session starts
    editor_setup(dir + "/ours");
  }
  const std::string path = dir + "/lite.db";
  sqlite3* db = sqlite_open_fresh(path, 5);
  sqlite_exec(db, "CREATE TABLE t(name TEXT, number TEXT, spare TEXT)");
  sqlite_exec(db, "CREATE INDEX ti ON t(name)");
  sqlite_exec(db, "CREATE TABLE v(number TEXT, topic TEXT, reference TEXT, text TEXT)");
  sqlite_exec(db, "CREATE INDEX vi ON v(topic, number)");
  sqlite_exec(db, "BEGIN");
  sqlite3_stmt* ins = sqlite_prepare(db, "INSERT INTO t VALUES(?, ?, '')");
  for (int t = 0; t < 60; ++t) {
    std::string name = "Topic " + std::to_string(t), number = std::to_string(t + 1);
    sqlite3_bind_text(ins, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, number.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  ins = sqlite_prepare(db, "INSERT INTO v VALUES(?, ?, ?, ?)");
  std::vector<Verse> v = make_verses(420);
  for (size_t i = 0; i < v.size(); ++i) {
    std::string topic = durable_topic(i);
    sqlite3_bind_text(ins, 1, v[i].number.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, topic.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, v[i].reference.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, v[i].text.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite_exec(db, "COMMIT");
  sqlite3_close(db);
  // The file is synced by hand once SQLite has closed it, so the setup's writes do not fall into a
  // timed session. fsync works on the file, so a read-only descriptor is enough.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) die("fsync " + path);
  ::close(fd);
}

void durable_ours(const std::string& dir, int saves, std::map<int, int>* per_save) {
  // Syncing and the log are on before the tables open. Locals are destroyed in reverse order, so
  // both go off again only after db_closeall and the return to the old directory.
  Durable on;
  UnderTheLog log;
  InDir in(dir + "/ours");
  auto [topics, topic_idx, verses, verse_idx] = open_editor_tables();
  char buf[512];
  char* fields[5];
  int walked = 0, listed = 0;
  for (int16_t r = db_first(verses, verse_idx); r == 1; r = db_next(verses, verse_idx))
    walked += db_read(verses, verse_idx, fields, buf, sizeof buf) == 1;
  for (int16_t r = db_first(topics, topic_idx); r == 1; r = db_next(topics, topic_idx))
    listed += db_read(topics, topic_idx, fields, buf, sizeof buf) == 1;
  if (walked != 420 || listed != 60) die("durable session: unexpected database");
  const std::vector<Verse> v = make_verses(420);
  for (int s = 0; s < saves; ++s) {
    const size_t k = durable_verse(s);
    const std::string topic = durable_topic(k);
    const char* key[] = {topic.c_str(), v[k].number.c_str(), nullptr};
    if (db_find(verses, verse_idx, key) != DB_EXACT) die("db_find");
    if (db_read(verses, verse_idx, fields, buf, sizeof buf) != 1) die("db_read");
    // The turn of lengths follows the save number s, not the verse, and the length is taken from
    // the generated text, whatever is stored now.
    const std::string reference = fields[2], text = updated_text(v[k], static_cast<size_t>(s));
    const char* f[] = {v[k].number.c_str(), topic.c_str(), reference.c_str(), text.c_str()};
    // Read before db_update, so that a sync made by either call counts for this save: going from
    // 41 to 43 adds one to per_save's entry for 2.
    const int64_t synced = pf_stats().syncs;
    if (db_update(verses, verse_idx, f) != 1) die("db_update");
    if (db_flush(verses) != 1) die("db_flush");
    if (per_save != nullptr) ++(*per_save)[static_cast<int>(pf_stats().syncs - synced)];
  }
  db_closeall();
  bt_shutdown();
}

void durable_sqlite(const std::string& dir, int saves, bool wal) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/lite.db").c_str(), &db) != SQLITE_OK) die("sqlite3_open");
  sqlite_exec(db, "PRAGMA cache_size=5");
  // WAL mode is kept in the database file after closing, so a run with the rollback journal needs
  // a file made anew by durable_setup.
  if (wal) sqlite_exec(db, "PRAGMA journal_mode=WAL");
  sqlite_exec(db, "PRAGMA synchronous=FULL");
  sqlite3_stmt* all =
      sqlite_prepare(db, "SELECT number, topic, reference, text FROM v ORDER BY topic, number");
  sqlite3_stmt* list = sqlite_prepare(db, "SELECT name, number, spare FROM t ORDER BY name");
  sqlite3_stmt* sel =
      sqlite_prepare(db, "SELECT number, topic, reference, text FROM v WHERE topic = ? AND number = ?");
  sqlite3_stmt* upd = sqlite_prepare(db, "UPDATE v SET text = ?3 WHERE topic = ?1 AND number = ?2");
  int walked = 0, listed = 0;
  int64_t sink = 0;
  while (sqlite3_step(all) == SQLITE_ROW) ++walked, sink += sqlite3_column_bytes(all, 3);
  while (sqlite3_step(list) == SQLITE_ROW) ++listed, sink += sqlite3_column_bytes(list, 0);
  // Both selects have been stepped to their end, so neither holds a read transaction open when the
  // saves begin.
  if (walked != 420 || listed != 60 || sink == 0) die("durable session: unexpected SQLite database");
  const std::vector<Verse> v = make_verses(420);
  for (int s = 0; s < saves; ++s) {
    const size_t k = durable_verse(s);
    const std::string topic = durable_topic(k);
    for (sqlite3_stmt* st : {sel, upd}) {
      sqlite3_bind_text(st, 1, topic.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, v[k].number.c_str(), -1, SQLITE_STATIC);
    }
    if (sqlite3_step(sel) != SQLITE_ROW) die("sqlite select");
    sqlite3_reset(sel);
    const std::string text = updated_text(v[k], static_cast<size_t>(s));
    sqlite3_bind_text(upd, 3, text.c_str(), -1, SQLITE_TRANSIENT);
    // A transaction around the one update makes each save its own commit, the counterpart of
    // db_update with db_flush.
    sqlite_exec(db, "BEGIN");
    if (sqlite3_step(upd) != SQLITE_DONE) die("sqlite update");
    sqlite3_reset(upd);
    sqlite_exec(db, "COMMIT");
  }
  for (sqlite3_stmt* st : {all, list, sel, upd}) sqlite3_finalize(st);
  sqlite3_close(db);
}

std::string import_file_text(int verses) {
  std::mt19937 rng(1);
  static const char* const kWords[] = {"grace", "faith", "love", "hope", "light", "word", "truth", "life"};
  std::string tsv = "topic\tnumber\treference\ttext\n";
  for (int n = 1; n <= verses; ++n) {
    const int topic = (n - 1) / 7 + 1;
    std::string text;
    // The count is drawn once, in the loop's initialiser: 8 plus 0 to 32, so 8 to 40 words.
    for (int w = 8 + static_cast<int>(rng() % 33); w > 0; --w)
      text += std::string(text.empty() ? "" : " ") + kWords[rng() % 8];
    // Adding 1000 and dropping the first digit pads the topic: 7 becomes 1007 and then "007". This
    // works for topics 1 to 999.
    tsv += "Topic " + std::to_string(1000 + topic).substr(1) + "\t" + std::to_string(n) + "\tJohn " +
           std::to_string(topic) + ":" + std::to_string((n - 1) % 7 + 1) + "\t" + text + "\n";
  }
  return tsv;
}

void import_sqlite(const std::string& path, const std::string& file, bool wal) {
  std::filesystem::remove(path);
  // A log left by an earlier run belongs to the deleted database and must not be found beside the
  // new one.
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite3_open");
  // The page size can be chosen only while the database is empty and not yet in WAL mode, so this
  // precedes both the journal mode and the tables.
  sqlite_exec(db, "PRAGMA page_size=512");
  sqlite_exec(db, "PRAGMA cache_size=5");
  if (wal) sqlite_exec(db, "PRAGMA journal_mode=WAL");
  sqlite_exec(db, "PRAGMA synchronous=FULL");
  sqlite_exec(db, "CREATE TABLE t(name TEXT, number TEXT, spare TEXT)");
  sqlite_exec(db, "CREATE UNIQUE INDEX ti ON t(name)");
  sqlite_exec(db, "CREATE TABLE v(number TEXT, topic TEXT, reference TEXT, text TEXT)");
  sqlite_exec(db, "CREATE UNIQUE INDEX vi ON v(topic, number)");
  sqlite3_stmt* find_topic = sqlite_prepare(db, "SELECT 1 FROM t WHERE name = ?");
  sqlite3_stmt* add_topic = sqlite_prepare(db, "INSERT INTO t VALUES(?, ?, '')");
  sqlite3_stmt* find_verse = sqlite_prepare(db, "SELECT 1 FROM v WHERE topic = ? AND number = ?");
  sqlite3_stmt* add_verse = sqlite_prepare(db, "INSERT INTO v VALUES(?, ?, ?, ?)");
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // the header
  int topics = 0;
  // The whole file is one transaction, so the import pays for one commit, not one a verse.
  sqlite_exec(db, "BEGIN");
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    // cols has its own copy of the line, so line can take the pieces. An empty last column yields
    // no piece, so such a line counts three fields and ends the run.
    for (std::stringstream cols(line); std::getline(cols, line, '\t');) f.push_back(line);
    if (f.size() != 4) die("import file");
    sqlite3_bind_text(find_topic, 1, f[0].c_str(), -1, SQLITE_TRANSIENT);
    const bool known = sqlite3_step(find_topic) == SQLITE_ROW;
    sqlite3_reset(find_topic);
    if (!known) {
      // Topics are numbered from 1 in the order in which the file first names them.
      const std::string number = std::to_string(++topics);
      sqlite3_bind_text(add_topic, 1, f[0].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(add_topic, 2, number.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(add_topic) != SQLITE_DONE) die("sqlite insert");
      sqlite3_reset(add_topic);
    }
    sqlite3_bind_text(find_verse, 1, f[0].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(find_verse, 2, f[1].c_str(), -1, SQLITE_TRANSIENT);
    const bool there = sqlite3_step(find_verse) == SQLITE_ROW;
    sqlite3_reset(find_verse);
    // When a topic and number come twice the first line stays, and the unique index is not
    // violated.
    if (there) continue;
    // The file has topic before number and the table number before topic, hence f[1] ahead of
    // f[0].
    sqlite3_bind_text(add_verse, 1, f[1].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add_verse, 2, f[0].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add_verse, 3, f[2].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add_verse, 4, f[3].c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(add_verse) != SQLITE_DONE) die("sqlite insert");
    sqlite3_reset(add_verse);
  }
  sqlite_exec(db, "COMMIT");
  for (sqlite3_stmt* st : {find_topic, add_topic, find_verse, add_verse}) sqlite3_finalize(st);
  sqlite3_close(db);
}
