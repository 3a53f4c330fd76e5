// SPDX-License-Identifier: MIT
// The key-value engines of bench/compare: our B-tree library at 5 and at 64
// buffers of 512 bytes, SQLite and Berkeley DB with 512-byte pages and the
// same cache, and std::map as the in-memory ceiling.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "bench/compare.h"
#include "btree/btree.h"
#include "btree/internal.h"
#include "btree/pool.h"
#include "platform/file.h"

// compare_bench is built with Berkeley DB; pool_sim, which shares this file, without.
#ifdef DERADU_HAVE_BDB
#include <db.h>
// This one switch brings in the Bdb class, its entries in kv_engines and the text of bdb_version.
#define HAVE_BDB 1
#endif

// The file holds lines such as "syscr: 120", so each pass of the loop reads a name, with its
// colon, and a number. The totals run from the start of the process; a phase's cost is the
// difference of two calls. If the file cannot be read, both counts stay 0.
IoCount process_io() {
  std::ifstream in("/proc/self/io");
  std::string k;
  int64_t v;
  IoCount c;
  while (in >> k >> v) {
    if (k == "syscr:") c.reads = v;
    if (k == "syscw:") c.writes = v;
  }
  return c;
}

void bench_die(const std::string& what) {
  std::fprintf(stderr, "bench/compare: %s\n", what.c_str());
  std::exit(2);
}

sqlite3* sqlite_open_fresh(const std::string& path, int pages) {
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench_die("sqlite3_open");
  // Has to run before the caller creates a table, since the page size is fixed once the file has
  // content.
  sqlite_exec(db, "PRAGMA page_size=512");
  // Positive values count pages, so 5 allows 5 pages and not 5 KiB.
  sqlite_exec(db, ("PRAGMA cache_size=" + std::to_string(pages)).c_str());
  sqlite_exec(db, "PRAGMA journal_mode=OFF");
  sqlite_exec(db, "PRAGMA synchronous=OFF");
  return db;
}

void sqlite_exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) bench_die(std::string("sqlite: ") + sql);
}

// The caller owns the statement and must finalize it before closing db.
sqlite3_stmt* sqlite_prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) bench_die(std::string("sqlite: ") + sql);
  return s;
}

