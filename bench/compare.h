// SPDX-License-Identifier: MIT
// bench/compare: our B-tree library and record manager beside SQLite,
// Berkeley DB and std::map at the same memory budget, in one run. This
// header holds what the engines, the runner and the report share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// Ends the run with a message: a benchmark whose engine fails measures nothing.
[[noreturn]] void bench_die(const std::string& what);

// SQLite as every comparison runs it: a fresh file with 512-byte pages, a
// cache of `pages`, no journal and no syncs.
sqlite3* sqlite_open_fresh(const std::string& path, int pages);
void sqlite_exec(sqlite3* db, const char* sql);
sqlite3_stmt* sqlite_prepare(sqlite3* db, const char* sql);

// System calls and page transfers, counted around one phase.
struct IoCount {
  int64_t reads = 0, writes = 0;
};

// The read and write system calls of this process so far (/proc/self/io).
IoCount process_io();

// A key-value store under test. Every call works on N keys of about 12
// bytes, taken in the given order; key k's 4-byte value is k.
class KvEngine {
 public:
  virtual ~KvEngine() = default;
  virtual std::string name() const = 0;
  // Memory the engine was given for pages, and what it says it really uses.
  virtual std::string budget() const = 0;
  virtual void open_fresh(const std::string& dir) = 0;
  using Keys = std::vector<std::string>;
  using Order = std::vector<size_t>;
  virtual void insert(const Keys& keys, const Order& order) = 0;
  virtual void find(const Keys& keys, const Order& order) = 0;
  virtual int64_t scan() = 0;
  virtual void erase(const Keys& keys, const Order& order) = 0;
  virtual void close() = 0;
  // Page reads and writes of our library; system calls for the others.
  virtual IoCount io() const { return process_io(); }
  virtual bool counts_pages() const { return false; }
  // Levels of the tree after the inserts, when the engine tells (else 0).
  virtual int height() const { return 0; }
};

std::vector<std::unique_ptr<KvEngine>> kv_engines();

// A verse-record store: the same N records through add, find and read,
// update (shorter, equal, longer in turn) and delete.
struct Verse {
  std::string number, topic, reference, text;
};
std::vector<Verse> make_verses(int n);

class RecordEngine {
 public:
  virtual ~RecordEngine() = default;
  virtual std::string name() const = 0;
  virtual void open_fresh(const std::string& dir) = 0;
  virtual void add(const std::vector<Verse>& v, const std::vector<size_t>& order) = 0;
  virtual void find_read(const std::vector<Verse>& v, const std::vector<size_t>& order) = 0;
  virtual void update(const std::vector<Verse>& v, const std::vector<size_t>& order) = 0;
  // Every record's text rewritten at the length that update() gave it
  // (kSameLength) or 20 bytes longer than that (kLonger).
  enum UpdateKind { kSameLength, kLonger };
  virtual void update_all(const std::vector<Verse>& v, const std::vector<size_t>& order, UpdateKind kind) = 0;
  virtual void erase(const std::vector<Verse>& v, const std::vector<size_t>& order) = 0;
  virtual void close() = 0;
  virtual IoCount io() const { return process_io(); }
  virtual bool counts_pages() const { return false; }
};

std::vector<std::unique_ptr<RecordEngine>> record_engines();

// The editor's own session on 60 topics of 7 verses: set up once in dir,
// then run as often as asked.
void editor_setup(const std::string& dir);
void editor_session(const std::string& dir);

// The durable editor session: the same tables (60 topics x 7 verses) for
// us in dir/ours and for SQLite in dir/lite.db, set up and synced. A
// session opens them, walks every verse and the topic list, then saves
// `saves` verses one at a time, each save durable (ours: db_update and
// db_flush; SQLite: synchronous=FULL, one transaction per save), and
// closes. The texts turn shorter, equal and longer in turn.
void durable_setup(const std::string& dir);
// per_save, when given, counts the saves by the syncs each made (our
// platform layer's count, the update and its flush).
void durable_ours(const std::string& dir, int saves, std::map<int, int>* per_save = nullptr);
// wal: SQLite's write-ahead log (journal_mode=WAL, synchronous=FULL)
// instead of its rollback journal.
void durable_sqlite(const std::string& dir, int saves, bool wal = false);

// The import file of the import benchmark: `verses` verses, seven a topic,
// as vu_diz import reads it.
std::string import_file_text(int verses);
// SQLite's import of that file into a new database at path, as a user of
// it would write one: one transaction, each topic looked up and added when
// new, each verse added unless its topic and number are on file already;
// synchronous=FULL, the write-ahead log when wal, else the rollback
// journal; 512-byte pages and a cache of 5, as ours.
void import_sqlite(const std::string& path, const std::string& file, bool wal);

// Marks one measured phase for callgrind (a no-op outside it).
void measured(const std::string& label, const std::function<void()>& phase);

// Versions of the libraries linked in.
std::string sqlite_version();
std::string bdb_version();  // empty when built without Berkeley DB

// The workloads' keys: "key000000000" up, n of them, ascending.
inline std::vector<std::string> make_keys(int n) {
  std::vector<std::string> keys(static_cast<size_t>(n));
  char buf[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "key%09d", i);
    keys[static_cast<size_t>(i)] = buf;
  }
  return keys;
}

// 0 .. n-1 in an order fixed by seed.
inline std::vector<size_t> shuffled(size_t n, unsigned seed) {
  std::vector<size_t> o(n);
  for (size_t i = 0; i < n; ++i) o[i] = i;
  std::shuffle(o.begin(), o.end(), std::mt19937(seed));
  return o;
}
