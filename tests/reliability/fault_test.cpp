// SPDX-License-Identifier: MIT
// Fault injection through the platform seam: the Nth read, write, seek,
// sync or open fails (once, or from then on), or the Nth write is cut short,
// for N from 0 until the workload no longer reaches N. Each time the failure
// must reach the caller; then the table is closed, opened again, checked,
// rebuilt when the check finds damage, and compared with what was
// acknowledged. DERADU_FAULT_STRIDE=1 tries every N (default: every N up to
// 40, then every 9th).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "common/alloc.h"
#include "dbfiles/practice_tables.h"
#include "platform/seam.h"
#include "recmgr/check.h"
#include "reliability/recover.h"
#include "reliability/workload.h"
#include "repair/files.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "tools/vu_diz/vu_diz.h"

namespace {

std::string run_command(const std::string& cmd) {
  return run_shell(cmd).out;
}

struct Totals {
  long loops = 0, failures_seen = 0, rebuilds = 0, quiet = 0;
};

// carry_on: the run goes on after a failed change, on the in-memory file
// layer, and is recovered with the rebuild's routine in this process.
bool one_loop(const std::function<void()>& arm, const std::vector<Change>& w, Totals* totals,
              const std::string& what, bool carry_on = false) {
  TempDir dir;
  std::filesystem::path old = std::filesystem::current_path();
  if (carry_on) {
    const auto& [db, idx] = empty_table_files();
    pf_memfs_clear();
    pf_memfs_enable(true);
    pf_memfs_put("qv_kjv.db", db);
    pf_memfs_put("qv_kjv.idx", idx);
  } else {
    std::string error;
    EXPECT_TRUE(create_table(dir.path(), workload_table(), &error)) << error;
    std::filesystem::current_path(dir.path());
  }
  size_t acked = 0, tried = 0;
  std::set<std::string> unsure;  // records a failed change touched, when the run carried on
  arm();
  DbTable* t = db_open("qv_kjv");
  DbIndex* ix = t != nullptr ? db_index(t, "qv_kjv") : nullptr;
  bool failed = ix == nullptr, stop = failed;
  for (size_t i = 0; i < w.size() && !stop; ++i) {
    tried = i + 1;
    int64_t before = pf_fault_fired();
    int16_t r = apply_change(t, ix, w[i]);
    if (r != 1) {
      failed = true;
      stop = !carry_on;  // the editor reports the failure and goes on
      if (carry_on) {
        for (size_t j = 0; j < w.size(); ++j)  // a failed flush leaves every unflushed change unsure
          if (!w[j].id.empty() && (w[i].kind == Change::kFlush ? j < i && j >= acked : j == i))
            unsure.insert(w[j].id);
      }
    } else if (pf_fault_fired() > before) {
      ++totals->quiet;  // a fault the layers could absorb (a page write retried later)
    }
    if (r == 1 && w[i].kind == Change::kFlush) acked = i + 1;
  }
  bool reached = pf_fault_fired() > 0;
  if (failed) {
    ++totals->failures_seen;
    EXPECT_TRUE(reached) << what << ": a change failed with no fault";
  }
  pf_fault_clear();
  db_closeall();
  if (carry_on) {
    std::string why;
    Outcome how = recover_table(workload_table(), nullptr, &why);
    EXPECT_NE(how, Outcome::kUnrecoverable) << what << ": " << why;
    if (how == Outcome::kRefused || how == Outcome::kDamage) ++totals->rebuilds;
  }
  t = db_open("qv_kjv");
  std::vector<std::string> problems;
  if (!carry_on && (t == nullptr || db_errno != 0 || db_check(t, &problems) > 0)) {
    db_closeall();
    ++totals->rebuilds;
    run_command(std::string(VU_DIZ_BIN) + " rebuild . --table qv_kjv 2>&1");
    t = db_open("qv_kjv");
  }
  EXPECT_NE(t, nullptr) << what;
  if (t != nullptr) {
    problems.clear();
    EXPECT_EQ(db_check(t, &problems), 0) << what << ": " << (problems.empty() ? "" : problems[0]);
    Records got = read_records(t, db_index(t, "qv_kjv")), sure;
    for (auto& [id, rec] : got) {
      if (unsure.count(id) == 0) {
        sure.emplace(id, rec);
        continue;
      }
      // A record a failed change touched: once at most, in a state the workload gave it.
      bool known = false;
      for (const Change& c : w) known = known || (c.id == id && c.name == rec.first && c.text == rec.second);
      EXPECT_TRUE(known) << what << ": record " << id << " has content it never had";
      EXPECT_LE(got.count(id), 1u) << what << ": record " << id;
    }
    // The changes after a failure hold as the workload has them, with the
    // unsure records left out of both sides.
    std::vector<Change> rest;
    for (const Change& c : w)
      if (c.id.empty() || unsure.count(c.id) == 0) rest.push_back(c);
    size_t rest_acked = 0, rest_tried = 0;
    for (size_t i = 0; i < w.size(); ++i) {
      const bool kept = w[i].id.empty() || unsure.count(w[i].id) == 0;
      if (kept && i < acked) ++rest_acked;
      if (kept && i < tried) ++rest_tried;
    }
    Verdict v = judge_recovered(rest, rest_acked, rest_tried, sure);
    EXPECT_TRUE(verdict_kept(v)) << what << " acked " << acked << " tried " << tried << ": " << v.first;
  }
  db_closeall();
  if (carry_on) {
    pf_memfs_clear();
    pf_memfs_enable(false);
  }
  std::filesystem::current_path(old);
  ++totals->loops;
  return reached;
}

long stride_after(long n) {
  const char* env = std::getenv("DERADU_FAULT_STRIDE");
  long s = env != nullptr ? std::atol(env) : 9;
  return n < 40 || s <= 1 ? 1 : s;
}

// The lambdas below capture op by name ([=, op = op]): clang before 16
// cannot capture a structured binding implicitly.
void fault_loops(const std::vector<std::pair<PfOp, const char*>>& ops, bool short_writes) {
  const std::vector<Change> w = make_workload(4242, 140);
  Totals totals;
  for (auto [op, name] : ops) {
    for (int forever : {0, 1}) {
      for (long n = 0; n < 100000; n += stride_after(n)) {
        std::string what = std::string(name) + (forever ? " from" : " at") + " call " + std::to_string(n);
        if (!one_loop([=, op = op] { pf_fault_fail(op, static_cast<int>(n), forever ? -1 : 1); }, w, &totals,
                      what))
          break;
      }
    }
  }
  for (int32_t bytes : {0, 1, 256, 511}) {
    for (long n = 0; short_writes && n < 100000; n += stride_after(n)) {
      std::string what = "write " + std::to_string(n) + " cut to " + std::to_string(bytes) + " bytes";
      if (!one_loop([=] { pf_fault_short_write(static_cast<int>(n), bytes); }, w, &totals, what)) break;
    }
  }
  std::printf(
      "%ld fault loops, %ld failures reported to the caller, %ld faults absorbed, %ld indexes rebuilt\n",
      totals.loops, totals.failures_seen, totals.quiet, totals.rebuilds);
}

// These loops test what a failing call does, not what reaches the disk
// (the power-cut loop does that): syncs still pass through the fault seam,
// but do not wait for the disk, which would make the loops slow.
class NoDiskWait : public ::testing::Environment {
 public:
  void SetUp() override { pf_set_durable(false); }
  void TearDown() override { pf_set_durable(true); }
};
const auto* const g_no_disk_wait = ::testing::AddGlobalTestEnvironment(new NoDiskWait);

}  // namespace