namespace {

[[noreturn]] void die(const std::string& what) {
  bench_die(what);
}

void write_empty_index(const std::string& path) {
  std::filesystem::remove(path);
  if (bt_create(path.c_str(), 512) != 1) die("bt_create");
}

// The pool and the mapped-reads switch are reached without a handle and so are shared by the whole
// process. One Ours must be closed before the next is opened, though kv_engines builds several at
// once.
class Ours : public KvEngine {
 public:
  // mapped false: every page read a pread (the engine "ours-pread-B").
  explicit Ours(int buffers, bool mapped = true) : buffers_(buffers), mapped_(mapped) {}
  std::string name() const override { return (mapped_ ? "ours-" : "ours-pread-") + std::to_string(buffers_); }
  std::string budget() const override {
    return std::to_string(buffers_) + " x 512 B buffers" + (mapped_ ? ", reads from a mapping" : ", pread");
  }
  void open_fresh(const std::string& dir) override {
    // Chosen before the index is created and opened, so that all of this engine's file work runs
    // under the one setting.
    pf_set_mapped_reads(mapped_);
    path_ = dir + "/ours.idx";
    write_empty_index(path_);
    if (bt_init(static_cast<int16_t>(buffers_), 512) != 1) die("bt_init");
    tree_ = bt_open(path_.c_str(), nullptr);
    if (tree_ == nullptr) die("bt_open");
  }
  // order decides only the sequence, and the address stays the index into keys: order {2, 0, 1}
  // inserts keys[2] with address 2 first. find and erase depend on that pairing.
  void insert(const Keys& keys, const Order& order) override {
    for (size_t i : order)
      if (bt_insert(tree_, keys[i].data(), static_cast<int16_t>(keys[i].size()), static_cast<int32_t>(i),
                    0) != 1)
        die("bt_insert");
    // Flushing here charges the pages still held in the pool to the insert phase, not to the
    // lookups that follow.
    if (bt_flush(tree_) != 1) die("bt_flush");
    // Saved now because height() is to describe the tree after the inserts; later deletes do not
    // change the figure.
    height_ = tree_->file->height;
  }
  void find(const Keys& keys, const Order& order) override {
    for (size_t i : order) {
      int32_t a;
      // Checks the address as well as the result code, so a lookup that lands on the wrong entry
      // ends the run too.
      if (bt_find(tree_, keys[i].data(), static_cast<int16_t>(keys[i].size()), &a) != 2 ||
          a != static_cast<int32_t>(i))
        die("bt_find");
    }
  }
  // Walks through a second handle on the same file while tree_ stays open. Any result but 1 ends
  // the walk, so the returned count is what shows whether every key was seen.
  int64_t scan() override {
    BtTree* walk = bt_open(path_.c_str(), nullptr);  // a new handle stands before the first key
    if (walk == nullptr) die("bt_open");
    int64_t n = 0;
    int32_t a;
    while (bt_next(walk, &a) == 1) ++n;
    bt_close(walk);
    return n;
  }
  // bt_delete is given the key and the address it was inserted with, so i must still be the key's
  // index in keys.
  void erase(const Keys& keys, const Order& order) override {
    for (size_t i : order)
      if (bt_delete(tree_, keys[i].data(), static_cast<int16_t>(keys[i].size()), static_cast<int32_t>(i)) !=
          1)
        die("bt_delete");
    if (bt_flush(tree_) != 1) die("bt_flush");
  }
  // The tree is closed before its pool is shut down. Mapped reads are then switched back on, so
  // that a pread engine leaves no trace for whatever opens files next.
  void close() override {
    bt_close(tree_);
    bt_shutdown();
    tree_ = nullptr;
    pf_set_mapped_reads(true);
  }
  // Running totals that this class never resets; compare two calls to get one phase.
  IoCount io() const override { return {pool_stats.reads, pool_stats.writes}; }
  bool counts_pages() const override { return true; }
  int height() const override { return height_; }

