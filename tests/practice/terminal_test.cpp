// SPDX-License-Identifier: MIT
// vu_diz practice in a real terminal: tmux runs it at 80 x 24 on the sample
// database, three verses are practised, and a second run shows them
// scheduled; an editor open on the same translation makes practice refuse
// to start, and the other way round; a resize and help; three typed answers
// graded, their missed words marked after a restart and after export and
// import; undo back to the session's start; a verse corrected in two
// editor sessions keeps its card; a kill -9 at a write of a review's save.
// Skipped when tmux is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "dbfiles/sample.h"
#include "practice/fitted.h"
#include "practice/fsrs.h"
#include "practice/store.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

namespace {

class PracticeTerminal : public TmuxTest {
 protected:
  PracticeTerminal() : TmuxTest("deradu-practice") {}
  // Whether `text` shows within about five seconds. For what the programs
  // add only when the system can tell (the holder of a lock): its absence is
  // printed, not failed.
  bool shows_soon(const std::string& session, const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (screen(session).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("note: \"%s\" was not shown (the lock table did not name the holder)\n", text.c_str());
    return false;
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
    type("ed", reference);
    keys("ed", "Enter");
    type("ed", text);
    for (int i = 0; i < 8; ++i) keys("ed", "Enter");  // the eight lines left
    wait_for("ed", "[Press ENTER to Accept");
    keys("ed", "Enter");
    wait_for("ed", "Record written..");
  }
  // Read shows a verse's text only after Space (a new verse first to learn,
  // then Space hides it and Space shows it again): presses Space until the
  // rating keys show, then rates with `key`.
  void reveal_and_rate(const std::string& session, const std::string& key) {
    for (int i = 0; i < 40; ++i) {
      std::string s = screen(session);
      if (s.find("Rate: 1 again") != std::string::npos) break;
      if (s.find("<SPACE> hides it") != std::string::npos ||
          s.find("<SPACE> shows the text") != std::string::npos) {
        keys(session, "Space");
        // One Space at a time: a second one sent before the first is drawn
        // would hide the text again.
        for (int j = 0; j < 200 && screen(session) == s; ++j)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    wait_for(session, "Rate: 1 again");
    keys(session, key);
  }
  // Practice on the topic Obedience alone, all four verses new in a day.
  static std::string obedience_practice() {
    return std::string(VU_DIZ_BIN) + " practice --topic Obedience --new 20";
  }
  // The sample database in dir, and the four verses of Obedience
  // practised there in the session "one", which then ends.
  void practise_obedience(const std::string& dir) {
    std::string error;
    ASSERT_TRUE(make_sample_database(dir, &error)) << error;
    start("one", dir, obedience_practice());
    wait_for("one", "Obedience           0     0      0    4");
    keys("one", "Enter");
    for (const char* ref : {"John 14:15", "Romans 12:1", "Romans 12:2", "James 1:22"}) {
      wait_for("one", ref);
      reveal_and_rate("one", "4");
    }
    wait_for("one", "Nothing more to practise");
    keys("one", "x");
    wait_for("one", "Obedience           0     0      4    0");
    keys("one", "Escape");
    wait_for("one", "EXIT=0");
    run_shell(tmux() + " kill-session -t one");
  }
};

TEST_F(PracticeTerminal, PractiseThreeVersesAndSeeThemScheduled) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  const std::string practice = std::string(VU_DIZ_BIN) + " practice";
  start("one", dir.path(), practice);
  wait_for("one", "Today: 0 due, 0 learning, 5 new of 62 waiting.");
  keys("one", "Enter");
  // Each new verse is shown, hidden with Space, shown again and rated.
  wait_for("one", "1 John 5:13");
  keys("one", "Space Space 4");
  wait_for("one", "John 10:28");
  keys("one", "Space Space 4");
  wait_for("one", "John 5:24");
  keys("one", "Space Space 3");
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
  shows_soon("editor", "The KJV tables are held by vu_diz practice (process ");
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

TEST_F(PracticeTerminal, TypedAnswersAreGradedAndTheirMissedWordsMarkedNextTime) {
  TempDir dir, other;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  ASSERT_TRUE(make_sample_database(other.path(), &error)) << error;
  const std::string practice = std::string(VU_DIZ_BIN) + " practice --topic Assurance --new 3";
  start("one", dir.path(), practice);
  wait_for("one", "Today: 0 due, 0 learning, 3 new of 5 waiting.");
  keys("one", "Tab Tab Tab Tab");
  wait_for("one", "Way of practising: Type it: whole words");
  keys("one", "Enter");
  wait_for("one", "1 John 5:13");
  // Two words swapped: one mistake, both words marked.
  type("one",
       "These things have I written unto you that believe on the name of the Son of God; that ye may know "
       "that "
       "ye have life eternal, and that ye may believe on the name of the Son of God. ");
  // (Wait for the end: while typing, the count follows the words so far;
  // only Enter ends the test.)
  wait_for("one", "Every word typed: <ENTER> ends the test.");
  keys("one", "Enter");
  std::string s = wait_for("one", "<ENTER> takes the rating");
  EXPECT_NE(s.find("Mistakes: 1"), std::string::npos) << s;
  keys("one", "Enter");
  wait_for("one", "Drill: the words you missed");
  keys("one", "Escape");
  wait_for("one", "John 10:28");
  // One word too many: one mistake, the rest aligned.
  type("one",
       "And I give unto them eternal life; and they shall never ever perish, neither shall any man pluck "
       "them out "
       "of my hand. ");
  wait_for("one", "Every word typed: <ENTER> ends the test.");
  keys("one", "Enter");
  s = wait_for("one", "<ENTER> takes the rating");
  EXPECT_NE(s.find("Mistakes: 1"), std::string::npos) << s;
  keys("one", "Enter");
  wait_for("one", "John 5:24");
  // A typo: noted, no mistake.
  type("one",
       "Verily, verily, I say unto you, He that heareth my word, and beleiveth on him that sent me, hath "
       "everlasting life, and shall not come into condemnation; but is passed from death unto life. ");
  wait_for("one", "Every word typed: <ENTER> ends the test.");
  keys("one", "Enter");
  s = wait_for("one", "<ENTER> takes the rating");
  EXPECT_NE(s.find("Typos: beleiveth \u2192 believeth"), std::string::npos) << s;
  EXPECT_NE(s.find("Mistakes: 0"), std::string::npos) << s;
  keys("one", "Enter");
  wait_for("one", "done 3, left");  // the learning verses come back at once
  keys("one", "Escape");
  wait_for("one", "Today:");
  keys("one", "Escape");
  wait_for("one", "EXIT=0");
  CommandResult exported = run_shell(std::string(VU_DIZ_BIN) + " export " + dir.path() + " --practice");
  // The reviews: hard with the swapped words 24 and 25; hard, none marked
  // (an extra word is no word of the text); good.
  EXPECT_NE(exported.out.find("\thard\t6\t1\t"), std::string::npos) << exported.out;
  EXPECT_NE(exported.out.find("\t24,25\n"), std::string::npos) << exported.out;
  EXPECT_NE(exported.out.find("\tgood\t6\t0\t"), std::string::npos) << exported.out;
  // A restart: the verse comes back with last time's missed words marked.
  run_shell(tmux() + " kill-session -t one");
  start("two", dir.path(), practice);
  wait_for("two", "Today:");
  keys("two", "Enter");
  s = wait_for("two", "In yellow: 2 words missed last time.");
  EXPECT_NE(s.find("1 John 5:13"), std::string::npos) << s;
  keys("two", "F2");
  s = wait_for("two", "History of 1 John 5:13");
  EXPECT_NE(s.find("hard   1  eternal life,"), std::string::npos) << s;
  keys("two", "x");
  keys("two", "Escape");
  wait_for("two", "Today:");
  keys("two", "Escape");
  wait_for("two", "EXIT=0");
  // Exported and imported into another database, the map goes with it.
  const std::string file = other.path() + "/practice.txt";
  ASSERT_EQ(
      run_shell(std::string(VU_DIZ_BIN) + " export " + dir.path() + " --practice --output " + file).status,
      0);
  CommandResult imported =
      run_shell(std::string(VU_DIZ_BIN) + " import --practice " + file + " " + other.path());
  EXPECT_EQ(imported.status, 0) << imported.out;
  start("three", other.path(), practice);
  wait_for("three", "Today:");
  keys("three", "Enter");
  s = wait_for("three", "In yellow: 2 words missed last time.");
  EXPECT_NE(s.find("1 John 5:13"), std::string::npos) << s;
  keys("three", "Escape");
  wait_for("three", "Today:");
  keys("three", "Escape");
  wait_for("three", "EXIT=0");
  EXPECT_EQ(run_shell(std::string(VU_DIZ_BIN) + " check " + other.path()).status, 0);
}

TEST_F(PracticeTerminal, UndoGoesBackToTheStartOfTheSession) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  start("one", dir.path(), std::string(VU_DIZ_BIN) + " practice --new 3");
  wait_for("one", "Today: 0 due, 0 learning, 3 new of 62 waiting.");
  keys("one", "Enter");
  // Three new verses read: shown, hidden, shown again, rated.
  for (const char* next : {"John 10:28", "John 5:24", "Nothing more to practise now."}) {
    wait_for("one", "A new verse: read it");
    keys("one", "Space");
    wait_for("one", "Say the verse, then <SPACE> shows the text.");
    keys("one", "Space");
    wait_for("one", "4 Easy");
    keys("one", "4");
    wait_for("one", next);
  }
  // U on the last screen, then on each card, back to the first.
  keys("one", "u");
  wait_for("one", "done 2, left 0");
  keys("one", "u");
  wait_for("one", "done 1, left 1");
  keys("one", "u");
  std::string s = wait_for("one", "done 0, left 2");
  EXPECT_NE(s.find("1 John 5:13"), std::string::npos) << s;
  keys("one", "Escape");
  wait_for("one", "Today: 0 due, 0 learning, 3 new of 62 waiting.");
  keys("one", "Escape");
  wait_for("one", "EXIT=0");
  CommandResult exported = run_shell(std::string(VU_DIZ_BIN) + " export " + dir.path() + " --practice");
  EXPECT_EQ(exported.out.find("\nlog\t"), std::string::npos) << exported.out;
  EXPECT_EQ(exported.out.find("\ncard\t"), std::string::npos) << exported.out;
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
  shows_soon("kjv", "The KJV tables are held by deradu (process ");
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
  reveal_and_rate("one", "3");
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
  reveal_and_rate("two", "3");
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
  ASSERT_NO_FATAL_FAILURE(practise_obedience(dir.path()));
  in_obedience(dir.path(), [&] {
    for (int i = 0; i < 4; ++i) keys("ed", "Down");
    keys("ed", "DC");
    wait_for("ed", "Delete this Verse (Y/N)?");
    keys("ed", "y");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  in_obedience(dir.path(),
               [&] { add_verse("John 15:10", "If ye keep my commandments, ye shall abide in my love."); });
  start("two", dir.path(), obedience_practice());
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
  start("three", dir.path(), obedience_practice());
  wait_for("three", "Obedience           0     0      3    2");
  keys("three", "Enter");
  wait_for("three", "John 15:10");
  reveal_and_rate("three", "3");
  s = wait_for("three", "Practised before (1 review,");
  EXPECT_NE(s.find("James 1:22"), std::string::npos) << s;
  keys("three", "C-r");
  wait_for("three", "History taken back: 1 review,");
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
    const std::string shown = s;
    if (expect != nullptr) {
      EXPECT_NE(s.find(expect), std::string::npos) << s;
    } else {
      EXPECT_EQ(s.find("The clock says"), std::string::npos) << s;
    }
    if (ratings > 0) {
      keys(name, "Enter");
      for (int i = 0; i < ratings; ++i) {
        reveal_and_rate(name, "4");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      keys(name, "Escape");
      wait_for(name, "Today:");
    }
    keys(name, "Escape");
    wait_for(name, "EXIT=0");
    run_shell(tmux() + " kill-session -t " + name);
    return shown;
  };
  session("a", "2025-06-10T12:00Z", nullptr, 1);
  session("b", "2025-06-10T11:55Z",
          "The clock says 2025-06-10 11:55, before the last review (2025-06-10 12:00).", 1);
  EXPECT_EQ(reviews(), 2u);
  session("c", "2025-06-12T09:00Z", nullptr, 1);
  EXPECT_EQ(reviews(), 3u);
  std::string c_day = session("e", "2025-06-12T10:00Z", nullptr, 0);
  EXPECT_EQ(reviews(), 3u);
  // A review given while the clock ran ahead (2030), then the clock put
  // back: the review is kept, the start screen names the clock as behind
  // it, and the new verse it started takes none of today's new verses (as
  // many offered as before).
  session("d", "2030-01-01T09:00Z", "a year past the last review. Is it right?", 4);  // 3 due, 1 new
  EXPECT_EQ(reviews(), 7u);
  std::string back =
      session("f", "2025-06-12T10:00Z",
              "The clock says 2025-06-12 10:00, before the last review (2030-01-01 09:00).", 0);
  const size_t at = c_day.find(" new of "), now_at = back.find(" new of ");
  ASSERT_NE(at, std::string::npos) << c_day;
  ASSERT_NE(now_at, std::string::npos) << back;
  EXPECT_EQ(back.substr(now_at - 2, 10), c_day.substr(at - 2, 10)) << c_day << back;
  EXPECT_EQ(reviews(), 7u);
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

// A verse practised, then corrected twice in the editor in two sessions
// with no practice between (its reference in one, its text in the other):
// each correction changed one field, so the verse keeps its schedule and
// its card; it is neither new nor a history.
TEST_F(PracticeTerminal, TwoCorrectionsInSeparateEditorSessionsKeepTheSchedule) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(practise_obedience(dir.path()));
  // Opens John 14:15, runs `edit` in its form, saves.
  auto correct = [&](const std::function<void()>& edit) {
    in_obedience(dir.path(), [&] {
      keys("ed", "Down");
      keys("ed", "Enter");
      wait_for("ed", "Reference");
      edit();
      wait_for("ed", "[Press ENTER to Accept");
      keys("ed", "Enter");
      std::string s = wait_for("ed", "Record written..");
      EXPECT_EQ(s.find("could not be told"), std::string::npos) << s;
      keys("ed", "Enter");
    });
  };
  correct([&] {
    keys("ed", "End");
    keys("ed", "BSpace");
    type("ed", "6");                                   // John 14:16
    for (int i = 0; i < 10; ++i) keys("ed", "Enter");  // past the nine lines
  });
  correct([&] {
    keys("ed", "Enter");
    keys("ed", "End");
    keys("ed", "BSpace");
    keys("ed", "BSpace");
    type("ed", ".");  // "commandment."
    for (int i = 0; i < 9; ++i) keys("ed", "Enter");
  });
  CommandResult verses = run_shell(std::string(VU_DIZ_BIN) + " export " + dir.path());
  ASSERT_NE(verses.out.find("John 14:16\tIf ye love me, keep my commandment.\n"), std::string::npos)
      << verses.out;
  start("two", dir.path(), obedience_practice());
  std::string s = wait_for("two", "Today:");
  EXPECT_NE(s.find("Obedience           0     0      4    0"), std::string::npos) << s;
  EXPECT_EQ(s.find("kept as its history"), std::string::npos) << s;
  keys("two", "Escape");
  wait_for("two", "EXIT=0");
  CommandResult exported = run_shell(std::string(VU_DIZ_BIN) + " export " + dir.path() + " --practice");
  EXPECT_NE(exported.out.find("card\tObedience\t59\treview"), std::string::npos) << exported.out;
  EXPECT_EQ(exported.out.find("59~1"), std::string::npos) << exported.out;
  EXPECT_EQ(run_shell(std::string(VU_DIZ_BIN) + " check " + dir.path()).status, 0);
}

// A real kill -9 in a review's save (strace stops practice at the Nth call
// of any one of the calls named, each counted on its own: on a new sample
// the start makes 4 pwrite64, 4 fdatasync and 6 fsync, the log's header and
// first commits; the first rating's save is 9 pwrite64 of its frames, then
// one fdatasync, so the 7th and 13th pwrite64 are its third and last): the
// write-ahead log brings the tables back to their last commit, so check
// finds them clean and the next start goes on with no rebuild; the next
// rating is saved, and no review is held twice.
TEST_F(PracticeTerminal, AKillNineAtAWriteOfAReviewsSaveIsPutRightByTheNextStart) {
  if (run_shell("strace -V").status != 0) GTEST_SKIP() << "strace is not installed";
  const std::string calls = "pwrite64,fdatasync,fsync,rename,link,ftruncate";
  for (int at : {7, 13}) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    // (The leak checker of a sanitized build cannot run under strace.)
    start("one", dir.path(),
          "env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=" + calls + " -e inject=" +
              calls + ":signal=SIGKILL:when=" + std::to_string(at) + " " + VU_DIZ_BIN + " practice");
    wait_for("one", "Today: 0 due");
    keys("one", "Enter");
    reveal_and_rate("one", "3");
    const std::string killed = wait_for("one", "EXIT=");
    // The shell's "Killed" line starts a row, so the narrow screen never
    // wraps it (the EXIT= line may be).
    EXPECT_NE(killed.find(" Killed "), std::string::npos) << "write " << at << ": not killed in the save\n"
                                                          << killed;
    run_shell(tmux() + " kill-session -t one");
    CommandResult left = run_shell(std::string(VU_DIZ_BIN) + " check " + dir.path());
    EXPECT_EQ(left.status, 0) << "write " << at << ": the tables are not as of their last commit\n"
                              << left.out;
    const std::string practice = std::string(VU_DIZ_BIN) + " practice";
    start("two", dir.path(), practice);
    std::string s = wait_for("two", "Today:");
    EXPECT_EQ(s.find("A session was cut off while saving"), std::string::npos) << "write " << at << ":\n"
                                                                               << s;
    keys("two", "Enter");
    reveal_and_rate("two", "3");
    s = wait_for("two", "done 1");
    EXPECT_EQ(s.find("could not be saved"), std::string::npos) << "write " << at << ":\n" << s;
    keys("two", "Escape");
    keys("two", "Escape");
    wait_for("two", "EXIT=0");
    run_shell(tmux() + " kill-session -t two");
    CommandResult check = run_shell(std::string(VU_DIZ_BIN) + " check " + dir.path());
    EXPECT_EQ(check.status, 0) << "write " << at << ":\n" << check.out;
    std::string out = run_shell(std::string(VU_DIZ_BIN) + " export " + dir.path() + " --practice").out;
    std::multiset<std::string> logs;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("log\t", 0) == 0) logs.insert(line);
    EXPECT_GE(logs.size(), 1u) << out;  // the rating after the kill, and the killed one if it was committed
    EXPECT_LE(logs.size(), 2u) << out;
    for (const std::string& l : logs) EXPECT_EQ(logs.count(l), 1u) << l;
  }
}

}  // namespace

// Weights fitted by vu_diz optimize, as it keeps them: practice names them on
// its start screen with their least-work retention and schedules by them, as
// schedule --translation does (a least-work retention at the end of the
// range tried shown as such); too few reviews for a new fit is said with the
// number needed; --reset brings the defaults back.
TEST_F(PracticeTerminal, PractiseWithFittedWeightsNamedOnTheStartScreen) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  FittedWeights f;
  f.fitted = true;
  f.w[0] = 0.05;  // Again on a new verse: back the same day
  f.w[2] = 9.0;   // Good on a new verse: nine days
  f.time = 29000000;
  f.reviews = 1;
  f.loss_default = 0.33;
  f.loss_fitted = 0.31;
  f.least_work = 0.70;  // the least retention tried: the optimum may lie below
  {
    std::filesystem::path back = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ASSERT_TRUE(fitted_save("KJV", f, &error)) << error;
    std::filesystem::current_path(back);
  }
  const std::string vu = VU_DIZ_BIN;
  CommandResult fitted =
      run_shell(vu + " schedule " + dir.path() + " --translation KJV --start 2025-01-01T00:00Z good");
  CommandResult defaults = run_shell(vu + " schedule --start 2025-01-01T00:00Z good");
  EXPECT_NE(fitted.out.find("\t9.0000\t"), std::string::npos) << fitted.out;
  EXPECT_NE(fitted.out, defaults.out);
  start("one", dir.path(), vu + " practice --topic Assurance --new 1");
  std::string s = wait_for("one", "Weights: fitted to 1 review");
  EXPECT_NE(s.find("Retention 0.90; least work <=0.70"), std::string::npos) << s;
  keys("one", "Enter");
  wait_for("one", "1 John 5:13");
  keys("one", "Space Space");
  // The rating keys give the fitted schedule: Good on a new verse learns it first.
  wait_for("one", "Rate: 1 again");
  keys("one", "3");
  wait_for("one", "done 1, left 0");
  keys("one", "Escape");
  wait_for("one", "Today: 0 due, 1 learning");
  keys("one", "Escape");
  wait_for("one", "EXIT=0");
  run_shell(tmux() + " kill-session -t one");
  CommandResult few = run_shell(vu + " optimize " + dir.path());
  EXPECT_EQ(few.status, 1);
  EXPECT_NE(few.out.find("holds 1 review, 0 of them a day or more after the verse's review before"),
            std::string::npos)
      << few.out;
  EXPECT_NE(few.out.find("fitting needs at least 400 of those (400 more)"), std::string::npos) << few.out;
  // export --practice and import --practice carry the fitted weights.
  TempDir other;
  ASSERT_TRUE(make_sample_database(other.path(), &error)) << error;
  CommandResult moved =
      run_shell(vu + " export " + dir.path() + " --practice --output " + other.path() + "/p.tsv && " + vu +
                " import " + other.path() + "/p.tsv " + other.path() + " --practice");
  EXPECT_EQ(moved.status, 0) << moved.out;
  EXPECT_NE(moved.out.find("The fitted weights (fitted 2025-02-19 to 1 review) are used for KJV practice."),
            std::string::npos)
      << moved.out;
  EXPECT_EQ(
      run_shell(vu + " schedule " + other.path() + " --translation KJV --start 2025-01-01T00:00Z good").out,
      fitted.out);
  EXPECT_EQ(run_shell(vu + " optimize " + dir.path() + " --reset").status, 0);
  start("two", dir.path(), vu + " practice --topic Assurance --retention 0.85");
  s = wait_for("two", "Weights: defaults");
  EXPECT_NE(s.find("Retention 0.85; least work"), std::string::npos) << s;
  keys("two", "Escape");
  wait_for("two", "EXIT=0");
  EXPECT_EQ(run_shell(vu + " check " + dir.path()).status, 0);
}
