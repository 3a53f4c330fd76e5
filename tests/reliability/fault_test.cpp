// Fault injection through the platform seam: the Nth read, write, seek,
// sync or open fails (once, or from then on), or the Nth write is cut short,
// for N from 0 until the workload no longer reaches N. Each time the failure
// must reach the caller; then the table is closed, opened again, checked,
// rebuilt when the check finds damage, and compared with what was
// acknowledged. DERADU_FAULT_STRIDE=1 tries every N (default: every N up to
// 40, then every 9th).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "common/alloc.h"
#include "platform/seam.h"
#include "recmgr/check.h"
#include "reliability/recover.h"
#include "reliability/workload.h"
#include "support/command.h"
#include "support/temp_dir.h"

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

void fault_loops(const std::vector<std::pair<PfOp, const char*>>& ops, bool short_writes) {
  const std::vector<Change> w = make_workload(4242, 140);
  Totals totals;
  for (auto [op, name] : ops) {
    for (int forever : {0, 1}) {
      for (long n = 0; n < 100000; n += stride_after(n)) {
        std::string what = std::string(name) + (forever ? " from" : " at") + " call " + std::to_string(n);
        if (!one_loop([=] { pf_fault_fail(op, static_cast<int>(n), forever ? -1 : 1); }, w, &totals, what))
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
      if (!one_loop([=] { pf_fault_fail(op, static_cast<int>(n), 1); }, w, &totals, what, true)) break;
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
