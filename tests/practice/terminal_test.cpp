// vu_diz practice in a real terminal: tmux runs it at 80 x 24 on the sample
// database, three verses are practised, and a second run shows them
// scheduled; an editor open on the same translation makes practice refuse
// to start, and the other way round; a resize and help. Skipped when tmux is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "practice/fsrs.h"
#include "practice/store.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "tools/vu_diz/sample.h"

namespace {

class PracticeTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    socket_ = "deradu-practice-" + std::to_string(getpid());
  }
  void TearDown() override {
    if (!socket_.empty()) run_shell(tmux() + " kill-server 2>/dev/null");
  }
  std::string tmux() const { return "tmux -u -L " + socket_; }
  void start(const std::string& session, const std::string& dir, const std::string& program) {
    std::string cmd = tmux() + " new-session -d -s " + session + " -x 80 -y 24 -c '" + dir +
                      "' 'env LC_ALL=C.UTF-8 TERM=screen " + program + "; echo EXIT=$?; sleep 30'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void keys(const std::string& session, const std::string& k) {
    run_shell(tmux() + " send-keys -t " + session + " " + k);
  }
  std::string screen(const std::string& session) {
    return run_shell(tmux() + " capture-pane -p -t " + session).out;
  }
  std::string wait_for(const std::string& session, const std::string& text) {
    std::string s;
    for (int i = 0; i < 400; ++i) {
      s = screen(session);
      if (s.find(text) != std::string::npos) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "never saw \"" << text << "\" on:\n" << s;
    return s;
  }
  // The editor on KJV in dir: opens Obedience (the ninth topic) and runs
  // `then` there, then leaves.
  void in_obedience(const std::string& dir, const std::function<void()>& then) {
    start("ed", dir, DERADU_BIN);
    wait_for("ed", "ENTER YOUR SELECTION");
    keys("ed", "1");
    wait_for("ed", "Salvation");
    for (int i = 0; i < 8; ++i) keys("ed", "Down");
    keys("ed", "Enter");
    wait_for("ed", "> Obedience <");
    then();
    // Escape to the grid, then out; a lone Escape waits out the terminal's
    // escape delay, so each is sent again until the editor has left.
    for (int i = 0; i < 8 && screen("ed").find("EXIT=0") == std::string::npos; ++i) {
      keys("ed", "Escape");
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    wait_for("ed", "EXIT=0");
    run_shell(tmux() + " kill-session -t ed");
  }
  void add_verse(const std::string& reference, const std::string& text) {
    keys("ed", "Enter");
    wait_for("ed", "Reference");
    run_shell(tmux() + " send-keys -t ed -l '" + reference + "'");
    keys("ed", "Enter");
    run_shell(tmux() + " send-keys -t ed -l '" + text + "'");
    for (int i = 0; i < 8; ++i) keys("ed", "Enter");  // the eight lines left
    wait_for("ed", "[Press ENTER to Accept");
    keys("ed", "Enter");
    wait_for("ed", "Record written..");
  }
  std::string socket_;
};

TEST_F(PracticeTerminal, PractiseThreeVersesAndSeeThemScheduled) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  const std::string practice = std::string(VU_DIZ_BIN) + " practice";
  start("one", dir.path(), practice);
  wait_for("one", "Today: 0 due, 0 learning, 5 new of 62 waiting.");
  keys("one", "Enter");
  wait_for("one", "1 John 5:13");
  keys("one", "4");
  wait_for("one", "John 10:28");
  keys("one", "4");
  wait_for("one", "John 5:24");
  keys("one", "3");
  wait_for("one", "Romans 8:38");
  keys("one", "Escape");
  wait_for("one", "Today: 0 due, 1 learning, 2 new of 59 waiting.");
  keys("one", "Escape");
  wait_for("one", "EXIT=0");
  // A second run sees them scheduled, and so does the schedule of the log.
  run_shell(tmux() + " kill-session -t one");
  start("two", dir.path(), practice);
  std::string s = wait_for("two", "Assurance           0     1      2    2");
  EXPECT_NE(s.find("Streak: 1 day."), std::string::npos) << s;
  // The editor cannot open the translation while practice has it.
  start("editor", dir.path(), DERADU_BIN);
  wait_for("editor", "ENTER YOUR SELECTION");
  keys("editor", "1");
  wait_for("editor", "The database is in use by another program.");
  wait_for("editor", "The KJV tables are held by vu_diz practice (process ");
  keys("editor", "Enter");
  wait_for("editor", "EXIT=1");
  // Too small a terminal, then large enough again: the screen comes back.
  run_shell(tmux() + " resize-window -t two -x 60 -y 20");
  wait_for("two", "needs a terminal of at least 80 x 24");
  run_shell(tmux() + " resize-window -t two -x 80 -y 24");
  wait_for("two", "Assurance           0     1      2    2");
  keys("two", "F1");
  wait_for("two", "Practice keys");
  keys("two", "x");
  wait_for("two", "Due in the next 30 days");
  keys("two", "Escape");
  wait_for("two", "EXIT=0");
  CommandResult exported = run_shell(std::string(VU_DIZ_BIN) + " export " + dir.path() + " --practice");
  EXPECT_NE(exported.out.find("card\tAssurance\t6\treview"), std::string::npos) << exported.out;
  EXPECT_NE(exported.out.find("card\tAssurance\t8\tlearning"), std::string::npos) << exported.out;
  EXPECT_EQ(run_shell(std::string(VU_DIZ_BIN) + " check " + dir.path()).status, 0);
}

