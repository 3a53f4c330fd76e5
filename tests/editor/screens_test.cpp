// SPDX-License-Identifier: MIT
// The editor's screens on the virtual back end: a script of keys, copies
// of the screen taken along the way, and the tables read back afterwards.
// Each test's copies are compared whole, text and attributes, with its
// golden screens in tests/editor/golden/<test>.txt (tests/support/golden.h
// tells the layout). After a deliberate change of what a screen shows, run
//   DERADU_GOLDEN_UPDATE=1 build/test/tests/editor_screens_test
// to rewrite them, and read their diff before committing it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "dbfiles/sample.h"
#include "dbfiles/schema.h"
#include "editor/editor.h"
#include "recmgr/check.h"
#include "recmgr/recmgr.h"
#include "screen/screen.h"
#include "support/golden.h"
#include "support/temp_dir.h"
#include "verse/verse_text.h"

namespace {

const Key kSnap = kSnapshotKey;
Key K(char c) {
  return plain_key(static_cast<unsigned char>(c));
}
const Key kEnter = plain_key(KEY_CODE_ENTER), kEsc = plain_key(KEY_CODE_ESC);
const Key kUp = ext_key(KEY_CODE_UP), kDown = ext_key(KEY_CODE_DOWN), kLeft = ext_key(KEY_CODE_LEFT),
          kRight = ext_key(KEY_CODE_RIGHT), kDel = ext_key(KEY_CODE_DEL), kF1 = ext_key(KEY_CODE_F1);

std::vector<Key> text(const std::string& s) {
  std::vector<Key> out;
  for (char c : s) out.push_back(K(c));
  return out;
}

class Screens : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override {
    scr_start_virtual({});  // frees the windows of a run that ended in a dialog
    db_closeall();
    std::filesystem::current_path(old_);
  }
  void sample() {
    std::string error;
    ASSERT_TRUE(make_sample_database(".", &error)) << error;
  }
  // An empty database with n KJV topics named T01, T02, ...
  void topics(int n) {
    std::string error;
    for (const TableDef& t : verse_tables()) ASSERT_TRUE(create_table(".", t, &error)) << error;
    DbTable* t = db_open("qv_topic");
    for (int i = 1; i <= n; ++i) {
      char name[16], number[16];
      std::snprintf(name, sizeof name, "T%02d", i);
      std::snprintf(number, sizeof number, "%d", i);
      const char* f[] = {name, number, ""};
      ASSERT_EQ(db_add(t, nullptr, f), 1);
    }
    db_closeall();
  }
  // Runs the editor over the keys; returns the exit status (-1: the script
  // ran out before the program ended).
  int run(std::vector<Key> keys) {
    scr_start_virtual(keys);
    return ve_run();
  }
  // The attribute of cell (r, c), 0-based, of snapshot i.
  static int attr(size_t i, int r, int c) {
    return scr_snapshots().at(i)[static_cast<size_t>(r * kScreenCols + c)].attr;
  }
  // The run's snapshots against the test's golden screens (the test's name,
  // then `suffix`).
  static void expect_golden(const std::string& suffix = "") {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    EXPECT_TRUE(golden_matches(GOLDEN_DIR, name + suffix, scr_snapshots()));
  }
  // The verses of a topic in the KJV table, by reference.
  static std::vector<std::string> references(const std::string& topic) {
    std::vector<std::string> out;
    DbTable* v = db_open("qv_kjv");
    DbIndex* i = db_index(v, "qv_kjv");
    char buf[512];
    char* f[6];
    for (int16_t r = db_first(v, i); r == 1; r = db_next(v, i))
      if (db_read(v, i, f, buf, sizeof buf) == 1 && topic == f[1]) out.push_back(f[2]);
    db_closeall();
    return out;
  }
  TempDir dir_;
  std::filesystem::path old_;
};

}  // namespace

TEST(VerseText, SplitAndJoinKeepTheText) {
  const std::string example =
      "Every word of this sample text stays whole: the split breaks each line at a blank, so no word is cut "
      "in two.";
  ASSERT_EQ(example.size(), 108u);
  std::vector<std::string> lines = verse_split(example);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Every word of this sample text stays ");
  EXPECT_EQ(lines[1].size(), 39u);
  EXPECT_EQ(lines[2], "blank, so no word is cut in two.");
  EXPECT_EQ(verse_join(lines), example);
  // A blank line between lines of text ends nothing: it is skipped.
  EXPECT_EQ(verse_join({"  lead", "double  inside   ", "", "kept"}), "  lead double  inside kept");
  EXPECT_EQ(verse_join({"x", "y"}), "x y");
  EXPECT_TRUE(verse_split("").size() == 1 && verse_split("")[0].empty());
}

