// SPDX-License-Identifier: MIT
// The real deradu binary in a real terminal: tmux runs it at 80 x 24,
// send-keys types, capture-pane reads the screen, and the tables are read
// back with the record manager afterwards. Skipped when tmux is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "dbfiles/sample.h"
#include "dbfiles/schema.h"
#include "recmgr/recmgr.h"
#include "support/temp_dir.h"
#include "support/tmux.h"
#include "verse/verse_text.h"

namespace {

class Terminal : public TmuxTest {
 protected:
  Terminal() : TmuxTest("deradu-e2e") {}
  // The editor in dir, in the session "main", which the calls below use.
  void start(const std::string& dir, int cols = 80, int rows = 24) {
    TmuxTest::start("main", dir, DERADU_BIN, "LC_ALL=" + locale_ + " TERM=" + term_, cols, rows);
  }
  void keys(const std::string& k) { TmuxTest::keys("main", k); }
  void type(const std::string& text) { TmuxTest::type("main", text); }
  std::string screen() { return TmuxTest::screen("main"); }
  std::string wait_for(const std::string& text) { return TmuxTest::wait_for("main", text); }
  // From the grid: the topic Assurance, and in it Romans 8:39's form with
  // the cursor at the end of its first text line.
  void open_romans_8_39() {
    keys("Down Enter");
    wait_for("> Assurance <");
    keys("Down Enter");
    wait_for("Reference Romans 8:39");
    keys("Enter End");
  }
  // From the grid: the topic Assurance, and in it the form of a new verse.
  void new_verse_in_assurance() {
    keys("Down Enter");
    wait_for("> Assurance <");
    keys("Enter");  // the new-verse row
    wait_for("Enter a reference and its verses.");
  }
  // Accepts the verse form open after its last line and sees it written.
  void save() {
    wait_for("[Press ENTER to Accept, any other key to Edit]");
    keys("Enter");
    wait_for("Record written..");
  }
  // From a topic's verse list, or a form with nothing to save: back to the
  // grid and out, a pause after each Escape so that none is taken for the
  // start of a key's sequence.
  void leave() {
    keys("Escape");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    keys("Escape");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    keys("Escape");
    wait_for("EXIT=0");
  }
  void save_and_leave() {
    save();
    leave();
  }
  // Waits until the grid lists a topic just added: the name alone shows
  // already while it is typed into the prompt.
  std::string wait_for_listed(const std::string& topic) {
    std::string s;
    for (int i = 0; i < 400; ++i) {
      s = screen();
      if (s.find(topic) != std::string::npos && s.find("Topic: ") == std::string::npos) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the grid never listed \"" << topic << "\":\n" << s;
    return s;
  }
  // Makes the sample database in dir, starts the editor there and chooses
  // the King James Version.
  void start_at_grid(const TempDir& dir) {
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    start(dir.path());
    wait_for("ENTER YOUR SELECTION:");
    keys("1");
    wait_for("Salvation");
  }
  std::string locale_ = "C.UTF-8";
  std::string term_ = "screen";
};

std::string verse_text(const std::string& dir, const char* topic, const char* number) {
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  DbTable* v = db_open("qv_kjv");
  DbIndex* i = db_index(v, "qv_kjv");
  const char* key[] = {topic, number, ""};
  std::string out = "<none>";
  char buf[512];
  char* f[6];
  if (db_find(v, i, key) == DB_EXACT && db_read(v, i, f, buf, sizeof buf) == 1) out = f[3];
  db_closeall();
  std::filesystem::current_path(old);
  return out;
}

}  // namespace

TEST_F(Terminal, EditAVerseAndSeeItAgainAfterARestart) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(start_at_grid(dir));
  open_romans_8_39();
  type("!");
  for (int i = 0; i < 9; ++i) keys("Enter");
  save_and_leave();
  EXPECT_EQ(verse_text(dir.path(), "Assurance", "10").substr(0, 40),
            "Nor height, nor depth, nor any other! cr");
  restart_server();
  start(dir.path());
  wait_for("ENTER YOUR SELECTION:");
  keys("1");
  wait_for("Salvation");
  keys("Down Enter Down Enter");
  std::string s = wait_for("Reference Romans 8:39");
  EXPECT_NE(s.find("nor any other!"), std::string::npos) << s;
}

