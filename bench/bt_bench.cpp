// SPDX-License-Identifier: MIT
// The B-tree library alone, beside SQLite doing the same work in one run:
// insert, point lookup, full ordered walk and delete of N keys of about 12
// bytes, in random and ascending order, with the record manager's pool of 5
// buffers of 512 bytes (SQLite: 512-byte pages, a cache of 5 pages, no
// journal, no syncs, one transaction per phase).
//
// Counters: page reads and writes per operation for our library.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "btree/pool.h"

namespace {

// A scratch directory for the run, removed at exit.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    path = (std::filesystem::temp_directory_path() / "deradu-bench-XXXXXX").string();
    // mkdtemp swaps the six X's for a unique suffix inside the string itself, so path names the
    // real directory afterwards.
    if (mkdtemp(path.data()) == nullptr) std::abort();
  }
  ~ScratchDir() {
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& bench_dir() {
  // The directory is made on the first call and removed at static destruction. Each benchmark's
  // Ours or Lite is a local object, so its files are closed by then.
  static ScratchDir dir;
  return dir.path;
}

// Zero padding makes byte order equal to number order: 7 gives "key000000007", which sorts before
// "key000000010". Without it the ascending runs would not insert in key order.
std::vector<std::string> make_keys(int n, bool ascending) {
  std::vector<std::string> keys(static_cast<size_t>(n));
  char buf[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "key%09d", i);
    keys[static_cast<size_t>(i)] = buf;
  }
  // The fixed seed gives both libraries the same random order, and gives repeated runs that order
  // too.
  if (!ascending) std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  return keys;
}

void write_empty_index(const std::string& path) {
  std::filesystem::remove(path);
  if (bt_create(path.c_str(), 512) != 1) std::abort();
}

// An index file of our library, opened through a pool of 5 x 512 bytes.
struct Ours {
  std::string path = bench_dir() + "/ours.idx";
  BtTree* tree = nullptr;
  Ours() {
    // The index file has to exist and the pool has to be set up before bt_open can use either.
    write_empty_index(path);
    bt_init(5, 512);
    tree = bt_open(path.c_str(), nullptr);
    if (tree == nullptr) std::abort();
  }
  ~Ours() {
    // The tree is closed while the pool still exists; the pool goes last.
    bt_close(tree);
    bt_shutdown();
  }
  // Each key is stored with its position in keys as its address. BM_OursDelete relies on this when
  // it passes the same positions back.
  void insert(const std::vector<std::string>& keys) {
    for (size_t i = 0; i < keys.size(); ++i)
      if (bt_insert(tree, keys[i].data(), static_cast<int16_t>(keys[i].size()), static_cast<int32_t>(i), 0) !=
          1)
        std::abort();
  }
};

// Takes the growth of the running pool_stats totals since `before` and divides it by ops: 3000
// more reads over 1000 operations show as 3 reads/op. The caller must pick ops to match the span
// since its snapshot.
void count_io(benchmark::State& state, const PoolStats& before, int64_t ops) {
  state.counters["reads/op"] =
      static_cast<double>(pool_stats.reads - before.reads) / static_cast<double>(ops);
  state.counters["writes/op"] =
      static_cast<double>(pool_stats.writes - before.writes) / static_cast<double>(ops);
}

void BM_OursInsert(benchmark::State& state) {
  auto keys = make_keys(static_cast<int>(state.range(0)), state.range(1) != 0);
  int64_t ops = 0;
  PoolStats before = pool_stats;
  for (auto _ : state) {
    // Creating the index and opening it stay outside the timed part. The inner braces end db's
    // life while the clock is stopped again, so closing is not timed either.
    state.PauseTiming();
    {
      Ours db;
      state.ResumeTiming();
      db.insert(keys);
      // The flush is timed, because pages still waiting in the pool are part of the cost of
      // inserting.
      bt_flush(db.tree);
      state.PauseTiming();
    }
    state.ResumeTiming();
    ops += static_cast<int64_t>(keys.size());
  }
  state.SetItemsProcessed(ops);
  count_io(state, before, ops);
}