TEST(Faults, FailedCalls) {
  fault_loops({{PF_OP_READ, "read"},
               {PF_OP_WRITE, "write"},
               {PF_OP_SEEK, "seek"},
               {PF_OP_SYNC, "sync"},
               {PF_OP_OPEN, "open"}},
              false);
}

// A write cut short must leave the bytes it was to replace as they were:
// otherwise a record rewritten in place would be part old and part new,
// and a torn length word would misalign the whole data file.
TEST(Faults, ShortWrites) {
  fault_loops({}, true);
}

// The Nth read, write or sync fails once, or the Nth write is cut short,
// and the run carries on with the changes after it, as the editor does
// after it has shown the failure; then it is recovered as the programs do
// it, over the in-memory file layer. What the failed change touched ends in
// a state it had, once; everything else holds as acknowledged. Every N up
// to 40, then every 9th (DERADU_FAULT_STRIDE=1: every N).
TEST(Faults, CarryOnAfterAFailure) {
  const std::vector<Change> w = make_workload(4243, 140);
  Totals totals;
  for (auto [op, name] : {std::pair{PF_OP_READ, "read"}, {PF_OP_WRITE, "write"}, {PF_OP_SYNC, "sync"}}) {
    for (long n = 0; n < 100000; n += stride_after(n)) {
      std::string what = std::string(name) + " at call " + std::to_string(n) + ", carrying on";
      if (!one_loop([=, op = op] { pf_fault_fail(op, static_cast<int>(n), 1); }, w, &totals, what, true))
        break;
    }
  }
  for (int32_t bytes : {1, 256}) {
    for (long n = 0; n < 100000; n += stride_after(n)) {
      std::string what =
          "write " + std::to_string(n) + " cut to " + std::to_string(bytes) + " bytes, carrying on";
      if (!one_loop([=] { pf_fault_short_write(static_cast<int>(n), bytes); }, w, &totals, what, true)) break;
    }
  }
  std::printf("%ld fault loops carried on after the failure, %ld failures reported, %ld indexes rebuilt\n",
              totals.loops, totals.failures_seen, totals.rebuilds);
}