TEST(VerseText, EverySampleVerseSurvivesTheForm) {
  std::istringstream in(sample_verses_text());
  std::string line;
  int verses = 0;
  std::map<std::string, int> per_topic;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t a = line.find('\t'), b = line.find('\t', a + 1);
    std::string topic = line.substr(0, a), ref = line.substr(a + 1, b - a - 1), t = line.substr(b + 1);
    std::vector<std::string> lines = verse_split(t);
    EXPECT_LE(lines.size(), 9u) << ref;
    for (const std::string& l : lines) EXPECT_LE(l.size(), 40u) << ref;
    EXPECT_EQ(verse_join(lines), t) << ref;
    EXPECT_LE(ref.size(), 25u) << ref;
    EXPECT_LE(topic.size(), 13u) << topic;
    ++verses;
    ++per_topic[topic];
  }
  EXPECT_GE(verses, 50);
  EXPECT_GE(per_topic.size(), 12u);
  for (auto [topic, n] : per_topic) EXPECT_LE(n, 7) << topic;
}

// The golden-screen comparison itself: a changed cell is reported by its
// screen, row and column, for its character and its attribute alike; a
// missing file fails and says how to write it.
TEST(GoldenScreens, AMismatchNamesTheRowAndTheColumn) {
  // Compared, never rewritten, even in a run that rewrites the others.
  const char* update = std::getenv("DERADU_GOLDEN_UPDATE");
  const std::string saved = update != nullptr ? update : "";
  unsetenv("DERADU_GOLDEN_UPDATE");
  TempDir dir;
  Snapshot blank(static_cast<size_t>(kScreenRows) * kScreenCols, Cell{' ', 0x17});
  Snapshot changed = blank;
  changed[3 * kScreenCols + 5] = Cell{'x', 0x4E};
  write_file_bytes(dir.file("two.txt"), golden_render({blank, blank}));
  EXPECT_TRUE(golden_matches(dir.path(), "two", {blank, blank}));
  ::testing::AssertionResult r = golden_matches(dir.path(), "two", {blank, changed});
  ASSERT_FALSE(r);
  const std::string message = r.message();
  EXPECT_NE(message.find("screen 2 text, row 3:"), std::string::npos) << message;
  EXPECT_NE(message.find("screen 2 attributes, row 3:"), std::string::npos) << message;
  EXPECT_NE(message.find("screen 2 legend:"), std::string::npos) << message;
  EXPECT_NE(message.find("\n" + std::string(11 + 4 + 5, ' ') + "^\n"), std::string::npos) << message;
  EXPECT_EQ(message.find("screen 1"), std::string::npos) << message;
  EXPECT_FALSE(golden_matches(dir.path(), "two", {blank}));  // a screen fewer
  ::testing::AssertionResult missing = golden_matches(dir.path(), "none", {blank});
  EXPECT_FALSE(missing);
  EXPECT_NE(std::string(missing.message()).find("DERADU_GOLDEN_UPDATE=1"), std::string::npos);
  if (update != nullptr) setenv("DERADU_GOLDEN_UPDATE", saved.c_str(), 1);
}

TEST_F(Screens, MenuThenGridThenQuit) {
  sample();
  // The menu over the main screen (no translation named on the title line
  // yet), then the grid with "< New Topic >" highlighted.
  EXPECT_EQ(run({kSnap, K('1'), kSnap, kEsc}), 0);
  expect_golden();
  EXPECT_EQ(scr_console(), "");  // KJV: no notice at exit
}

TEST_F(Screens, EscAtTheMenuShowsTheNivNotice) {
  sample();
  EXPECT_EQ(run({kEsc}), 0);
  const std::string& out = scr_console();
  std::istringstream in(out);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0].substr(0, 4), " \u2554");
  for (int i = 1; i <= 3; ++i) {
    std::string inner = lines[static_cast<size_t>(i)].substr(4, lines[static_cast<size_t>(i)].size() - 7);
    EXPECT_EQ(inner.size(), 66u) << lines[static_cast<size_t>(i)];
  }
  EXPECT_NE(out.find("NEW INTERNATIONAL VERSION"), std::string::npos);
}

TEST_F(Screens, MissingFilesMessage) {
  EXPECT_EQ(run({K('1'), K(' ')}), 1);
  EXPECT_EQ(scr_console(),
            "Database Files missing...please check directory.\nYou must run DERADU from HOME directory.");
}

