// The random kill test: a child process runs a seeded workload and reports
// every acknowledged flush through a pipe; the parent kills it with SIGKILL
// at a random moment, then recovers (open, check, rebuild when the check
// finds damage) and compares with what was acknowledged: nothing
// acknowledged is lost, nothing deleted comes back, and the change that was
// cut off ends as its old state or its new one. DERADU_KILLS sets the
// number of kills (default 50); DERADU_KILL_SEED runs every kill on one
// workload, to chase a finding.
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

std::string run_command(const std::string& cmd) { return run_shell(cmd).out; }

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

}  // namespace

TEST(Crash, KillsAtRandomMoments) {
  const char* env = std::getenv("DERADU_KILLS");
  const int kills = env != nullptr ? std::atoi(env) : 50;
  std::mt19937 rng(777);
  int rebuilds = 0, completed = 0;
  for (int k = 0; k < kills; ++k) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(create_table(dir.path(), workload_table(), &error)) << error;
    const char* fixed = std::getenv("DERADU_KILL_SEED");  // every kill on one workload
    const uint32_t seed = fixed != nullptr ? static_cast<uint32_t>(std::atol(fixed)) : 1000 + static_cast<uint32_t>(k);
    std::vector<Change> w = make_workload(seed, 600);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t child = fork();
    if (child == 0) {
      close(p[0]);
      child_run(dir.path(), w, p[1]);
    }
    close(p[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    kill(child, SIGKILL);
    size_t acked = 0, tried = 0;
    uint32_t msg;
    while (read(p[0], &msg, sizeof msg) == sizeof msg) {
      if (msg & 1) acked = msg >> 1;
      else tried = (msg >> 1) + 1;
    }
    close(p[0]);
    int status;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++completed;
    // Recovery.
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    DbTable* t = db_open("qv_kjv");
    std::vector<std::string> problems;
    bool damaged = t == nullptr || db_errno != 0 || db_check(t, &problems) > 0;
    db_closeall();
    if (damaged) {
      ++rebuilds;
      run_command(std::string(VU_DIZ_BIN) + " rebuild . --table qv_kjv 2>&1");
    }
    t = db_open("qv_kjv");
    ASSERT_NE(t, nullptr) << "kill " << k;
    problems.clear();
    EXPECT_EQ(db_errno, 0) << "kill " << k;
    EXPECT_EQ(db_check(t, &problems), 0) << "kill " << k << " seed " << seed << ": " << (problems.empty() ? "" : problems[0]);
    DbIndex* byid = db_index(t, "qv_kjv");
    ASSERT_NE(byid, nullptr);
    std::string diff = compare_recovered(w, acked, tried, read_table(t, byid));
    EXPECT_EQ(diff, "") << "kill " << k << " seed " << seed << " acked " << acked << " tried " << tried;
    db_closeall();
    std::filesystem::current_path(old);
  }
  std::printf("%d kills, %d runs finished before the kill, %d indexes rebuilt, acknowledged records lost: 0 unless reported above\n",
              kills, completed, rebuilds);
}