TEST_F(Terminal, AddAndDeleteATopic) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(start_at_grid(dir));
  keys("Enter");
  wait_for("Topic:");
  type("Joy");
  keys("Enter");
  wait_for_listed("Joy");
  // Joy is entry 7 in index order; Del there and answer y.
  for (int i = 0; i < 7; ++i) keys("Down");
  keys("DC");
  wait_for("Delete this Topic (Y/N)?");
  keys("y");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string s = wait_for("Salvation");
  EXPECT_EQ(s.find("Joy"), std::string::npos) << s;
  keys("Escape");
  wait_for("EXIT=0");
}

TEST_F(Terminal, MissingFilesAndTheNivNotice) {
  TempDir empty;
  start(empty.path());
  wait_for("ENTER YOUR SELECTION:");
  keys("1");
  wait_for("Database Files missing...please check directory.");
  wait_for("You must run DERADU from HOME directory.");
  keys("Space");
  // The message stays in the shell after the screen is restored.
  std::string after = wait_for("EXIT=1");
  EXPECT_NE(after.find("Database Files missing...please check directory."), std::string::npos) << after;
  restart_server();
  start(empty.path());
  wait_for("ENTER YOUR SELECTION:");
  keys("Escape");
  std::string s = wait_for("EXIT=0");
  EXPECT_NE(s.find("NEW INTERNATIONAL VERSION"), std::string::npos) << s;
  EXPECT_NE(s.find("\u2554"), std::string::npos) << s;
}

TEST_F(Terminal, TerminationSignalLeavesThroughTheExitRoutine) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(start_at_grid(dir));
  keys("Enter");
  wait_for("Topic:");
  type("Zeal");
  keys("Enter");
  wait_for_listed("Zeal");
  // The pane's shell runs the editor as its only child.
  std::string pane = run_output(tmux() + " list-panes -t main -F '#{pane_pid}'");
  ASSERT_FALSE(pane.empty());
  std::string children = read_file_bytes("/proc/" + pane.substr(0, pane.find('\n')) + "/task/" +
                                         pane.substr(0, pane.find('\n')) + "/children");
  ASSERT_FALSE(children.empty());
  ASSERT_EQ(kill(std::stoi(children), SIGTERM), 0);
  wait_for("EXIT=0");
  // The new topic's key reached the index file: the tables were closed.
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  DbTable* t = db_open("qv_topic");
  DbIndex* i = db_index(t, "qv_topic");
  const char* key[] = {"Zeal"};
  EXPECT_EQ(db_find(t, i, key), DB_EXACT);
  db_closeall();
  std::filesystem::current_path(old);
}

TEST_F(Terminal, SmallAndResizedTerminals) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  start(dir.path(), 60, 20);
  std::string small = wait_for("EXIT=1");
  EXPECT_NE(small.find("DERADU needs a terminal of at least 80 x 24"), std::string::npos) << small;
  restart_server();
  start(dir.path());
  wait_for("ENTER YOUR SELECTION:");
  keys("1");
  wait_for("Salvation");
  run_output(tmux() + " resize-window -t main -x 60 -y 20");
  wait_for("needs a terminal of at least 80 x 24");
  run_output(tmux() + " resize-window -t main -x 80 -y 24");
  std::string s;
  for (int i = 0; i < 40 && s.find("Salvation") == std::string::npos; ++i) {
    keys("Down");  // a key repaints once the terminal is large enough again
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s = screen();
  }
  s = wait_for("Salvation");
  EXPECT_NE(s.find("Quivelle Verse Editor   vsn 1.00"), std::string::npos) << s;
  keys("Escape");
  wait_for("EXIT=0");
}