TEST_F(Screens, GridMovesAndTheirPlainCharacterTwins) {
  topics(45);                                      // entries 0..45 in three columns: 20, 20, 6
  std::vector<Key> keys = {K('1'), kUp,    kSnap,  // from entry 0 to the last, 45 (column 3, row 5)
                           kDown,  kSnap,          // back to 0
                           kRight, kRight, kSnap,  // 40
                           kRight, kSnap,          // beyond the last column: same row, column 1 (0)
                           kLeft,  kSnap,          // from the first column to the rightmost holding it: 40
                           K('P'), K('P'), K('H'), kSnap,                // 'P' is Down, 'H' Up: 41
                           kDown,  kDown,  kDown,  kDown, kDown, kSnap,  // 45 is last: Down wraps to 0
                           kEsc};
  EXPECT_EQ(run(keys), 0);
  auto highlighted = [&](size_t i, int entry) {
    return attr(i, 2 + entry % 20, 8 + 25 * (entry / 20)) == 0x60;
  };
  EXPECT_TRUE(highlighted(0, 45));
  EXPECT_TRUE(highlighted(1, 0));
  EXPECT_FALSE(highlighted(1, 45));
  EXPECT_TRUE(highlighted(2, 40));
  EXPECT_TRUE(highlighted(3, 0));
  EXPECT_TRUE(highlighted(4, 40));
  EXPECT_TRUE(highlighted(5, 41));
  EXPECT_TRUE(highlighted(6, 0));
  expect_golden();
}

TEST_F(Screens, TopicListLimits) {
  // The grid holds 60 entries: with 59 topics "< New Topic >" leads them,
  // with 60 it gives way to T01, with 61 T01 goes too and T02 leads. The
  // golden screens TopicListLimits.<topics>.txt show each.
  for (int topics_on_file : {59, 60, 61}) {
    TearDown();
    SetUp();
    std::filesystem::current_path(old_);
    TempDir fresh;
    std::filesystem::current_path(fresh.path());
    topics(topics_on_file);
    EXPECT_EQ(run({K('1'), kSnap, kEsc}), 0);
    expect_golden("." + std::to_string(topics_on_file));
    std::filesystem::current_path(dir_.path());
  }
}

TEST_F(Screens, VerseListRowsAndBar) {
  sample();
  // Assurance (entry 1) has five verses: the new-verse row comes first,
  // then the verses by number as the index orders it (Romans 8:39, number
  // 10, before number 6).
  EXPECT_EQ(run({K('1'), kDown, kEnter, kSnap, kDown, kSnap, kUp, kUp, kSnap, kEsc, kEsc}), 0);
  expect_golden();
  EXPECT_EQ(attr(0, 15, 54), 0x70);  // the bar on the new-verse row
  EXPECT_EQ(attr(1, 16, 55), 0x70);  // Down moved the bar
  EXPECT_EQ(attr(2, 20, 55), 0x70);  // Up from row 0 went to the last row (5)
}

// The verse list's keys through its table: the plain characters with the
// codes of Down and Up ('P', 'H') move the bar as those keys do.
TEST_F(Screens, VerseListPlainCharacterTwins) {
  sample();
  EXPECT_EQ(
      run({K('1'), kDown, kEnter, K('P'), K('P'), kSnap, K('H'), kSnap, K('H'), K('H'), kSnap, kEsc, kEsc}),
      0);
  EXPECT_EQ(attr(0, 17, 55), 0x70);  // two rows down
  EXPECT_EQ(attr(1, 16, 55), 0x70);  // one up
  EXPECT_EQ(attr(2, 20, 55), 0x70);  // up from row 0 to the last row (5)
  expect_golden();
}

TEST_F(Screens, EditAndSaveAVerse) {
  sample();
  std::vector<Key> keys = {K('1'), kDown, kEnter, kDown, kEnter, kSnap};  // open Romans 8:39
  keys.push_back(kEnter);                                                 // from the reference into the text
  keys.push_back(ext_key(KEY_CODE_END));
  keys.push_back(K('!'));
  for (int i = 0; i < 9; ++i) keys.push_back(kEnter);
  keys.push_back(kSnap);  // the accept line
  keys.push_back(kEnter);
  keys.push_back(kSnap);  // "Record written.."
  keys.insert(keys.end(), {kEsc, kEsc, kEsc});
  EXPECT_EQ(run(keys), 0);
  expect_golden();
  DbTable* v = db_open("qv_kjv");
  DbIndex* i = db_index(v, "qv_kjv");
  const char* key[] = {"Assurance", "10", ""};
  ASSERT_EQ(db_find(v, i, key), DB_EXACT);
  char buf[512];
  char* f[6];
  ASSERT_EQ(db_read(v, i, f, buf, sizeof buf), 1);
  EXPECT_EQ(std::string(f[3]),
            "Nor height, nor depth, nor any other! creature, shall be able to separate us from the love of "
            "God, which is in Christ Jesus our Lord.");
}

