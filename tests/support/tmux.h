// SPDX-License-Identifier: MIT
// A real terminal for tests of the real programs: a tmux server of the
// test's own (a socket of its own), sessions of a set size each running one
// command, keys sent and the screen read back. The fixture skips its tests
// when tmux is not installed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "support/command.h"

class TmuxTest : public ::testing::Test {
 protected:
  // `name` starts the name of every socket the fixture uses.
  explicit TmuxTest(std::string name) : name_(std::move(name)) {}
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    new_socket();
  }
  void TearDown() override {
    if (!socket_.empty()) run_output(tmux() + " kill-server 2>/dev/null");
  }
  // The tmux command on the test's own server.
  std::string tmux() const { return "tmux -u -L " + socket_; }
  // Ends the tmux server and moves to a fresh one: a new session on a
  // server that is still going away can fail to start.
  void restart_server() {
    run_output(tmux() + " kill-server 2>/dev/null");
    new_socket();
  }
  // Starts `command` in dir in a new session of cols x rows, with the
  // environment settings `env`; when it ends, the shell shows EXIT= and its
  // status for 30 s.
  void start(const std::string& session, const std::string& dir, const std::string& command,
             const std::string& env = "LC_ALL=C.UTF-8 TERM=screen", int cols = 80, int rows = 24) {
    const std::string cmd = tmux() + " new-session -d -s " + session + " -x " + std::to_string(cols) +
                            " -y " + std::to_string(rows) + " -c '" + dir + "' 'env " + env + " " + command +
                            "; echo EXIT=$?; sleep 30'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Keys by tmux's names ("Enter", "Down", "C-z"), or letters.
  void keys(const std::string& session, const std::string& k) {
    run_shell(tmux() + " send-keys -t " + session + " " + k);
  }
  // Text typed as it is.
  void type(const std::string& session, const std::string& text) {
    run_shell(tmux() + " send-keys -t " + session + " -l '" + text + "'");
  }
  std::string screen(const std::string& session) {
    return run_output(tmux() + " capture-pane -p -t " + session);
  }
  // Waits up to 60 s (other tests may load the machine) until the screen
  // shows `text`, then until two captures 100 ms apart agree, so that what
  // the caller reads next to `text` is not half drawn; returns that screen.
  std::string wait_for(const std::string& session, const std::string& text) {
    std::string s;
    for (int i = 0; i < 1200; ++i) {
      s = screen(session);
      if (s.find(text) != std::string::npos) return settled(session, s, text);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the screen never showed \"" << text << "\":\n" << s;
    return s;
  }
  std::string socket_;

 private:
  std::string settled(const std::string& session, std::string s, const std::string& text) {
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string again = screen(session);
      if (again == s || again.find(text) == std::string::npos) break;
      s = std::move(again);
    }
    return s;
  }
  void new_socket() {
    static int made = 0;
    socket_ = name_ + "-" + std::to_string(getpid()) + "-" + std::to_string(made++);
  }
  std::string name_;
};