TEST_F(Terminal, OneWriterAtATime) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(start_at_grid(dir));  // the first editor holds the KJV tables
  std::string vu = std::string(DERADU_BIN).substr(0, std::string(DERADU_BIN).rfind('/')) + "/vu_diz";
  std::string out = run_output(vu + " check " + dir.path() + " 2>&1; echo status=$?");
  EXPECT_NE(out.find("in use by another program"), std::string::npos) << out;
  EXPECT_NE(out.find("status=2"), std::string::npos) << out;
  TmuxTest::start("second", dir.path(), DERADU_BIN);
  TmuxTest::wait_for("second", "ENTER YOUR SELECTION:");
  TmuxTest::keys("second", "1");
  std::string s = TmuxTest::wait_for("second", "The database is in use by another program.");
  EXPECT_NE(s.find("The database is in use by another program."), std::string::npos) << s;
  TmuxTest::keys("second", "Space");
  keys("Escape");
  wait_for("EXIT=0");
}

TEST_F(Terminal, DatabaseBytesNeverReachTheTerminalAsControlSequences) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  {
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    DbTable* t = db_open("qv_topic");
    DbTable* v = db_open("qv_kjv");
    const char* topic[] = {"\x1b]2;pwned\x07X", "99", ""};
    ASSERT_EQ(db_add(t, nullptr, topic), 1);
    const char* verse[] = {"500", "\x1b]2;pwned\x07X", "\x1b[2J\x1b[31mRef",
                           ("\x1b[H\x1b[2Jwiped \x9b"
                            "2J")};
    ASSERT_EQ(db_add(v, nullptr, verse), 1);
    db_closeall();
    std::filesystem::current_path(old);
  }
  start(dir.path());
  wait_for("ENTER YOUR SELECTION:");
  keys("1");
  std::string s = wait_for("Salvation");
  EXPECT_NE(s.find("?]2;pwned?X"), std::string::npos) << s;  // shown, not obeyed
  keys("Down Enter");            // the bad topic sorts first: its escape byte is below the letters
  s = wait_for("?[2J?[31mRef");  // its verse's reference, shown safely
  keys("Down Enter");
  s = wait_for("Reference ?[2J?[31mRef");  // and in the form
  keys("Escape");
  std::string title = run_output(tmux() + " display-message -p -t main '#{pane_title}'");
  EXPECT_EQ(title.find("pwned"), std::string::npos) << title;
  keys("Escape");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  keys("Escape");
  wait_for("EXIT=0");
}

namespace {

std::string vu_diz_bin() {
  return std::string(DERADU_BIN).substr(0, std::string(DERADU_BIN).rfind('/')) + "/vu_diz";
}

// The editor's process: the only child of the pane's shell.
pid_t editor_pid(const std::string& tmux) {
  std::string pane = run_output(tmux + " list-panes -t main -F '#{pane_pid}'");
  pane = pane.substr(0, pane.find('\n'));
  std::string children = read_file_bytes("/proc/" + pane + "/task/" + pane + "/children");
  return children.empty() ? -1 : std::stoi(children);
}

}  // namespace