TEST_F(PracticeTerminal, TheEditorOnTheSameTranslationMakesItRefuse) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  start("editor", dir.path(), DERADU_BIN);
  wait_for("editor", "ENTER YOUR SELECTION");
  keys("editor", "1");
  wait_for("editor", "Salvation");
  start("kjv", dir.path(), std::string(VU_DIZ_BIN) + " practice");
  wait_for("kjv", "The database is in use by another program.");
  wait_for("kjv", "The KJV tables are held by deradu (process ");
  wait_for("kjv", "EXIT=1");
  start("niv", dir.path(), std::string(VU_DIZ_BIN) + " practice --translation NIV");
  wait_for("niv", "Today: 0 due, 0 learning, 0 new of 0 waiting.");
  keys("niv", "Escape");
  wait_for("niv", "EXIT=0");
  keys("editor", "Escape");
}

// A session killed in the middle of a review's save (the log record written,
// its index not): the next practice start rebuilds the tables itself, shows
// the rebuild's report, and the next rating is saved.
TEST_F(PracticeTerminal, AKillInAReviewsSaveIsPutRightByTheNextStart) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  const std::string practice = std::string(VU_DIZ_BIN) + " practice";
  start("one", dir.path(), practice);
  wait_for("one", "Today: 0 due");
  keys("one", "Enter");
  wait_for("one", "1 John 5:13");
  keys("one", "3");
  wait_for("one", "John 10:28");
  keys("one", "Escape");
  keys("one", "Escape");
  wait_for("one", "EXIT=0");
  run_shell(tmux() + " kill-session -t one");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The save's first write, then death without a flush or a close.
    if (chdir(dir.path().c_str()) != 0) _exit(3);
    CardStore s;
    bool locked;
    std::string why;
    if (!store_open("KJV", &s, &why, &locked)) _exit(4);
    LogRecord l{"Assurance", "8", 29000000, fsrs::Rating::Good, 1, 0, fsrs::new_card(29000000)};
    l.after.reps = 1;
    l.after.state = fsrs::State::Learning;
    std::vector<std::string> f = encode_log(l);
    std::vector<const char*> p;
    for (const std::string& x : f) p.push_back(x.c_str());
    if (db_add(s.log, nullptr, p.data()) != 1) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  start("two", dir.path(), practice);
  std::string s = wait_for("two", "A session was cut off while saving");
  EXPECT_NE(s.find("the old file is kept as"), std::string::npos) << s;
  keys("two", "x");
  wait_for("two", "Today:");
  keys("two", "Enter");
  wait_for("two", "Rate:");
  keys("two", "3");
  s = wait_for("two", "done 1");
  EXPECT_EQ(s.find("could not be saved"), std::string::npos) << s;
  keys("two", "Escape");
  keys("two", "Escape");
  wait_for("two", "EXIT=0");
  EXPECT_EQ(run_shell(std::string(VU_DIZ_BIN) + " check " + dir.path()).status, 0);
}

