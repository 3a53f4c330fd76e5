// SPDX-License-Identifier: MIT
// The real deradu binary started the way a script or a careless start
// would: standard input at its end, a pipe that is then closed, a terminal
// that goes away under it. Each run must leave at once with status 1,
// using next to no CPU time, and leave the tables sound and unlocked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "dbfiles/sample.h"
#include "recmgr/check.h"
#include "recmgr/recmgr.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
  bool exited = false;  // within the time allowed
  int status = -1;      // exit status, or -1 when killed by a signal
  double cpu = 0;       // user + system seconds of the child
  double seconds = 0;   // from `since` to the end
};

// Waits up to `limit` for the child; kills it when it is still there.
Outcome wait_child(pid_t pid, Clock::time_point since, double limit, int drain_fd = -1) {
  Outcome o;
  for (;;) {
    int st = 0;
    struct rusage ru {};
    pid_t r = wait4(pid, &st, WNOHANG, &ru);
    if (r == pid) {
      o.exited = true;
      o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      o.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
      o.seconds = std::chrono::duration<double>(Clock::now() - since).count();
      return o;
    }
    if (std::chrono::duration<double>(Clock::now() - since).count() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      o.seconds = limit;
      return o;
    }
    if (drain_fd >= 0) {
      char buf[4096];
      while (read(drain_fd, buf, sizeof buf) > 0) {
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out[e.path().filename()] = read_file_bytes(e.path());
  return out;
}

// The tables can be opened (no lock left behind) and pass the checker.
void expect_tables_sound(const std::string& dir) {
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  for (const char* name : {"qv_topic", "qv_kjv", "qv_topnv", "qv_niv"}) {
    DbTable* t = db_open(name);
    ASSERT_NE(t, nullptr) << name << ": db_errno " << db_errno;
    std::vector<std::string> problems;
    EXPECT_EQ(db_check(t, &problems), 0) << name << ": " << (problems.empty() ? "" : problems[0]);
  }
  db_closeall();
  std::filesystem::current_path(old);
}

void exec_editor(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) _exit(126);
  setenv("TERM", "xterm", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  execl(DERADU_BIN, DERADU_BIN, static_cast<char*>(nullptr));
  _exit(127);
}

// Reads the terminal's output until it shows `text` (up to 20 s).
bool read_until(int fd, const std::string& text, std::string* seen) {
  auto start = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - start).count() < 20) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      seen->append(buf, static_cast<size_t>(n));
      if (seen->find(text) != std::string::npos) return true;
    }
  }
  return false;
}

class EditorExit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(make_sample_database(dir_.path(), &error)) << error;
  }
  TempDir dir_;
};

}  // namespace