// A long UTF-8 verse, part typed and part pasted, saved, and read back
// after a restart on the screen and through vu_diz export.
TEST_F(Terminal, Utf8TypedAndPastedIsKeptWhole) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(start_at_grid(dir));
  new_verse_in_assurance();
  type("Psaume 119:105 \u00e9");
  keys("Enter");
  const std::string typed =
      "\u201cThy word is a lamp unto my feet\u201d \u2014 na\u00efve r\u00e9sum\u00e9 \u795e";
  const std::string pasted =
      " and a light unto my path. I have sworn, and I will perform it, that I will keep thy righteous "
      "judgments \u2014 \u2018caf\u00e9\u2019 \u611b.";
  type(typed);
  run_output(tmux() + " set-buffer -b verse -- '" + pasted + "'");
  run_output(tmux() + " paste-buffer -p -b verse -t main");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 10; ++i) keys("Up");
  for (int i = 0; i < 10; ++i) keys("Enter");
  save_and_leave();
  const std::string verse = typed + pasted;
  EXPECT_EQ(verse_text(dir.path(), "Assurance", "63"), verse);
  // After a restart the form shows the same lines.
  restart_server();
  start(dir.path());
  wait_for("ENTER YOUR SELECTION:");
  keys("1");
  wait_for("Salvation");
  keys("Down Enter");
  wait_for("> Assurance <");
  std::string list = screen();
  // The new verse's row: count the rows above it in the list window.
  int row = 0;
  {
    std::istringstream in(list);
    std::string line;
    int r = 0, first = -1;
    while (std::getline(in, line)) {
      if (first < 0 && line.find("< Enter a NEW Verse >") != std::string::npos) first = r;
      if (line.find("Psaume 119:105") != std::string::npos) row = r - first;
      ++r;
    }
  }
  ASSERT_GT(row, 0) << list;
  for (int i = 0; i < row; ++i) keys("Down");
  keys("Enter");
  std::string s = wait_for("Reference Psaume 119:105 \u00e9");
  for (const std::string& l : verse_split(verse))
    EXPECT_NE(s.find(l.substr(0, l.find_last_not_of(' ') + 1)), std::string::npos) << l << "\n" << s;
  leave();
  std::string exported = run_output(vu_diz_bin() + " export " + dir.path() + " 2>&1");
  EXPECT_NE(exported.find("Assurance\t63\tPsaume 119:105 \u00e9\t" + verse + "\n"), std::string::npos)
      << exported;
  // And such a line goes back in, a topic with an accent included.
  TempDir other;
  ASSERT_EQ(std::system((vu_diz_bin() + " create " + other.path() + " >/dev/null 2>&1").c_str()), 0);
  write_file_bytes(other.file("in.tsv"), "Caf\u00e9\t\tPsaume 119:105 \u00e9\t" + verse + "\n");
  std::string imported = run_output(vu_diz_bin() + " import " + other.file("in.tsv") + " " + other.path() +
                                    " 2>&1; echo status=$?");
  EXPECT_NE(imported.find("status=0"), std::string::npos) << imported;
  EXPECT_EQ(verse_text(other.path(), "Caf\u00e9", "1"), verse);
}

// Below 80 x 24 the message fits the width and Esc leaves through the
// exit routine.
TEST_F(Terminal, EscLeavesFromATerminalTooSmall) {
  for (int cols : {60, 20}) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(start_at_grid(dir));
    run_output(tmux() + " resize-window -t main -x " + std::to_string(cols) + " -y 20");
    std::string s = wait_for("Esc to");
    std::istringstream in(s);
    std::string line, all;
    while (std::getline(in, line)) {
      EXPECT_LE(line.size(), static_cast<size_t>(cols)) << line;
      all += line.substr(0, line.find_last_not_of(' ') + 1) + " ";
    }
    EXPECT_NE(all.find("Make it larger, or press Esc to leave."), std::string::npos) << s;
    EXPECT_NE(all.find("needs a terminal of at least 80 x 24;"), std::string::npos) << s;
    keys("Escape");
    wait_for("EXIT=0");
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_NE(db_open("qv_kjv"), nullptr) << "the tables were left locked";
    db_closeall();
    std::filesystem::current_path(old);
    restart_server();
  }
}

// A crash restores the terminal before the program ends.
TEST_F(Terminal, ACrashRestoresTheTerminal) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(start_at_grid(dir));
  pid_t pid = editor_pid(tmux());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGSEGV), 0);
  std::string s = wait_for("EXIT=");
  EXPECT_EQ(s.find("Quivelle Verse Editor"), std::string::npos) << s;  // the full screen was left
  std::string modes =
      run_output(tmux() + " display-message -p -t main '#{alternate_on} #{keypad_cursor_flag}'");
  EXPECT_EQ(modes.substr(0, 1), "0") << modes;
}