 private:
  int buffers_;
  bool mapped_;
  std::string path_;
  BtTree* tree_ = nullptr;
  int height_ = 0;
};

// The four statements are prepared once in open_fresh and reused, so parsing SQL is no part of any
// phase. Each phase is one transaction.
class Lite : public KvEngine {
 public:
  // mmap true: with mmap_size set (the engine "sqlite-mmap-B").
  explicit Lite(int pages, bool mmap = false) : pages_(pages), mmap_(mmap) {}
  std::string name() const override { return (mmap_ ? "sqlite-mmap-" : "sqlite-") + std::to_string(pages_); }
  std::string budget() const override {
    return "cache_size=" + std::to_string(pages_) + ", 512 B pages" + (mmap_ ? ", mmap_size=1 GiB" : "");
  }
  void open_fresh(const std::string& dir) override {
    db_ = sqlite_open_fresh(dir + "/lite.db", pages_);
    // The limit is 2^30 bytes. Pages reached through the mapping cost no read system call, so they
    // do not appear in this engine's io() figures.
    if (mmap_) exec("PRAGMA mmap_size=1073741824");
    // The table must exist before the statements below are prepared, because SQLite looks up its
    // name and columns at that point.
    exec("CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID");
    ins_ = prepare("INSERT INTO t(k, v) VALUES(?, ?)");
    sel_ = prepare("SELECT v FROM t WHERE k = ?");
    del_ = prepare("DELETE FROM t WHERE k = ?");
    all_ = prepare("SELECT k, v FROM t ORDER BY k");
  }
  // The last argument is the step result that counts as success. An insert must end with
  // SQLITE_DONE, so a duplicate key ends the run.
  void insert(const Keys& keys, const Order& order) override { run(ins_, keys, order, true, SQLITE_DONE); }
  // Expecting SQLITE_ROW makes a missing key fatal, since a SELECT without a match returns
  // SQLITE_DONE at once. The value itself is not compared.
  void find(const Keys& keys, const Order& order) override { run(sel_, keys, order, false, SQLITE_ROW); }
  int64_t scan() override {
    int64_t n = 0;
    exec("BEGIN");
    while (sqlite3_step(all_) == SQLITE_ROW) ++n;
    // Rewinds the statement so that the next scan starts at the first key.
    sqlite3_reset(all_);
    exec("COMMIT");
    return n;
  }
  void erase(const Keys& keys, const Order& order) override { run(del_, keys, order, false, SQLITE_DONE); }
  void close() override {
    // All statements go first; sqlite3_close would otherwise return an error and leave the
    // connection open.
    for (sqlite3_stmt* s : {ins_, sel_, del_, all_}) sqlite3_finalize(s);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  void exec(const char* sql) { sqlite_exec(db_, sql); }
  sqlite3_stmt* prepare(const char* sql) { return sqlite_prepare(db_, sql); }
  void run(sqlite3_stmt* s, const Keys& keys, const Order& order, bool value, int want) {
    exec("BEGIN");
    for (size_t i : order) {
      // The key is bound without a copy, so keys must outlive the step.
      sqlite3_bind_text(s, 1, keys[i].data(), static_cast<int>(keys[i].size()), SQLITE_STATIC);
      if (value) sqlite3_bind_int(s, 2, static_cast<int>(i));
      if (sqlite3_step(s) != want) die("sqlite step");
      // Needed before the next key can be bound to the same statement.
      sqlite3_reset(s);
    }
    exec("COMMIT");
  }
  int pages_;
  bool mmap_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *ins_ = nullptr, *sel_ = nullptr, *del_ = nullptr, *all_ = nullptr;
};

#ifdef HAVE_BDB
// Without an environment or transactions. Its phases end without DB->sync,
// which would also sync the file to the disk; its dirty pages stay in its
// cache as SQLite's would go to the system's without a sync.
class Bdb : public KvEngine {
 public:
  explicit Bdb(int pages) : pages_(pages) {}
  std::string name() const override { return "bdb-" + std::to_string(pages_); }
  // The used figure is 0 until open_fresh has asked the library for it, so call this after
  // opening. With 5 pages the asked figure is 5 * 512 = 2560 B.
  std::string budget() const override {
    return "asked " + std::to_string(pages_ * 512) + " B, uses " + std::to_string(used_) + " B";
  }
  void open_fresh(const std::string& dir) override {
    std::string path = dir + "/bdb.db";
    std::filesystem::remove(path);
    if (db_create(&db_, nullptr, 0) != 0) die("db_create");
    // Page size and cache size can only be set between db_create and open.
    db_->set_pagesize(db_, 512);
    db_->set_cachesize(db_, 0, static_cast<u_int32_t>(pages_ * 512), 1);
    if (db_->open(db_, nullptr, path.c_str(), nullptr, DB_BTREE, DB_CREATE, 0644) != 0) die("bdb open");
    u_int32_t g = 0, b = 0;
    int n = 0;
    // Reads back the cache size in effect, which Berkeley DB may raise above the request. It comes
    // as whole gigabytes plus remaining bytes, hence g * 2^30 + b.
    db_->get_cachesize(db_, &g, &b, &n);
    used_ = static_cast<int64_t>(g) * (1LL << 30) + b;
  }
  void insert(const Keys& keys, const Order& order) override {
    for (size_t i : order) {
      auto v = static_cast<int32_t>(i);
      DBT k = dbt(keys[i].data(), keys[i].size()), d = dbt(&v, sizeof v);
      // DB_NOOVERWRITE makes a key that is already present an error instead of a silent
      // replacement.
      if (db_->put(db_, nullptr, &k, &d, DB_NOOVERWRITE) != 0) die("bdb put");
    }
  }
  void find(const Keys& keys, const Order& order) override {
    int32_t v;
    for (size_t i : order) {
      DBT k = dbt(keys[i].data(), keys[i].size()), d{};
      d.data = &v;
      d.ulen = sizeof v;
      // The value is copied straight into v, whose size is given in ulen.
      d.flags = DB_DBT_USERMEM;
      if (db_->get(db_, nullptr, &k, &d, 0) != 0) die("bdb get");
    }
  }
  int64_t scan() override {
    DBC* c;
    if (db_->cursor(db_, nullptr, &c, 0) != 0) die("bdb cursor");
    // Zeroed DBTs leave the memory for key and data to the library. The entries are only counted,
    // so nothing has to be copied out between steps.
    DBT k{}, d{};
    int64_t n = 0;
    while (c->get(c, &k, &d, DB_NEXT) == 0) ++n;
    c->close(c);
    return n;
  }
  void erase(const Keys& keys, const Order& order) override {
    for (size_t i : order) {
      DBT k = dbt(keys[i].data(), keys[i].size());
      if (db_->del(db_, nullptr, &k, 0) != 0) die("bdb del");
    }
  }
  void close() override {
    // With flags 0 the close writes the cached dirty pages to the file, so that cost falls here
    // and not on the erase phase.
    db_->close(db_, 0);
    db_ = nullptr;
  }

