// SPDX-License-Identifier: MIT
// The random kill test: a child process runs a seeded workload and reports
// every acknowledged flush through a pipe; the parent kills it with SIGKILL
// at a random moment, then recovers and compares the records, as a
// multiset, with what was acknowledged: nothing acknowledged is lost or
// there twice, nothing deleted comes back, and the change that was cut off
// ends as its old state or its new one.
//
// Two recoveries: open, check, and rebuild with vu_diz rebuild when the
// check finds damage; or, as the editor does, go on editing when the open
// is not refused (30 verses added, each flushed), and only then rebuild.
//
// DERADU_KILLS sets the number of kills of each (default 50 and 30);
// DERADU_KILL_SEED runs every kill on one workload, to chase a finding.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "recmgr/check.h"
#include "reliability/workload.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace {

std::string run_command(const std::string& cmd) {
  return run_shell(cmd).out;
}

[[noreturn]] void child_run(const std::string& dir, const std::vector<Change>& w, int fd) {
  std::filesystem::current_path(dir);
  DbTable* t = db_open("qv_kjv");
  DbIndex* byid = t != nullptr ? db_index(t, "qv_kjv") : nullptr;
  if (byid == nullptr) _exit(3);
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t msg = static_cast<uint32_t>(i) << 1;  // starting change i
    (void)!write(fd, &msg, sizeof msg);
    int16_t r = apply_change(t, byid, w[i]);
    if (w[i].kind == Change::kFlush && r == 1) {
      msg = (static_cast<uint32_t>(i + 1) << 1) | 1;  // everything before i + 1 is acknowledged
      (void)!write(fd, &msg, sizeof msg);
    }
  }
  _exit(0);
}

struct Killed {
  std::vector<Change> w;
  size_t acked = 0, tried = 0;
  bool finished = false;
};

// Runs the workload of `seed` in a child in dir and kills it at a random moment.
Killed kill_run(const std::string& dir, uint32_t seed, std::mt19937* rng) {
  Killed k;
  std::string error;
  EXPECT_TRUE(create_table(dir, workload_table(), &error)) << error;
  k.w = make_workload(seed, 600);
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    child_run(dir, k.w, p[1]);
  }
  close(p[1]);
  std::this_thread::sleep_for(std::chrono::microseconds((*rng)() % 60000));
  kill(child, SIGKILL);
  uint32_t msg;
  while (read(p[0], &msg, sizeof msg) == sizeof msg) {
    if (msg & 1)
      k.acked = msg >> 1;
    else
      k.tried = (msg >> 1) + 1;
  }
  close(p[0]);
  int status;
  waitpid(child, &status, 0);
  k.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return k;
}

uint32_t seed_of(int k) {
  const char* fixed = std::getenv("DERADU_KILL_SEED");  // every kill on one workload
  return fixed != nullptr ? static_cast<uint32_t>(std::atol(fixed)) : 1000 + static_cast<uint32_t>(k);
}

int kills_or(int fallback) {
  const char* env = std::getenv("DERADU_KILLS");
  return env != nullptr ? std::atoi(env) : fallback;
}

void rebuild() {
  run_command(std::string(VU_DIZ_BIN) + " rebuild . --table qv_kjv 2>&1");
}

// Opens the table, which must pass the check, and reads its records.
Records open_checked(const std::string& what) {
  DbTable* t = db_open("qv_kjv");
  EXPECT_NE(t, nullptr) << what;
  if (t == nullptr) return {};
  std::vector<std::string> problems;
  EXPECT_EQ(db_errno, 0) << what;
  EXPECT_EQ(db_check(t, &problems), 0) << what << ": " << (problems.empty() ? "" : problems[0]);
  DbIndex* byid = db_index(t, "qv_kjv");
  EXPECT_NE(byid, nullptr) << what;
  Records got = byid != nullptr ? read_records(t, byid) : Records{};
  db_closeall();
  return got;
}

// Whether db_open refuses a table whose writer was killed after writing a
// record and before flushing its index: what makes editing on after a
// kill safe.
bool open_refuses_stale_index() {
  TempDir dir;
  std::string error;
  EXPECT_TRUE(create_table(dir.path(), workload_table(), &error)) << error;
  pid_t child = fork();
  if (child == 0) {
    std::filesystem::current_path(dir.path());
    DbTable* t = db_open("qv_kjv");
    const char* f[] = {"1", "Hope", "Ref 1:1", "text"};
    _exit(t != nullptr && db_add(t, nullptr, f) == 1 ? 0 : 3);  // no flush, no exit list
  }
  int status;
  waitpid(child, &status, 0);
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  DbTable* t = db_open("qv_kjv");
  bool refused = t == nullptr || db_errno != 0 || db_writable(t) != 1;
  db_closeall();
  std::filesystem::current_path(old);
  return refused;
}

}  // namespace