// A paste on the grid or in a Y/N question is ignored, never run as keys;
// outside a UTF-8 locale every character beyond ASCII shows as one '?'.
TEST_F(Terminal, PastesOnTheGridAndOtherLocales) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(start_at_grid(dir));
  keys("Down Down");  // Comfort
  run_output(tmux() + " set-buffer -b p -- 'So yes, this verse'");
  run_output(tmux() + " paste-buffer -p -b p -t main");
  wait_for("Pasted text is ignored here");
  keys("DC");
  wait_for("Delete this Topic (Y/N)?");
  run_output(tmux() + " paste-buffer -p -b p -t main");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  keys("n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  keys("Down Down Enter");  // the grid starts again at its top; Comfort's verses are all there
  std::string s = wait_for("> Comfort <");
  EXPECT_NE(s.find("Psalms 23:1"), std::string::npos) << s;
  EXPECT_NE(s.find("John 14:1"), std::string::npos) << s;
  keys("Escape");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  keys("Escape");
  wait_for("EXIT=0");
  // A topic with accents and a wide character.
  restart_server();
  {
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    DbTable* t = db_open("qv_topic");
    const char* f[] = {"Caf\u00e9 \u795e!", "98", ""};
    ASSERT_EQ(db_add(t, nullptr, f), 1);
    db_closeall();
    std::filesystem::current_path(old);
  }
  locale_ = "C";
  start(dir.path());
  wait_for("ENTER YOUR SELECTION:");
  keys("1");
  s = wait_for("Salvation");
  EXPECT_NE(s.find("Caf? ? !"), std::string::npos) << s;  // the wide one keeps its two columns
  keys("Escape");
  wait_for("EXIT=0");
  restart_server();
  locale_ = "C.UTF-8";
  start(dir.path());
  wait_for("ENTER YOUR SELECTION:");
  keys("1");
  s = wait_for("Salvation");
  EXPECT_NE(s.find("Caf\u00e9 \u795e!"), std::string::npos) << s;
  keys("Escape");
  wait_for("EXIT=0");
}

// Whatever signal ends the editor, a change it showed is in the tables
// afterwards, and (but for SIGKILL) the terminal is left as it was found:
// main screen, line mode, no bracketed paste. SIGINT, which the raw
// keyboard never sends, is a request to end like SIGTERM.
TEST_F(Terminal, EverySignalThatEndsTheEditorKeepsItsChangesAndTheTerminal) {
  struct Case {
    int sig;
    const char* exit;
  };
  for (const Case& c : {Case{SIGINT, "EXIT=0"}, Case{SIGQUIT, "EXIT=131"}, Case{SIGUSR1, "EXIT=138"},
                        Case{SIGKILL, "EXIT=137"}}) {
    SCOPED_TRACE(c.sig);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(start_at_grid(dir));
    keys("Enter");
    wait_for("Topic:");
    type("Zeal");
    keys("Enter");
    wait_for_listed("Zeal");
    pid_t pid = editor_pid(tmux());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, c.sig), 0);
    wait_for(c.exit);
    if (c.sig != SIGKILL) {
      std::string modes = run_output(tmux() + " display-message -p -t main '#{alternate_on} #{pane_tty}'");
      EXPECT_EQ(modes.substr(0, 1), "0") << modes;
      std::string tty = modes.substr(2, modes.find('\n') - 2);
      std::string stty = run_output("stty -F " + tty + " -a");
      EXPECT_NE(stty.find(" icanon"), std::string::npos) << stty;
      run_output(tmux() + " set-buffer -b p PASTED");
      run_output(tmux() + " paste-buffer -p -b p -t main");
      std::string s = wait_for("PASTED");
      EXPECT_EQ(s.find("[200~"), std::string::npos) << s;
    }
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    declare_table_groups();  // as the next program: a log a kill left is recovered first
    DbTable* t = db_open("qv_topic");
    DbIndex* i = db_index(t, "qv_topic");
    const char* key[] = {"Zeal"};
    EXPECT_EQ(db_find(t, i, key), DB_EXACT);
    db_closeall();
    std::filesystem::current_path(old);
    restart_server();
  }
}