 private:
  // Wraps the caller's bytes without copying them, so they must live until the call returns. The
  // structure has to be zeroed, as the library reads its other fields too. The const_cast is there
  // because data is a plain pointer even for input.
  static DBT dbt(const void* p, size_t n) {
    DBT t{};
    t.data = const_cast<void*>(p);
    t.size = static_cast<u_int32_t>(n);
    return t;
  }
  int pages_;
  int64_t used_ = 0;
  DB* db_ = nullptr;
};
#endif

class StdMap : public KvEngine {
 public:
  std::string name() const override { return "std::map"; }
  std::string budget() const override { return "all in memory"; }
  void open_fresh(const std::string&) override { map_.clear(); }
  void insert(const Keys& keys, const Order& order) override {
    for (size_t i : order) map_.emplace(keys[i], static_cast<int32_t>(i));
  }
  void find(const Keys& keys, const Order& order) override {
    int64_t sum = 0;
    // Reads through the iterator without a check, so every key asked for must have been inserted
    // and not yet erased.
    for (size_t i : order) sum += map_.find(keys[i])->second;
    // Storing the sum in a volatile member keeps the compiler from dropping the lookups as unused
    // work.
    sink_ = sum;
  }
  int64_t scan() override {
    int64_t n = 0;
    // The values are indexes and so never negative, which makes this count every entry; the test
    // is there to make the loop read each value.
    for (const auto& e : map_) n += e.second >= 0 ? 1 : 0;
    return n;
  }
  void erase(const Keys& keys, const Order& order) override {
    for (size_t i : order) map_.erase(keys[i]);
  }
  void close() override { map_.clear(); }

 private:
  std::map<std::string, int32_t> map_;
  volatile int64_t sink_ = 0;
};

}  // namespace

// The engines are only built here; each opens its files in open_fresh. The order is ours, SQLite
// and, if built in, Berkeley DB at 5, the same at 64, then the two variants and the map: nine
// engines with Berkeley DB, seven without.
std::vector<std::unique_ptr<KvEngine>> kv_engines() {
  std::vector<std::unique_ptr<KvEngine>> e;
  for (int budget : {5, 64}) {
    e.push_back(std::make_unique<Ours>(budget));
    e.push_back(std::make_unique<Lite>(budget));
#ifdef HAVE_BDB
    e.push_back(std::make_unique<Bdb>(budget));
#endif
  }
  // Mapped reads against pread, and SQLite with its own mapping, at 5.
  e.push_back(std::make_unique<Ours>(5, false));
  e.push_back(std::make_unique<Lite>(5, true));
  e.push_back(std::make_unique<StdMap>());
  return e;
}

std::string sqlite_version() {
  return sqlite3_libversion();
}

std::string bdb_version() {
#ifdef HAVE_BDB
  // The null pointers skip the separate version numbers; only the returned text is used.
  return db_version(nullptr, nullptr, nullptr);
#else
  return "";
#endif
}
