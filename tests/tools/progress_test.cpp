// SPDX-License-Identifier: MIT
// The progress line: drawn on a terminal (a pseudo-terminal here) with its
// count and rate and cleared at the end; never drawn on a pipe, nor before
// the work has run as long as asked; the range helper ticks once an item.
#include "dbfiles/progress.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

// Everything written to the other end of a file descriptor so far.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 100000};
    if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) return out;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

TEST(Progress, OnATerminalTheLineShowsCountAndRateAndGoesAtTheEnd) {
  setenv("TERM", "xterm", 1);
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  FILE* out = fdopen(slave, "w");
  ASSERT_NE(out, nullptr);
  {
    Progress p("import", "lines", out, milliseconds(0));
    for (int i = 0; i < 1000; ++i) p.tick();
    EXPECT_TRUE(p.shown());
    EXPECT_EQ(p.count(), 1000);
  }
  std::string seen = drain(master);
  EXPECT_NE(seen.find("\rimport: 1 lines, "), std::string::npos) << seen;
  EXPECT_NE(seen.find("/s"), std::string::npos) << seen;
  EXPECT_EQ(seen.substr(seen.size() - 4), "\r\033[K") << "cleared at the end";
  fclose(out);
  close(master);
}

// A long work whose end is known says how far it has got, so that a user
// can tell a slow run from a stuck one.
TEST(Progress, WithATotalTheLineSaysHowFarTheWorkHasGot) {
  setenv("TERM", "xterm", 1);
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  FILE* out = fdopen(slave, "w");
  ASSERT_NE(out, nullptr);
  {
    Progress p("optimize", "items", out, milliseconds(0));
    p.set_total(400);
    p.tick(100);
  }
  std::string seen = drain(master);
  EXPECT_NE(seen.find("\roptimize: 100 of 400 items (25%), "), std::string::npos) << seen;
  fclose(out);
  close(master);
}

TEST(Progress, NotBeforeTheWorkHasRunForAWhile) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  FILE* out = fdopen(slave, "w");
  {
    Progress p("check", "records", out, milliseconds(60000));
    for (int i = 0; i < 100000; ++i) p.tick();
    EXPECT_FALSE(p.shown());
  }
  EXPECT_EQ(drain(master), "");
  fclose(out);
  close(master);
}

// A terminal that cannot redraw a line (TERM dumb or unset, or one the
// program found without cursor motion) gets no line.
TEST(Progress, NeverWhereTheTerminalCannotRedrawALine) {
  struct Case {
    const char* term;  // null: unset
    bool allowed;
  } cases[] = {{"dumb", true}, {"", true}, {nullptr, true}, {"xterm", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term == nullptr ? "(unset)" : c.term);
    if (c.term == nullptr) {
      unsetenv("TERM");
    } else {
      setenv("TERM", c.term, 1);
    }
    progress_allowed(c.allowed);
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    FILE* out = fdopen(slave, "w");
    ASSERT_NE(out, nullptr);
    {
      Progress p("import", "lines", out, milliseconds(0));
      for (int i = 0; i < 1000; ++i) p.tick();
      EXPECT_FALSE(p.shown());
    }
    EXPECT_EQ(drain(master), "");
    fclose(out);
    close(master);
  }
  progress_allowed(true);
  setenv("TERM", "xterm", 1);
}

TEST(Progress, NeverOnAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* out = fdopen(fds[1], "w");
  {
    Progress p("export", "records", out, milliseconds(0));
    for (int i = 0; i < 1000; ++i) p.tick(3);
    EXPECT_FALSE(p.shown());
    EXPECT_EQ(p.count(), 3000);
  }
  fclose(out);
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), 0) << "nothing was written";
  close(fds[0]);
}

TEST(Progress, TheRangeHelperVisitsEveryItemOnce) {
  std::vector<int> v{1, 2, 3, 4};
  int sum = 0;
  for (int& x : with_progress(v, "fill", "verses")) sum += x;
  EXPECT_EQ(sum, 10);
  sum = 0;
  for (int x : with_progress(std::vector<int>{5, 6}, "fill", "verses")) sum += x;  // a temporary lives on
  EXPECT_EQ(sum, 11);
  const std::vector<int>& cv = v;
  for (const int& x : with_progress(cv, "rebuild", "entries")) sum += x;
  EXPECT_EQ(sum, 21);
}