TEST_F(Screens, NewVerseGetsTheNextNumber) {
  sample();
  std::vector<Key> keys = {K('1'), kDown, kEnter, kEnter};  // the new-verse row
  for (Key k : text("Psalm 1:1")) keys.push_back(k);
  keys.push_back(kEnter);
  for (Key k : text("Blessed is the man.")) keys.push_back(k);
  for (int i = 0; i < 9; ++i) keys.push_back(kEnter);
  keys.push_back(kEnter);
  keys.insert(keys.end(), {kEsc, kEsc, kEsc});
  EXPECT_EQ(run(keys), 0);
  std::vector<std::string> refs = references("Assurance");
  EXPECT_EQ(refs.size(), 6u);
  DbTable* v = db_open("qv_kjv");
  DbIndex* i = db_index(v, "qv_kjv");
  const char* key[] = {"Assurance", "63", ""};
  EXPECT_EQ(db_find(v, i, key), DB_EXACT);  // 62 sample verses: the new one is 63
}

TEST_F(Screens, AddAndDeleteTopics) {
  sample();
  std::vector<Key> keys = {K('1'), kEnter};  // "< New Topic >"
  for (Key k : text("Joy")) keys.push_back(k);
  keys.push_back(kEnter);
  keys.push_back(kSnap);
  keys.push_back(kEnter);  // "< New Topic >" again, with a name already there
  for (Key k : text("Joy")) keys.push_back(k);
  keys.push_back(kEnter);
  keys.push_back(kSnap);
  keys.push_back(K(' '));  // the key that dismisses the message
  // Delete Assurance (entry 1) with y; keep Comfort with N and with Enter.
  keys.insert(keys.end(), {kDown, kDel, K('y'), kSnap});
  keys.insert(keys.end(), {kDown, kDel, K('n'), kDown, kDel, kEnter, kEsc});
  EXPECT_EQ(run(keys), 0);
  // The golden screens: Joy after Hope in index order; "Topic is already
  // on file!"; the grid without Assurance.
  expect_golden();
  EXPECT_EQ(scr_beeps(), 1);
  EXPECT_TRUE(references("Assurance").empty());
  EXPECT_EQ(references("Comfort").size(), 4u);
  DbTable* t = db_open("qv_topic");
  DbIndex* i = db_index(t, "qv_topic");
  int n = 0;
  for (int16_t r = db_first(t, i); r == 1; r = db_next(t, i)) ++n;
  EXPECT_EQ(n, 14);  // 14 sample topics, one added, one deleted
}

TEST_F(Screens, DeleteVerseAndHelpWindows) {
  sample();
  std::vector<Key> keys = {K('1'), kF1,  kSnap,  kRight /* closes help only */, kSnap,  kDown, kEnter,
                           kDown,  kDel, K('Y'), kSnap /* the verse help */,    kEnter, kSnap, kEsc,
                           kEsc};
  EXPECT_EQ(run(keys), 0);
  // The golden screens: the grid's help, the grid after it, the verse
  // list's help, the list without Romans 8:39.
  expect_golden();
  EXPECT_EQ(attr(1, 2, 8), 0x60);  // the highlight did not move
  EXPECT_EQ(references("Assurance").size(), 4u);
}

TEST_F(Screens, DatabaseTextNeverReachesTheScreenAsControlBytes) {
  topics(0);
  DbTable* t = db_open("qv_topic");
  const char* f[] = {"Bad\x1b[2J\x07name that is far too long for a cell", "1", ""};
  ASSERT_EQ(db_add(t, nullptr, f), 1);
  db_closeall();
  EXPECT_EQ(run({K('1'), kSnap, kEsc}), 0);
  expect_golden();  // "Bad?[2J?name tha": cut to 16 characters, bytes made safe
  for (const Cell& c : scr_snapshots()[0])
    EXPECT_TRUE((c.ch >= 32 && c.ch < 127) || c.ch >= 186) << int(c.ch);
}