// The workloads that reach the one-write paths (an add splitting a free
// block in one sector, a record made shorter in place and merged with the
// free block after it, with the end of the file or too large a free block
// after it, a moving update into one sector): the Nth read, write or sync
// fails once or from then on, or the Nth write is cut short, for every N;
// the run carries on, and is recovered as above.
TEST(Faults, OneWritePaths) {
  Totals totals;
  for (size_t l : {60, 150}) {
    const std::vector<std::vector<Change>> workloads = one_write_workloads(40, l);
    for (size_t k = 0; k < workloads.size(); ++k) {
      const std::vector<Change>& w = workloads[k];
      const std::string which =
          "one-write workload " + std::to_string(k) + " (length " + std::to_string(l) + ")";
      for (auto [op, name] : {std::pair{PF_OP_READ, "read"}, {PF_OP_WRITE, "write"}, {PF_OP_SYNC, "sync"}})
        for (int forever : {0, 1})
          for (long n = 0; n < 100000; ++n) {
            std::string what =
                which + ": " + name + (forever ? " from" : " at") + " call " + std::to_string(n);
            if (!one_loop([=, op = op] { pf_fault_fail(op, static_cast<int>(n), forever ? -1 : 1); }, w,
                          &totals, what, true))
              break;
          }
      for (int32_t bytes : {1, 3, 256})
        for (long n = 0; n < 100000; ++n) {
          std::string what = which + ": write " + std::to_string(n) + " cut to " + std::to_string(bytes);
          if (!one_loop([=] { pf_fault_short_write(static_cast<int>(n), bytes); }, w, &totals, what, true))
            break;
        }
    }
  }
  std::printf("%ld fault loops over the one-write workloads, %ld failures reported, %ld indexes rebuilt\n",
              totals.loops, totals.failures_seen, totals.rebuilds);
}