// Outside a UTF-8 locale a paste keeps all it can (ASCII) and says that
// the rest was left out; a byte beyond ASCII does not end it early. In a
// UTF-8 locale combining marks, which the form cannot hold, are announced
// the same way.
TEST_F(Terminal, APasteKeepsWhatTheFieldCanHoldInAnyLocale) {
  struct Case {
    const char* locale;
    const char* pasted;
    const char* saved;
  };
  for (const Case& c : {Case{"C", "caf\u00e9 \u201cx\u201d end", "caf x end"},
                        // A decomposed accent comes in composed; a mark that composes
                        // with nothing and a direction control are left out.
                        Case{"C.UTF-8", "cafe\u0301 q\u0303 \u2067end", "caf\u00e9 q end"}}) {
    SCOPED_TRACE(c.locale);
    TempDir dir;
    locale_ = c.locale;
    ASSERT_NO_FATAL_FAILURE(start_at_grid(dir));
    new_verse_in_assurance();
    type("P 1:1");
    keys("Enter");
    run_output(tmux() + " set-buffer -b p -- '" + c.pasted + "'");
    run_output(tmux() + " paste-buffer -p -b p -t main");
    wait_for("were left out of the paste");
    for (int i = 0; i < 9; ++i) keys("Enter");
    save_and_leave();
    EXPECT_EQ(verse_text(dir.path(), "Assurance", "63"), c.saved);
    restart_server();
  }
}

// Alt-keys arrive as Esc and a key within the escape delay, and a function
// key the terminal description does not know as Esc and the rest of its
// sequence: neither is the Esc that leaves the form, so what was typed
// before them is saved.
TEST_F(Terminal, AltKeysAndUnknownSequencesInTheFormKeepTheEdit) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(start_at_grid(dir));
  open_romans_8_39();
  type("!");
  keys("M-b");
  keys("M-x");
  keys("M-Up");
  keys("M-[");
  run_output(tmux() + " send-keys -t main -H 1b 5b 39 39 3b 39 39 7e");  // Esc [ 99;99 ~
  run_output(tmux() + " send-keys -t main -H 1b 4f 5a");                 // Esc O Z
  type("?");
  std::string s = wait_for("nor any other!?");
  EXPECT_NE(s.find("Reference Romans 8:39"), std::string::npos) << s;
  for (int i = 0; i < 9; ++i) keys("Enter");
  save();
  // Escs in a row, sent at once, are each an Esc: the list, the grid and
  // the menu are left.
  keys("Escape Escape Escape");
  wait_for("EXIT=0");
  EXPECT_EQ(verse_text(dir.path(), "Assurance", "10").substr(0, 41),
            "Nor height, nor depth, nor any other!? cr");
}

// Under a TERM whose description lacks Home, End, Page Up and F12, those
// keys come as sequences it does not know: the menu and the grid ignore
// them, and a plain Esc still leaves.
TEST_F(Terminal, KeysTheTerminalDescriptionDoesNotKnowNeverEndTheProgram) {
  term_ = "vt100";
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  start(dir.path());
  wait_for("ENTER YOUR SELECTION:");
  keys("Home End PPage F12");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  keys("1");
  wait_for("Salvation");
  keys("Home End NPage F12");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string s = screen();
  EXPECT_NE(s.find("Salvation"), std::string::npos) << s;
  EXPECT_EQ(s.find("EXIT="), std::string::npos) << s;
  keys("Escape");
  wait_for("EXIT=0");
}