void BM_OursFind(benchmark::State& state) {
  auto keys = make_keys(static_cast<int>(state.range(0)), false);
  Ours db;
  db.insert(keys);
  bt_flush(db.tree);
  // A second shuffle with another seed keeps the lookups from following the insertion order.
  // BM_SqliteFind uses the same two seeds, so both sides look up the same sequence.
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  int64_t ops = 0;
  PoolStats before = pool_stats;
  for (auto _ : state) {
    for (const std::string& k : keys) {
      int32_t a;
      // A result of 2 is the exact match; anything else means an inserted key was lost, and the
      // run stops.
      if (bt_find(db.tree, k.data(), static_cast<int16_t>(k.size()), &a) != 2) std::abort();
      // Keeps the compiler from treating the fetched address as unused.
      benchmark::DoNotOptimize(a);
    }
    ops += static_cast<int64_t>(keys.size());
  }
  state.SetItemsProcessed(ops);
  count_io(state, before, ops);
}

void BM_OursWalk(benchmark::State& state) {
  auto keys = make_keys(static_cast<int>(state.range(0)), false);
  Ours db;
  db.insert(keys);
  bt_flush(db.tree);
  int64_t ops = 0;
  PoolStats before = pool_stats;
  for (auto _ : state) {
    // Each pass walks through a handle of its own, so it begins at the first key again; opening
    // and closing that handle are timed with the walk.
    BtTree* w = bt_open(db.path.c_str(), nullptr);
    int32_t a;
    while (bt_next(w, &a) == 1) ++ops;
    bt_close(w);
  }
  state.SetItemsProcessed(ops);
  count_io(state, before, ops);
}

// Every iteration needs a full tree to empty, so it builds a new one with the clock stopped and
// times only the deletes and their flush.
void BM_OursDelete(benchmark::State& state) {
  auto keys = make_keys(static_cast<int>(state.range(0)), state.range(1) != 0);
  int64_t ops = 0;
  PoolStats before{};
  for (auto _ : state) {
    state.PauseTiming();
    {
      Ours db;
      db.insert(keys);
      bt_flush(db.tree);
      // Taken again in each iteration, after the inserts are flushed, so that their transfers are
      // left out. Only the last snapshot survives the loop, which is why count_io below divides by
      // one batch of keys and not by ops.
      before = pool_stats;  // addresses follow the insertion order
      state.ResumeTiming();
      for (size_t i = 0; i < keys.size(); ++i) {
        const std::string& k = keys[i];
        if (bt_delete(db.tree, k.data(), static_cast<int16_t>(k.size()), static_cast<int32_t>(i)) != 1)
          std::abort();
      }
      bt_flush(db.tree);
      state.PauseTiming();
    }
    state.ResumeTiming();
    ops += static_cast<int64_t>(keys.size());
  }
  state.SetItemsProcessed(ops);
  count_io(state, before, static_cast<int64_t>(keys.size()));
}

// SQLite with the same page size and cache.
struct Lite {
  sqlite3* db = nullptr;
  std::string path = bench_dir() + "/lite.db";
  explicit Lite(bool fresh = true) {
    if (fresh) std::filesystem::remove(path);
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    // The page size must be set before the first table is created; after that the file keeps the
    // size it has.
    exec("PRAGMA page_size=512");
    // A positive cache_size counts pages; a negative one would count KiB.
    exec("PRAGMA cache_size=5");
    exec("PRAGMA journal_mode=OFF");
    exec("PRAGMA synchronous=OFF");
    // WITHOUT ROWID stores the rows in the primary key's own B-tree. An ordinary table would keep
    // a second tree for the text key and double the work.
    exec("CREATE TABLE IF NOT EXISTS t(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID");
  }
  ~Lite() { sqlite3_close(db); }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  // The caller must finalize the statement before the Lite is destroyed, as sqlite3_close refuses
  // to close a connection with open statements.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
    return s;
  }
  // Runs one prepared statement for every key inside one transaction. Parameter 1 is the key;
  // bind_value is for statements with a second parameter, which gets the key's position.
  void run(const char* sql, const std::vector<std::string>& keys, bool bind_value) {
    sqlite3_stmt* s = prepare(sql);
    exec("BEGIN");
    for (size_t i = 0; i < keys.size(); ++i) {
      // SQLITE_STATIC makes SQLite use the string in place without a copy, so keys must stay
      // unchanged until the statement has run.
      sqlite3_bind_text(s, 1, keys[i].data(), static_cast<int>(keys[i].size()), SQLITE_STATIC);
      if (bind_value) sqlite3_bind_int(s, 2, static_cast<int>(i));
      int rc = sqlite3_step(s);
      // INSERT and DELETE finish with SQLITE_DONE, while a SELECT that finds its key stops at
      // SQLITE_ROW.
      if (rc != SQLITE_DONE && rc != SQLITE_ROW) std::abort();
      // A statement that has been stepped must be reset before it accepts new bindings.
      sqlite3_reset(s);
    }
    exec("COMMIT");
    sqlite3_finalize(s);
  }
};