// The Nth allocation of the record manager or the library fails, for every
// N until the workload no longer reaches it: the failing call reports it,
// nothing crashes or leaks (the sanitizers watch), and after recovery
// nothing acknowledged is lost.
TEST(Faults, AllocationFailures) {
  const std::vector<Change> w = make_workload(99, 60);
  long loops = 0, reported = 0;
  for (long n = 0; n < 100000; ++n) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(create_table(dir.path(), workload_table(), &error)) << error;
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    mem_fail_clear();
    mem_fail_after(n, 1);
    size_t acked = 0, tried = 0;
    DbTable* t = db_open("qv_kjv");
    DbIndex* ix = t != nullptr ? db_index(t, "qv_kjv") : nullptr;
    bool failed = ix == nullptr;
    if (t != nullptr && db_errno != 0) failed = true;  // opened on "Physical Index" only
    for (size_t i = 0; i < w.size() && !failed; ++i) {
      tried = i + 1;
      int16_t r = apply_change(t, ix, w[i]);
      if (r != 1) {
        failed = true;
        EXPECT_TRUE(db_errno == DBE_NO_MEMORY || db_errno == DBE_BTREE)
            << "allocation " << n << ": " << db_errno;
      }
      if (r == 1 && w[i].kind == Change::kFlush) acked = i + 1;
    }
    bool reached = mem_alloc_calls() > n;
    mem_fail_clear();
    if (failed) ++reported;
    db_closeall();
    t = db_open("qv_kjv");
    std::vector<std::string> problems;
    if (t == nullptr || db_errno != 0 || db_check(t, &problems) > 0) {
      db_closeall();
      run_command(std::string(VU_DIZ_BIN) + " rebuild . --table qv_kjv");
      t = db_open("qv_kjv");
    }
    EXPECT_NE(t, nullptr) << "allocation " << n;
    if (t != nullptr) {
      problems.clear();
      EXPECT_EQ(db_check(t, &problems), 0)
          << "allocation " << n << ": " << (problems.empty() ? "" : problems[0]);
      Verdict v = judge_recovered(w, acked, tried, read_records(t, db_index(t, "qv_kjv")));
      EXPECT_TRUE(verdict_kept(v)) << "allocation " << n << ": " << v.first;
    }
    db_closeall();
    std::filesystem::current_path(old);
    ++loops;
    if (!reached) break;
  }
  std::printf("%ld allocation-failure loops, %ld failures reported to the caller\n", loops, reported);
}

// ---- vu_diz create and vu_diz rebuild under the fault seam ----
//
// The command runs in this process on the disk with one fault armed: the
// Nth open, write (writes, links, renames, removals), sync (file and
// directory) fails once or from then on, or the Nth write is cut to one
// byte, for N from 0 until the command no longer reaches N. Then what is
// on the disk must be what was there before or the command's whole result
// (checked byte for byte and as a multiset of records), and the next run
// of the command, with no fault and no repair by hand, must end in the
// whole result, which the editor's open takes.