// James 1:22, the highest-numbered verse (62), is practised, deleted in the
// editor, and John 15:10 is added: it gets number 62 and starts new, while
// James 1:22's card and reviews are kept as its history (and exported).
// Added again, James 1:22 is offered its history back.
TEST_F(PracticeTerminal, AReusedNumberStartsNewAndTheOldHistoryComesBack) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  const std::string practice = std::string(VU_DIZ_BIN) + " practice --topic Obedience --new 20";
  start("one", dir.path(), practice);
  wait_for("one", "Obedience           0     0      0    4");
  keys("one", "Enter");
  for (const char* ref : {"John 14:15", "Romans 12:1", "Romans 12:2", "James 1:22"}) {
    wait_for("one", ref);
    keys("one", "4");
  }
  wait_for("one", "Nothing more to practise");
  keys("one", "x");
  wait_for("one", "Obedience           0     0      4    0");
  keys("one", "Escape");
  wait_for("one", "EXIT=0");
  run_shell(tmux() + " kill-session -t one");
  in_obedience(dir.path(), [&] {
    for (int i = 0; i < 4; ++i) keys("ed", "Down");
    keys("ed", "DC");
    wait_for("ed", "Delete this Verse (Y/N)?");
    keys("ed", "y");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  in_obedience(dir.path(),
               [&] { add_verse("John 15:10", "If ye keep my commandments, ye shall abide in my love."); });
  start("two", dir.path(), practice);
  std::string s = wait_for("two", "Obedience           0     0      3    1");
  EXPECT_NE(s.find("1 card(s) whose verse is gone are kept as its history."), std::string::npos) << s;
  keys("two", "Enter");
  s = wait_for("two", "John 15:10");
  EXPECT_NE(s.find("Obedience  |  new"), std::string::npos) << s;
  EXPECT_EQ(s.find("Practised before"), std::string::npos) << s;
  keys("two", "Escape");
  keys("two", "Escape");
  wait_for("two", "EXIT=0");
  run_shell(tmux() + " kill-session -t two");
  // The deleted verse's history goes out with the rest.
  CommandResult exported = run_shell(std::string(VU_DIZ_BIN) + " export " + dir.path() + " --practice");
  EXPECT_NE(exported.out.find("card\tObedience\t62~1\treview"), std::string::npos) << exported.out;
  EXPECT_NE(exported.out.find("James 1:22\t"), std::string::npos) << exported.out;
  EXPECT_NE(exported.out.find("log\tObedience\t62~1\t"), std::string::npos) << exported.out;
  EXPECT_EQ(exported.out.find("card\tObedience\t62\t"), std::string::npos) << exported.out;
  // James 1:22 again, now number 63: its history is offered and taken back.
  in_obedience(dir.path(), [&] {
    add_verse("James 1:22", "But be ye doers of the word, and not hearers only, deceiving your own selves.");
  });
  start("three", dir.path(), practice);
  wait_for("three", "Obedience           0     0      3    2");
  keys("three", "Enter");
  wait_for("three", "John 15:10");
  keys("three", "3");
  s = wait_for("three", "Practised before (1 reviews");
  EXPECT_NE(s.find("James 1:22"), std::string::npos) << s;
  keys("three", "C-r");
  wait_for("three", "History taken back: 1 reviews");
  keys("three", "Escape");
  wait_for("three", "Obedience           0     1      4    0");
  keys("three", "Escape");
  wait_for("three", "EXIT=0");
  exported = run_shell(std::string(VU_DIZ_BIN) + " export " + dir.path() + " --practice");
  EXPECT_NE(exported.out.find("card\tObedience\t63\treview"), std::string::npos) << exported.out;
  EXPECT_EQ(exported.out.find("62~1"), std::string::npos) << exported.out;
  EXPECT_EQ(run_shell(std::string(VU_DIZ_BIN) + " check " + dir.path()).status, 0);
}

// The clock set back between reviews, then far ahead: no review is ever
// deleted, and the start screen names the clock each time.
TEST_F(PracticeTerminal, AClockSetBackOrFarAheadIsNamedAndDeletesNothing) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  const std::string clock = dir.path() + "/clock";
  auto set_clock = [&](const char* utc) {
    int64_t minute = 0;
    ASSERT_TRUE(fsrs::parse_time(utc, &minute)) << utc;
    FILE* f = std::fopen(clock.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%lld\n", static_cast<long long>(minute * 60));
    std::fclose(f);
  };
  const std::string practice = std::string("TZ=UTC ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=") +
                               FAKE_CLOCK_LIB + " DERADU_FAKE_CLOCK=" + clock + " " + VU_DIZ_BIN +
                               " practice";
  auto reviews = [&] {
    std::string out = run_shell(std::string(VU_DIZ_BIN) + " export " + dir.path() + " --practice").out;
    size_t n = 0;
    for (size_t at = out.find("\nlog\t"); at != std::string::npos; at = out.find("\nlog\t", at + 1)) ++n;
    return n;
  };
  auto session = [&](const char* name, const char* utc, const char* expect, int ratings) {
    set_clock(utc);
    start(name, dir.path(), practice);
    std::string s = wait_for(name, "Today:");
    if (expect != nullptr) {
      EXPECT_NE(s.find(expect), std::string::npos) << s;
    } else {
      EXPECT_EQ(s.find("The clock says"), std::string::npos) << s;
    }
    if (ratings > 0) {
      keys(name, "Enter");
      for (int i = 0; i < ratings; ++i) {
        wait_for(name, "Rate:");
        keys(name, "4");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      keys(name, "Escape");
      wait_for(name, "Today:");
    }
    keys(name, "Escape");
    wait_for(name, "EXIT=0");
    run_shell(tmux() + " kill-session -t " + name);
  };
  session("a", "2025-06-10T12:00Z", nullptr, 1);
  session("b", "2025-06-10T11:55Z",
          "The clock says 2025-06-10 11:55, before the last review (2025-06-10 12:00).", 1);
  EXPECT_EQ(reviews(), 2u);
  session("c", "2025-06-12T09:00Z", nullptr, 1);
  EXPECT_EQ(reviews(), 3u);
  session("d", "2030-01-01T09:00Z", "a year past the last review. Is it right?", 0);
  session("e", "2025-06-12T10:00Z", nullptr, 0);
  EXPECT_EQ(reviews(), 3u);
  EXPECT_EQ(run_shell(std::string(VU_DIZ_BIN) + " check " + dir.path()).status, 0);
}

// The editor and practice on different translations, either one first.
TEST_F(PracticeTerminal, TheEditorAndPracticeRunTogetherOnDifferentTranslations) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  start("kjv", dir.path(), std::string(VU_DIZ_BIN) + " practice");
  wait_for("kjv", "Today: 0 due");
  start("niv", dir.path(), DERADU_BIN);
  wait_for("niv", "ENTER YOUR SELECTION");
  keys("niv", "2");
  wait_for("niv", "< New Topic >");
  keys("niv", "Escape");
  keys("kjv", "Escape");
  wait_for("kjv", "EXIT=0");
  run_shell(tmux() + " kill-session -t kjv");
  run_shell(tmux() + " kill-session -t niv");
  start("editor", dir.path(), DERADU_BIN);
  wait_for("editor", "ENTER YOUR SELECTION");
  keys("editor", "2");
  wait_for("editor", "< New Topic >");
  start("practice", dir.path(), std::string(VU_DIZ_BIN) + " practice");
  wait_for("practice", "Today: 0 due");
  keys("practice", "Escape");
  wait_for("practice", "EXIT=0");
  keys("editor", "Escape");
}

}  // namespace