// Topics whose names differ only in letter case, as an older file could
// hold them, with interleaved verse numbers.
TEST_F(Screens, TopicsDifferingOnlyInCaseKeepTheirOwnVerses) {
  topics(0);
  DbTable* t = db_open("qv_topic");
  DbTable* v = db_open("qv_kjv");
  const char* a[] = {"Faith", "1", ""};
  const char* b[] = {"faith", "2", ""};
  ASSERT_EQ(db_add(t, nullptr, a), 1);
  ASSERT_EQ(db_add(t, nullptr, b), 1);
  for (int n = 1; n <= 6; ++n) {
    std::string number = std::to_string(n), ref = (n % 2 ? "Upper " : "lower ") + number;
    const char* f[] = {number.c_str(), n % 2 ? "Faith" : "faith", ref.c_str(), "text"};
    ASSERT_EQ(db_add(v, nullptr, f), 1);
  }
  db_closeall();
  // The grid holds < New Topic >, then Faith and faith in address order.
  std::vector<Key> keys = {K('1'), kDown, kEnter, kSnap, kEsc, kDown, kDown, kEnter, kSnap, kEsc};
  keys.insert(keys.end(), {kEnter});  // a third variant is refused
  for (Key k : text("FAITH")) keys.push_back(k);
  keys.insert(keys.end(), {kEnter, K(' '), kDown, kDel, K('Y'), kEsc});  // delete Faith
  EXPECT_EQ(run(keys), 0);
  expect_golden();  // Faith's list holds Upper 1, 3, 5; faith's lower 2, 4, 6
  EXPECT_EQ(scr_beeps(), 1);
  EXPECT_TRUE(references("Faith").empty());
  EXPECT_EQ(references("faith"), (std::vector<std::string>{"lower 2", "lower 4", "lower 6"}));
  DbTable* tt = db_open("qv_topic");
  DbIndex* ti = db_index(tt, "qv_topic");
  int n = 0;
  for (int16_t r = db_first(tt, ti); r == 1; r = db_next(tt, ti)) ++n;
  EXPECT_EQ(n, 1);
}

// Random keys, seeded: the editor never crashes or hangs, and the tables
// stay sound. DERADU_RANDOM_KEYS sets how many (default 100,000).
TEST_F(Screens, RandomKeysLeaveTheTablesSound) {
  sample();
  const char* env = std::getenv("DERADU_RANDOM_KEYS");
  long total = env != nullptr ? std::strtol(env, nullptr, 10) : 100000;
  std::mt19937 rng(20261220);
  const std::vector<Key> pool = {kEnter,
                                 kEsc,
                                 kUp,
                                 kDown,
                                 kLeft,
                                 kRight,
                                 kDel,
                                 kF1,
                                 K('1'),
                                 K('2'),
                                 K('y'),
                                 K('Y'),
                                 K('n'),
                                 K(' '),
                                 K('a'),
                                 K('Z'),
                                 K('!'),
                                 plain_key(KEY_CODE_BACKSPACE),
                                 plain_key(KEY_CODE_TAB),
                                 ext_key(KEY_CODE_HOME),
                                 ext_key(KEY_CODE_END),
                                 ext_key(KEY_CODE_SHIFT_TAB),
                                 plain_key(0xE9),
                                 plain_key(0x795E),
                                 paste_key("So yes, a pasted \u201cverse\u201d\nof two lines"),
                                 paste_key(std::string(500, 'x'))};
  long used = 0;
  int runs = 0;
  while (used < total) {
    std::vector<Key> keys;
    keys.push_back(rng() % 2 == 0 ? K('1') : K('2'));
    for (int i = 0; i < 2000 && used + static_cast<long>(keys.size()) < total; ++i) {
      keys.push_back(pool[rng() % pool.size()]);
    }
    size_t n = keys.size();
    int status = run(keys);
    EXPECT_TRUE(status == 0 || status == -1) << status;
    used += static_cast<long>(n - scr_script_left());
    db_closeall();  // a run that the script ended leaves its tables open
    ++runs;
  }
  EXPECT_GT(runs, 1);
  for (const char* name : {"qv_topic", "qv_kjv", "qv_topnv", "qv_niv"}) {
    DbTable* t = db_open(name);
    ASSERT_NE(t, nullptr) << name;
    std::vector<std::string> problems;
    EXPECT_EQ(db_check(t, &problems), 0) << name << ": " << (problems.empty() ? "" : problems[0]);
  }
}