namespace {

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Whether some file of dir holds exactly bytes (a file kept under a backup
// name counts).
bool kept_somewhere(const std::string& dir, const std::string& bytes) {
  for (const std::string& n : files_in(dir))
    if (std::filesystem::is_regular_file(dir + "/" + n) && read_file_bytes(dir + "/" + n) == bytes)
      return true;
  return false;
}

// Standard output of the commands goes nowhere while the loops run.
class Quiet {
 public:
  Quiet() : saved_(dup(1)) {
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    ::close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    dup2(saved_, 1);
    ::close(saved_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int saved_;
};

// Opens table t of dir as the editor does; answers its records, or a
// problem in words in *why.
bool open_clean(const std::string& dir, const TableDef& t, Records* got, std::string* why) {
  ScopedDir in(dir);
  DbTable* table = db_open(t.name.c_str());
  std::vector<std::string> problems;
  bool ok = table != nullptr && db_errno == 0 && db_check(table, &problems) == 0;
  DbIndex* ix = ok ? db_index(table, t.name.c_str()) : nullptr;
  if (ix == nullptr) {
    *why = t.name + ": " + (problems.empty() ? "open fails, error " + std::to_string(db_errno) : problems[0]);
    ok = false;
  } else if (got != nullptr) {
    *got = read_records(table, ix);
  }
  db_closeall();
  return ok;
}

struct Arm {
  std::string what;
  std::function<void()> arm;
  bool once;  // the fault hits one call only
};

// The arms for call n: each kind of call failing once and from then on,
// and the write cut to one byte.
std::vector<Arm> arms_at(long n) {
  std::vector<Arm> out;
  auto k = static_cast<int>(n);
  for (auto [op, name] : {std::pair{PF_OP_OPEN, "open"}, {PF_OP_WRITE, "write"}, {PF_OP_SYNC, "sync"}}) {
    out.push_back({std::string(name) + " at call " + std::to_string(n),
                   [=, op = op] { pf_fault_fail(op, k, 1); }, true});
    out.push_back({std::string(name) + " from call " + std::to_string(n),
                   [=, op = op] { pf_fault_fail(op, k, -1); }, false});
  }
  out.push_back({"write " + std::to_string(n) + " cut to 1 byte", [=] { pf_fault_short_write(k, 1); }, true});
  return out;
}

// Runs loop(arm) for every arm at every N until no arm reaches N; answers
// the fault points (arm, N) that the command reached.
long each_fault_point(const std::function<bool(const Arm&)>& loop) {
  long points = 0;
  for (long n = 0; n < 100000; n += stride_after(n)) {
    bool any = false;
    for (const Arm& a : arms_at(n)) {
      bool reached = loop(a);
      points += reached ? 1 : 0;
      any = any || reached;
    }
    if (!any) break;
  }
  return points;
}

// The tables vu_diz create makes, in its order.
std::vector<const TableDef*> all_tables() {
  std::vector<const TableDef*> out;
  for (const TableDef& t : verse_tables()) out.push_back(&t);
  for (const TableDef& t : practice_tables()) out.push_back(&t);
  return out;
}

// What create leaves of table t in dir: nothing, the data file alone (a
// whole header, which vu_diz rebuild completes), the whole empty table, or
// the table that was there (old: its files' bytes by name).
std::string judge_created(const std::string& dir, const TableDef& t, const std::string& header,
                          const std::map<std::string, std::string>& old, bool once) {
  const std::string db = data_path(dir, t), idx = index_path(dir, t);
  const bool has_db = std::filesystem::exists(db), has_idx = std::filesystem::exists(idx);
  if (!has_db && !has_idx) return "";
  auto old_one = [&](const std::string& path, const char* ext) {
    auto it = old.find(t.name + ext);
    return it != old.end() && std::filesystem::exists(path) && read_file_bytes(path) == it->second;
  };
  if (old_one(db, ".db") && old_one(idx, ".idx")) return "";  // the table that was there
  // A fault that stays leaves the undo no way to put a file back: the other
  // one of the old table may stay in place alone.
  if (!once && (old_one(db, ".db") || old_one(idx, ".idx"))) return "";
  if (!has_db) return t.name + ": the index file without its data file";
  if (read_file_bytes(db) != header) return t.name + ": the data file is not the empty table's";
  if (!has_idx) return "";
  Records got;
  std::string why;
  if (!open_clean(dir, t, &got, &why)) return why;
  return got.empty() ? "" : t.name + ": records in a new table";
}

}  // namespace

TEST(Faults, VuDizCreate) {
  // The bytes of each new table's data file, from a create with no fault.
  std::map<std::string, std::string> header;
  {
    TempDir ref;
    Quiet quiet;
    ASSERT_EQ(cmd_create({ref.path()}), 0);
    for (const TableDef* t : all_tables()) header[t->name] = read_file_bytes(data_path(ref.path(), *t));
  }
  for (bool force : {false, true}) {
    long loops = 0;
    long points = each_fault_point([&](const Arm& a) {
      TempDir dir;
      std::map<std::string, std::string> old;  // the files in the way, force only
      if (force) {
        Quiet quiet;
        EXPECT_EQ(cmd_create({dir.path()}), 0);
        {
          ScopedDir in(dir.path());
          DbTable* t = db_open("qv_kjv");
          const char* f[] = {"1", "Hope", "Ref 1:1", "old text"};
          EXPECT_TRUE(t != nullptr && db_add(t, nullptr, f) == 1);
          db_closeall();
        }
        for (const std::string& n : files_in(dir.path())) old[n] = read_file_bytes(dir.file(n));
      }
      std::vector<std::string> args = {dir.path()};
      if (force) args.push_back("--force");
      int rc;
      {
        Quiet quiet;
        a.arm();
        rc = cmd_create(args);
      }
      const bool reached = pf_fault_fired() > 0;
      pf_fault_clear();
      db_closeall();
      const std::string what = std::string(force ? "create --force, " : "create, ") + a.what;
      for (const auto& [n, bytes] : old) EXPECT_TRUE(kept_somewhere(dir.path(), bytes)) << what << ": " << n;
      for (const TableDef* t : all_tables()) {
        if (rc == 0) {
          EXPECT_TRUE(std::filesystem::exists(index_path(dir.path(), *t))) << what << ": " << t->name;
        }
        std::string why = judge_created(dir.path(), *t, header[t->name], old, a.once);
        EXPECT_TRUE(why.empty()) << what << ": " << why;
        // A fault that hit once leaves the directory as it was, or done.
        if (rc != 0 && a.once && !force) {
          EXPECT_FALSE(std::filesystem::exists(data_path(dir.path(), *t))) << what << ": " << t->name;
        }
      }
      if (rc != 0 && a.once && force) {
        for (const auto& [n, bytes] : old)
          EXPECT_EQ(read_file_bytes(dir.file(n)), bytes) << what << ": " << n << " not put back";
      }
      // The next run: the same command when the failure was undone, else
      // --force, which moves what is left aside.
      if (rc != 0) {
        std::vector<std::string> again = args;
        if (!a.once && !force) again.push_back("--force");
        Quiet quiet;
        EXPECT_EQ(cmd_create(again), 0) << what << ": the next run";
      }
      for (const TableDef* t : all_tables()) {
        Records got;
        std::string why;
        EXPECT_TRUE(open_clean(dir.path(), *t, &got, &why)) << what << ", after the next run: " << why;
        EXPECT_TRUE(got.empty()) << what << ": " << t->name;
      }
      for (const auto& [n, bytes] : old) EXPECT_TRUE(kept_somewhere(dir.path(), bytes)) << what << ": " << n;
      ++loops;
      return reached;
    });
    std::printf("vu_diz create%s: %ld fault points reached, %ld loops\n", force ? " --force" : "", points,
                loops);
  }
}

// What a user left at a table's working names (NAME.db.new, NAME.idx.new):
// a symlink, a FIFO, a directory. The create cannot make its file there
// and fails, but leaves each entry as it was, and the symlink's target
// untouched; once they are gone the next run makes the tables.
TEST(Faults, VuDizCreateLeavesWhatIsAtTheWorkingNames) {
  const TableDef* t = all_tables().front();
  struct Plant {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  TempDir dir;
  const std::string target = dir.file("target");
  write_file_bytes(target, "precious");
  const Plant plants[] = {
      {"symlink", [&](const std::string& p) { std::filesystem::create_symlink(target, p); }},
      {"dangling symlink",
       [&](const std::string& p) { std::filesystem::create_symlink(dir.file("none"), p); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
  };
  for (const Plant& plant : plants) {
    for (bool index : {false, true}) {
      SCOPED_TRACE(std::string(plant.what) + (index ? " at the index's" : " at the data file's"));
      TempDir db;
      const std::string at = (index ? index_path(db.path(), *t) : data_path(db.path(), *t)) + ".new";
      plant.make(at);
      {
        Quiet quiet;
        EXPECT_NE(cmd_create({db.path()}), 0);
      }
      EXPECT_NE(std::filesystem::symlink_status(at).type(), std::filesystem::file_type::not_found);
      EXPECT_EQ(read_file_bytes(target), "precious");
      for (const TableDef* u : all_tables()) EXPECT_FALSE(std::filesystem::exists(data_path(db.path(), *u)));
      std::filesystem::remove(at);
      Quiet quiet;
      EXPECT_EQ(cmd_create({db.path()}), 0);
    }
  }
}

// A create while another holds the directory (two creates at once, which
// took each other's working files and left a table without its catalog
// behind a create that said it had made it): refused, nothing made.
TEST(Faults, VuDizCreateRefusesADirectoryAnotherCreateHolds) {
  TempDir db;
  int fd = ::open(db.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  {
    Quiet quiet;
    EXPECT_EQ(cmd_create({db.path()}), kExitCannotRun);
  }
  EXPECT_TRUE(std::filesystem::is_empty(db.path()));
  ::close(fd);
  Quiet quiet;
  EXPECT_EQ(cmd_create({db.path()}), 0);
}

TEST(Faults, VuDizRebuild) {
  enum Damage { kIndexGone, kDataBurst };
  for (Damage damage : {kIndexGone, kDataBurst}) {
    // The table before the rebuild.
    TempDir setup;
    {
      Quiet quiet;
      ASSERT_EQ(cmd_create({setup.path()}), 0);
    }
    {
      ScopedDir in(setup.path());
      DbTable* t = db_open("qv_kjv");
      ASSERT_NE(t, nullptr);
      DbIndex* ix = db_index(t, "qv_kjv");
      for (int i = 1; i <= 30; ++i) {
        std::string n = std::to_string(i), ref = "Ref " + n,
                    text = std::string(static_cast<size_t>(10 + i * 3), static_cast<char>('a' + i % 26));
        const char* f[] = {n.c_str(), i % 3 == 0 ? "Faith" : "Hope", ref.c_str(), text.c_str()};
        ASSERT_EQ(db_add(t, ix, f), 1);
      }
      for (const char* gone : {"4", "11", "19"}) {
        const char* key[] = {"Hope", gone, "", nullptr};
        ASSERT_EQ(db_find(t, ix, key), DB_EXACT);
        ASSERT_EQ(db_delete(t, ix), 1);
      }
      ASSERT_EQ(db_closeall(), 1);
    }
    const TableDef& kjv = *find_table("qv_kjv");
    const std::string old_db_path = data_path(setup.path(), kjv),
                      old_idx_path = index_path(setup.path(), kjv);
    std::string old_db = read_file_bytes(old_db_path), old_idx = read_file_bytes(old_idx_path);
    if (damage == kIndexGone) {
      old_idx.clear();
    } else {
      for (size_t i = 0; i < 12; ++i) old_db[old_db.size() / 2 + i] = static_cast<char>(0xA5 ^ i);
    }
    auto lay_out = [&](const std::string& dir) {
      write_file_bytes(dir + "/qv_kjv.db", old_db);
      if (!old_idx.empty()) write_file_bytes(dir + "/qv_kjv.idx", old_idx);
    };
    const std::vector<std::string> tail = {"--table", "qv_kjv"};
    // The whole result, from a rebuild with no fault.
    int want;
    std::string new_db, new_idx;
    Records want_records;
    {
      TempDir ref;
      lay_out(ref.path());
      Quiet quiet;
      want = cmd_rebuild({ref.path(), "--table", "qv_kjv"});
      new_db = read_file_bytes(ref.file("qv_kjv.db"));
      new_idx = read_file_bytes(ref.file("qv_kjv.idx"));
      std::string why;
      ASSERT_TRUE(open_clean(ref.path(), kjv, &want_records, &why)) << why;
    }
    // 1 either way: the burst loses records, and these made-up verses break
    // the verse rules (texts of one long word, more than seven a topic),
    // which the rebuild's status holds too.
    ASSERT_EQ(want, 1);
    ASSERT_GT(want_records.size(), 20u);
    const char* name = damage == kIndexGone ? "rebuild of a missing index" : "rebuild after a burst";
    long loops = 0;
    long points = each_fault_point([&](const Arm& a) {
      ++loops;
      TempDir dir;
      lay_out(dir.path());
      int rc;
      {
        Quiet quiet;
        a.arm();
        rc = cmd_rebuild({dir.path(), "--table", "qv_kjv"});
      }
      const bool reached = pf_fault_fired() > 0;
      pf_fault_clear();
      db_closeall();
      const std::string what = std::string(name) + ", " + a.what;
      const std::string db_now = read_file_bytes(dir.file("qv_kjv.db"));
      EXPECT_TRUE(db_now == old_db || db_now == new_db) << what << ": the data file is neither old nor new";
      if (std::filesystem::exists(dir.file("qv_kjv.idx"))) {
        const std::string idx_now = read_file_bytes(dir.file("qv_kjv.idx"));
        EXPECT_TRUE(idx_now == old_idx || idx_now == new_idx) << what << ": the index is neither old nor new";
      }
      EXPECT_TRUE(kept_somewhere(dir.path(), old_db)) << what << ": the old data file is gone";
      if (rc != 2) {
        EXPECT_EQ(rc, want) << what;
        EXPECT_EQ(db_now, new_db) << what << ": success reported, the new data file not in place";
      }
      // The next run, with no fault, ends in the whole result.
      int again;
      {
        Quiet quiet;
        again = cmd_rebuild({dir.path(), "--table", "qv_kjv"});
      }
      EXPECT_TRUE(again == want || (again == 0 && db_now == new_db))
          << what << ": the next run gives " << again;
      Records got;
      std::string why;
      EXPECT_TRUE(open_clean(dir.path(), kjv, &got, &why)) << what << ": " << why;
      EXPECT_EQ(got, want_records) << what;
      return reached;
    });
    std::printf("vu_diz %s: %ld fault points reached, %ld loops\n", name, points, loops);
  }
}
