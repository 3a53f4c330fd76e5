// SPDX-License-Identifier: MIT
// The record manager: the editor's own workload on a database of 60 topics
// with 7 verses each, and bulk adds, finds, updates and deletes of 10,000
// verse-sized records beside SQLite doing the same on a table with the same
// columns and an index on (topic, number), in one run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "btree/pool.h"
#include "dbfiles/schema.h"
#include "recmgr/recmgr.h"

namespace {

// Measures a keyed record store in one small edit session and in bulk runs of a single operation,
// the latter beside SQLite. The bulk runs build the same generated records, visit them in the same
// shuffled order and change texts to the same lengths, so their times for one phase can be set
// side by side. The store works on files in the current directory, so a scratch directory is made
// current before the tables are created and is left again after they are closed.
struct Verse {
  std::string number, topic, reference, text;
};

// Builds the same records on each call, since the generator has a fixed seed. Numbers run from 1
// to n without repeats, so a (topic, number) pair names one record. With n 420 and 60 topics,
// Topic 17 gets the records i = 17, 77, 137 and so on, numbered 18, 78, 138, seven in all.
std::vector<Verse> make_verses(int n, int topics) {
  std::mt19937 rng(5);
  std::vector<Verse> out;
  for (int i = 0; i < n; ++i) {
    Verse v;
    v.number = std::to_string(i + 1);
    v.topic = "Topic " + std::to_string(i % topics);
    v.reference = "Book " + std::to_string(i % 150) + ":" + std::to_string(i % 31);
    // The remainder runs from 0 to 328, so texts are 40 to 368 characters long.
    v.text = std::string(40 + rng() % 329, 'a' + static_cast<char>(i % 26));
    out.push_back(v);
  }
  return out;
}

// A fresh verse database in a scratch directory, the working directory for
// the record manager while it lives.
struct Database {
  // Taken before the constructor body changes directory, since the destructor has to find its way
  // back.
  std::filesystem::path old = std::filesystem::current_path();
  std::string dir;
  DbTable* topics = nullptr;
  DbTable* verses = nullptr;
  DbIndex* topic_idx = nullptr;
  DbIndex* verse_idx = nullptr;
  Database() {
    dir = (std::filesystem::temp_directory_path() / "deradu-rm-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    std::filesystem::current_path(dir);
    std::string error;
    for (const TableDef& t : verse_tables())
      if (!create_table(".", t, &error)) std::abort();
    open();
  }
  // Also called after a db_closeall, to replace the table and index pointers obtained before it.
  void open() {
    topics = db_open("qv_topic");
    verses = db_open("qv_kjv");
    if (topics == nullptr || verses == nullptr) std::abort();
    topic_idx = db_index(topics, "qv_topic");
    verse_idx = db_index(verses, "qv_kjv");
  }
  ~Database() {
    // The tables are closed first, while their directory is still current and present; the process
    // then steps out before the directory is removed.
    db_closeall();
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  void add(const Verse& v) {
    const char* f[] = {v.number.c_str(), v.topic.c_str(), v.reference.c_str(), v.text.c_str()};
    if (db_add(verses, nullptr, f) != 1) std::abort();
  }
};

void BM_EditorSession(benchmark::State& state) {
  Database db;
  auto verses = make_verses(420, 60);
  for (int t = 0; t < 60; ++t) {
    std::string name = "Topic " + std::to_string(t), number = std::to_string(t + 1);
    const char* f[] = {name.c_str(), number.c_str(), ""};
    if (db_add(db.topics, nullptr, f) != 1) std::abort();
  }
  for (const Verse& v : verses) db.add(v);
  db_closeall();
  std::vector<char> buf(512);
  std::vector<char*> fields(5);
  // Sampled after the filling, so the page counters cover the sessions alone.
  PoolStats before = pool_stats;
  int64_t sessions = 0;
  for (auto _ : state) {
    db.open();
    int highest = 0;
    for (int16_t r = db_first(db.verses, db.verse_idx); r == 1; r = db_next(db.verses, db.verse_idx)) {
      if (db_read(db.verses, db.verse_idx, fields.data(), buf.data(), 512) == 1)
        highest = std::max(highest, std::atoi(fields[0]));
    }
    int topics = 0;
    for (int16_t r = db_first(db.topics, db.topic_idx); r == 1; r = db_next(db.topics, db.topic_idx))
      ++topics;
    // This search names a topic alone; the record it lands on supplies the number for the full key
    // used before the update.
    const char* key[] = {"Topic 17", "", ""};
    db_find(db.verses, db.verse_idx, key);
    db_read(db.verses, db.verse_idx, fields.data(), buf.data(), 512);
    std::string number = fields[0], reference = fields[2], text = std::string(fields[3]) + " x";
    const char* f[] = {number.c_str(), "Topic 17", reference.c_str(), text.c_str()};
    const char* exact[] = {"Topic 17", number.c_str(), ""};
    db_find(db.verses, db.verse_idx, exact);
    if (db_update(db.verses, db.verse_idx, f) != 1) std::abort();
    db_flush(db.verses);
    db_closeall();
    benchmark::DoNotOptimize(highest + topics);
    ++sessions;
  }
  state.counters["page reads/session"] =
      static_cast<double>(pool_stats.reads - before.reads) / static_cast<double>(sessions);
  state.counters["page writes/session"] =
      static_cast<double>(pool_stats.writes - before.writes) / static_cast<double>(sessions);
}

// Each iteration gets a new database, because adds, updates and deletes leave it changed. Phases 1
// to 3 fill it off the clock; phase 0 starts empty and times the filling itself.
void BM_RecordsOurs(benchmark::State& state) {
  const int phase = static_cast<int>(state.range(0));  // 0 add, 1 find+read, 2 update, 3 delete
  auto verses = make_verses(10000, 600);
  std::vector<char> buf(512);
  std::vector<char*> fields(5);
  int64_t ops = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The block ends with the timer paused, so closing the tables and removing the directory in
      // the destructor are not timed.
      Database db;
      if (phase > 0)
        for (const Verse& v : verses) db.add(v);
      std::vector<size_t> order(verses.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(3));
      state.ResumeTiming();
      for (size_t k : order) {
        const Verse& v = verses[k];
        if (phase == 0) {
          db.add(v);
          continue;
        }
        const char* key[] = {v.topic.c_str(), v.number.c_str(), ""};
        // Phases 1 to 3 need the cursor this leaves on the record: the read, update and delete
        // below act on it and do no search of their own here.
        if (db_find(db.verses, db.verse_idx, key) != DB_EXACT) std::abort();
        if (phase == 1) {
          db_read(db.verses, db.verse_idx, fields.data(), buf.data(), 512);
        } else if (phase == 2) {
          // Mixes shrinking, equal and growing records: a text of 100 characters becomes 50, 100
          // or 120 as k leaves 0, 1 or 2 on division by 3.
          size_t len = k % 3 == 0 ? v.text.size() / 2 : (k % 3 == 1 ? v.text.size() : v.text.size() + 20);
          std::string text(len, 'u');
          const char* f[] = {v.number.c_str(), v.topic.c_str(), v.reference.c_str(), text.c_str()};
          if (db_update(db.verses, db.verse_idx, f) != 1) std::abort();
        } else {
          if (db_delete(db.verses, db.verse_idx) != 1) std::abort();
        }
      }
      db_flush(db.verses);
      state.PauseTiming();
    }
    state.ResumeTiming();
    ops += static_cast<int64_t>(verses.size());
  }
  state.SetItemsProcessed(ops);
}

void BM_RecordsSqlite(benchmark::State& state) {
  const int phase = static_cast<int>(state.range(0));
  auto verses = make_verses(10000, 600);
  int64_t ops = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = (std::filesystem::temp_directory_path() / "deradu-rm-lite.db").string();
    std::filesystem::remove(path);
    sqlite3* db;
    sqlite3_open(path.c_str(), &db);
    // The page size has to be set before the first table is created to take effect. A positive
    // cache_size counts pages, so SQLite gets five pages of 512 bytes; with the journal and
    // syncing off it does no rollback or durability work.
    for (const char* sql :
         {"PRAGMA page_size=512", "PRAGMA cache_size=5", "PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF",
          "CREATE TABLE v(number TEXT, topic TEXT, reference TEXT, text TEXT)",
          "CREATE INDEX vi ON v(topic, number)"})
      sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_stmt* ins;
    sqlite3_prepare_v2(db, "INSERT INTO v VALUES(?,?,?,?)", -1, &ins, nullptr);
    auto insert = [&](const Verse& v) {
      // SQLITE_STATIC makes SQLite keep the pointer without copying, which holds here because the
      // verses outlive the step.
      sqlite3_bind_text(ins, 1, v.number.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 2, v.topic.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 3, v.reference.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 4, v.text.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    };
    if (phase > 0) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (const Verse& v : verses) insert(v);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    // The numbered parameters of the UPDATE let topic and number be bound at 1 and 2 for all three
    // statements.
    const char* sql = phase == 1
                          ? "SELECT number, topic, reference, text FROM v WHERE topic = ? AND number = ?"
                      : phase == 2 ? "UPDATE v SET text = ?3 WHERE topic = ?1 AND number = ?2"
                                   : "DELETE FROM v WHERE topic = ? AND number = ?";
    sqlite3_stmt* s = nullptr;
    if (phase > 0) sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    std::vector<size_t> order(verses.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (size_t k : order) {
      const Verse& v = verses[k];
      if (phase == 0) {
        insert(v);
        continue;
      }
      sqlite3_bind_text(s, 1, v.topic.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 2, v.number.c_str(), -1, SQLITE_STATIC);
      // Declared outside the if, so the bytes bound below live until the statement has been
      // stepped.
      std::string text;
      if (phase == 2) {
        size_t len = k % 3 == 0 ? v.text.size() / 2 : (k % 3 == 1 ? v.text.size() : v.text.size() + 20);
        text.assign(len, 'u');
        sqlite3_bind_text(s, 3, text.c_str(), -1, SQLITE_STATIC);
      }
      while (sqlite3_step(s) == SQLITE_ROW) {
      }
      sqlite3_reset(s);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    // Both statements go before sqlite3_close, which refuses a connection with unfinalized ones;
    // in phase 0 s is null, which sqlite3_finalize accepts.
    sqlite3_finalize(s);
    sqlite3_finalize(ins);
    sqlite3_close(db);
    std::filesystem::remove(path);
    state.ResumeTiming();
    ops += static_cast<int64_t>(verses.size());
  }
  state.SetItemsProcessed(ops);
}

void phases(benchmark::internal::Benchmark* b) {
  b->ArgName("phase")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_EditorSession)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordsOurs)->Apply(phases);
BENCHMARK(BM_RecordsSqlite)->Apply(phases);

}  // namespace

BENCHMARK_MAIN();
