// SPDX-License-Identifier: MIT
// Runs a shell command on a new pseudo-terminal of 80 x 25, as a user's
// terminal would run it, and gives its exit status and everything it wrote
// to the terminal. Keys are typed one step at a time, each once the output
// holds the text that step waits for.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

struct PtyStep {
  std::string wait_for;  // typed once the output holds this
  std::string keys;
};

struct PtyResult {
  int status;  // the exit status, or -1 when it did not exit in time (then killed)
  std::string out;
};

inline PtyResult run_in_pty(const std::string& cmd, const std::vector<PtyStep>& steps = {},
                            double seconds = 20) {
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return {-1, "forkpty failed"};
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  PtyResult r{-1, ""};
  size_t step = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool exited = false;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) r.out.append(buf, static_cast<size_t>(n));
      if (n <= 0 && exited) break;  // the terminal has closed and the program has gone
    } else if (exited) {
      break;
    }
    while (step < steps.size() && r.out.find(steps[step].wait_for) != std::string::npos) {
      if (write(master, steps[step].keys.data(), steps[step].keys.size()) < 0) break;
      ++step;
    }
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  }
  close(master);
  return r;
}
