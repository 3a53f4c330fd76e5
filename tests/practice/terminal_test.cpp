// vu_diz practice in a real terminal: tmux runs it at 80 x 24 on the sample
// database, three verses are practised, and a second run shows them
// scheduled; an editor open on the same translation makes practice refuse
// to start, and the other way round; a resize and help; three typed answers
// graded, their missed words marked after a restart and after export and
// import; undo back to the session's start. Skipped when tmux is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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
  // Types text into a session as literal keys.
  void type(const std::string& session, const std::string& text) {
    run_shell(tmux() + " send-keys -t " + session + " -l '" + text + "'");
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
  wait_for("kjv", "EXIT=1");
  start("niv", dir.path(), std::string(VU_DIZ_BIN) + " practice --translation NIV");
  wait_for("niv", "Today: 0 due, 0 learning, 0 new of 0 waiting.");
  keys("niv", "Escape");
  wait_for("niv", "EXIT=0");
  keys("editor", "Escape");
}

}  // namespace