void BM_SqliteInsert(benchmark::State& state) {
  auto keys = make_keys(static_cast<int>(state.range(0)), state.range(1) != 0);
  int64_t ops = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The constructor removes the old file, so each iteration inserts into an empty table and
      // cannot meet a duplicate key.
      Lite db;
      state.ResumeTiming();
      db.run("INSERT INTO t(k, v) VALUES(?, ?)", keys, true);
      state.PauseTiming();
    }
    state.ResumeTiming();
    ops += static_cast<int64_t>(keys.size());
  }
  state.SetItemsProcessed(ops);
}

void BM_SqliteFind(benchmark::State& state) {
  auto keys = make_keys(static_cast<int>(state.range(0)), false);
  Lite db;
  db.run("INSERT INTO t(k, v) VALUES(?, ?)", keys, true);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  int64_t ops = 0;
  for (auto _ : state) {
    db.run("SELECT v FROM t WHERE k = ?", keys, false);
    ops += static_cast<int64_t>(keys.size());
  }
  state.SetItemsProcessed(ops);
}

void BM_SqliteWalk(benchmark::State& state) {
  auto keys = make_keys(static_cast<int>(state.range(0)), false);
  Lite db;
  db.run("INSERT INTO t(k, v) VALUES(?, ?)", keys, true);
  // Prepared once for all passes; the reset after each pass puts it back before the first row.
  sqlite3_stmt* s = db.prepare("SELECT k, v FROM t ORDER BY k");
  int64_t ops = 0;
  for (auto _ : state) {
    while (sqlite3_step(s) == SQLITE_ROW) ++ops;
    sqlite3_reset(s);
  }
  // Must come before db goes out of scope, or the connection would not close.
  sqlite3_finalize(s);
  state.SetItemsProcessed(ops);
}

void BM_SqliteDelete(benchmark::State& state) {
  auto keys = make_keys(static_cast<int>(state.range(0)), state.range(1) != 0);
  int64_t ops = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      Lite db;
      db.run("INSERT INTO t(k, v) VALUES(?, ?)", keys, true);
      state.ResumeTiming();
      db.run("DELETE FROM t WHERE k = ?", keys, false);
      state.PauseTiming();
    }
    state.ResumeTiming();
    ops += static_cast<int64_t>(keys.size());
  }
  state.SetItemsProcessed(ops);
}

// Gives range(0) = n and range(1) = ascending, six combinations in all. Functions that read
// range(1) must be registered with this and not with sizes.
void sizes_and_orders(benchmark::internal::Benchmark* b) {
  for (int n : {1000, 10000, 100000})
    for (int ascending : {0, 1}) b->Args({n, ascending});
  b->ArgNames({"n", "ascending"})->Unit(benchmark::kMillisecond);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {1000, 10000, 100000}) b->Arg(n);
  b->ArgName("n")->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_OursInsert)->Apply(sizes_and_orders);
BENCHMARK(BM_SqliteInsert)->Apply(sizes_and_orders);
BENCHMARK(BM_OursFind)->Apply(sizes);
BENCHMARK(BM_SqliteFind)->Apply(sizes);
BENCHMARK(BM_OursWalk)->Apply(sizes);
BENCHMARK(BM_SqliteWalk)->Apply(sizes);
BENCHMARK(BM_OursDelete)->Apply(sizes_and_orders);
BENCHMARK(BM_SqliteDelete)->Apply(sizes_and_orders);

}  // namespace

BENCHMARK_MAIN();