// Standard input that is not a terminal: at its end (/dev/null), or a pipe
// that the starter closes. Output goes to a terminal or to a pipe.
TEST_F(EditorExit, WithoutATerminalItSaysSoAndLeavesWithoutTouchingTheTables) {
  enum class In { kDevNull, kClosedPipe };
  struct Case {
    In in;
    bool out_terminal;
  };
  for (const Case& c : {Case{In::kDevNull, true}, Case{In::kClosedPipe, true}, Case{In::kDevNull, false},
                        Case{In::kClosedPipe, false}}) {
    std::string what = std::string(c.in == In::kDevNull ? "/dev/null" : "closed pipe") +
                       (c.out_terminal ? ", output a terminal" : ", output a pipe");
    SCOPED_TRACE(what);
    auto before = snapshot(dir_.path());
    int master = -1, slave = -1;
    struct winsize ws {
      24, 80, 0, 0
    };
    if (c.out_terminal) {
      ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    }
    int in_pipe[2], err_pipe[2], out_pipe[2];
    ASSERT_EQ(pipe(in_pipe), 0);
    ASSERT_EQ(pipe(err_pipe), 0);
    ASSERT_EQ(pipe(out_pipe), 0);
    auto since = Clock::now();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int in = c.in == In::kDevNull ? open("/dev/null", O_RDONLY) : in_pipe[0];
      dup2(in, 0);
      dup2(c.out_terminal ? slave : out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      exec_editor(dir_.path());
    }
    close(in_pipe[0]);
    close(in_pipe[1]);  // the pipe's writer goes away: the reader sees its end
    close(err_pipe[1]);
    close(out_pipe[1]);
    if (slave >= 0) close(slave);
    if (master >= 0) fcntl(master, F_SETFL, O_NONBLOCK);
    Outcome o = wait_child(pid, since, 1.0, master);
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = read(err_pipe[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    close(err_pipe[0]);
    close(out_pipe[0]);
    if (master >= 0) close(master);
    ASSERT_TRUE(o.exited) << "still running after 1 s";
    std::printf("left after %.3f s, CPU %.3f s\n", o.seconds, o.cpu);
    EXPECT_EQ(o.status, 1);
    EXPECT_LT(o.cpu, 0.25);
    EXPECT_NE(err.find("needs a terminal"), std::string::npos) << err;
    EXPECT_NE(err.find("vu_diz"), std::string::npos) << err;
    EXPECT_EQ(snapshot(dir_.path()), before);  // not a byte written, no file made
    expect_tables_sound(dir_.path());
  }
}

// The terminal goes away while the editor holds the tables: as the
// controlling terminal (a hangup) and as a terminal that only stops giving
// input (every read fails, no signal).
TEST_F(EditorExit, WhenItsTerminalGoesAwayItLeavesThroughTheExitRoutine) {
  for (bool controlling : {true, false}) {
    SCOPED_TRACE(controlling ? "controlling terminal" : "reads fail");
    int master = -1, slave = -1;
    struct winsize ws {
      24, 80, 0, 0
    };
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(master);
      setsid();
      // After setsid the process has no controlling terminal; the slave
      // becomes it only when asked for.
      if (controlling) ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      exec_editor(dir_.path());
    }
    close(slave);
    std::string seen;
    ASSERT_TRUE(read_until(master, "ENTER YOUR SELECTION", &seen)) << seen;
    ASSERT_EQ(write(master, "1", 1), 1);
    ASSERT_TRUE(read_until(master, "Salvation", &seen)) << seen;
    // The tables are open and locked now: a second opener is refused.
    {
      std::filesystem::path old = std::filesystem::current_path();
      std::filesystem::current_path(dir_.path());
      EXPECT_EQ(db_open("qv_kjv"), nullptr);
      EXPECT_EQ(db_errno, DBE_LOCKED);
      db_closeall();
      std::filesystem::current_path(old);
    }
    auto since = Clock::now();
    close(master);
    Outcome o = wait_child(pid, since, 1.0);
    ASSERT_TRUE(o.exited) << "still running after 1 s";
    std::printf("left %.3f s after the terminal went away, CPU %.3f s\n", o.seconds, o.cpu);
    EXPECT_EQ(o.status, 1);
    EXPECT_LT(o.cpu, 0.25);
    expect_tables_sound(dir_.path());
  }
}

TEST_F(EditorExit, HelpAndVersionPrintWithoutAScreen) {
  struct Case {
    std::string args;
    int status;
    std::string wanted;
  };
  for (const Case& c : {Case{"--help", 0, "vu_diz"}, Case{"--help", 0, "Keys:"},
                        Case{"-h", 0, "Usage: deradu"}, Case{"--version", 0, "deradu 1.00\n"},
                        Case{"--bogus", 2, "Usage: deradu"}, Case{"a b", 2, "Usage: deradu"}}) {
    SCOPED_TRACE(c.args);
    std::string cmd = "cd '" + dir_.path() + "' && " + DERADU_BIN + " " + c.args + " </dev/null 2>&1";
    auto since = Clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - since).count(), 5.0);
    EXPECT_EQ(WEXITSTATUS(st), c.status);
    EXPECT_NE(out.find(c.wanted), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no terminal control in the usage";
  }
}