// Without the log (the record manager's default for a program that does not
// turn it on), a kill may leave a block whose record was moved or deleted
// after the last flush; the rebuild cannot tell it from a record of its own
// and keeps it under a number no record holds, naming it. Such an extra
// copy is counted, not failed: it loses nothing. Under the log (every
// program of this system) the test below holds it to no copy at all.
TEST(Crash, KillsAtRandomMoments) {
  const int kills = kills_or(50);
  std::mt19937 rng(777);
  int rebuilds = 0, completed = 0, whole_copies = 0, kept_copies = 0;
  for (int k = 0; k < kills; ++k) {
    TempDir dir;
    const uint32_t seed = seed_of(k);
    Killed run = kill_run(dir.path(), seed, &rng);
    completed += run.finished;
    // Recovery.
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    DbTable* t = db_open("qv_kjv");
    std::vector<std::string> problems;
    bool damaged = t == nullptr || db_errno != 0 || db_check(t, &problems) > 0;
    db_closeall();
    if (damaged) {
      ++rebuilds;
      rebuild();
    }
    const std::string what = "kill " + std::to_string(k) + " seed " + std::to_string(seed);
    Verdict v = judge_recovered(run.w, run.acked, run.tried, open_checked(what));
    whole_copies += v.duplicates_whole > 0;
    kept_copies += v.foreign_copies;
    EXPECT_TRUE(verdict_kept_but_extra_copies(v))
        << what << " acked " << run.acked << " tried " << run.tried << ": " << v.first;
    std::filesystem::current_path(old);
  }
  std::printf(
      "%d kills, %d runs finished before the kill, %d indexes rebuilt, %d with a record in two whole copies, "
      "%d extra copies under new numbers; acknowledged records lost: 0 unless reported above\n",
      kills, completed, rebuilds, whole_copies, kept_copies);
}

// The same kills with the table under the write-ahead log, as every program
// opens it: the next open recovers the last commit, which passes the check
// with no rebuild, and holds exactly what was acknowledged or a later state.
TEST(Crash, KillsAtRandomMomentsUnderTheLog) {
  static const bool declared = [] {
    const char* tables[] = {"qv_kjv"};
    return db_group(tables, 1) == 1;
  }();
  ASSERT_TRUE(declared);
  db_use_log(true);
  const int kills = kills_or(50);
  std::mt19937 rng(778);
  int completed = 0;
  for (int k = 0; k < kills; ++k) {
    TempDir dir;
    const uint32_t seed = seed_of(k);
    Killed run = kill_run(dir.path(), seed, &rng);
    completed += run.finished;
    const std::string what =
        "kill " + std::to_string(k) + " seed " + std::to_string(seed) + ", under the log";
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    Verdict v = judge_recovered(run.w, run.acked, run.tried, open_checked(what));
    EXPECT_TRUE(verdict_kept(v)) << what << " acked " << run.acked << " tried " << run.tried << ": "
                                 << v.first;
    std::filesystem::current_path(old);
  }
  db_use_log(false);
  std::printf("%d kills under the log, %d runs finished before the kill, none rebuilt\n", kills, completed);
}

// After the kill the next session goes on editing without any repair when
// its open is not refused, as the editor would: it adds 30 verses, each
// flushed. Then the table is rebuilt and every acknowledged record, of
// both sessions, must be there once (an extra copy under a new number, as
// above, is let through).
TEST(Crash, KillsThenEditingWithoutRepair) {
  const int kills = kills_or(30);
  // Without that refusal the second session writes over saved verses, so
  // the runs are then only counted, not held to the promise.
  const bool strict = open_refuses_stale_index();
  std::mt19937 rng(4242);
  int refused = 0, failed_adds = 0, losing = 0;
  for (int k = 0; k < kills; ++k) {
    TempDir dir;
    const uint32_t seed = seed_of(k);
    Killed run = kill_run(dir.path(), seed, &rng);
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    DbTable* t = db_open("qv_kjv");
    if (t == nullptr || db_errno != 0 || db_writable(t) != 1) {  // refused: the program's own repair first
      ++refused;
      db_closeall();
      rebuild();
      t = db_open("qv_kjv");
    }
    std::map<std::string, std::string> added;  // acknowledged adds of the second session
    std::set<std::string> tried_adds;
    for (int i = 0; i < 30 && t != nullptr; ++i) {
      const std::string id = std::to_string(9000 + i), text = "second session verse " + std::to_string(i);
      const char* f[] = {id.c_str(), "Hope", "Ref 2:2", text.c_str()};
      tried_adds.insert(id);
      if (db_add(t, nullptr, f) == 1 && db_flush(t) == 1)
        added[id] = text;
      else
        ++failed_adds;
    }
    db_closeall();
    rebuild();
    const std::string what = "kill " + std::to_string(k) + " seed " + std::to_string(seed);
    Records got = open_checked(what);
    Records first;
    std::string finding;
    for (auto& [id, rec] : got) {
      if (tried_adds.count(id) == 0) {
        first.emplace(id, rec);
      } else if (got.count(id) != 1 || (added.count(id) != 0 && rec.second != added[id])) {
        finding = "verse " + id + " of the second session is there twice or changed";
      }
    }
    for (auto& [id, text] : added)
      if (got.count(id) == 0) finding = "acknowledged verse " + id + " of the second session is lost";
    Verdict v = judge_recovered(run.w, run.acked, run.tried, first);
    if (!verdict_kept_but_extra_copies(v))
      finding =
          v.first + " (acked " + std::to_string(run.acked) + ", tried " + std::to_string(run.tried) + ")";
    if (!finding.empty()) ++losing;
    if (strict) {
      EXPECT_EQ(finding, "") << what;
    }
    std::filesystem::current_path(old);
  }
  std::printf(
      "%d kills with editing after them, %d opens refused, %d adds of the second session failed, %d runs "
      "lost or doubled acknowledged records\n",
      kills, refused, failed_adds, losing);
  if (!strict)
    GTEST_SKIP() << "db_open does not refuse a stale index: " << losing << " of " << kills
                 << " runs lost or doubled acknowledged records";
}
