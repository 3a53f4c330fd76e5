// SPDX-License-Identifier: MIT
// The practice screens on the virtual back end with the sample database, a
// fixed clock and a fixed time zone: a script of keys, copies of the screen
// along the way, and the card store read back afterwards. Each test's copies
// are compared whole, text and attributes, with its golden screens in
// tests/practice/golden/<test>.txt (tests/support/golden.h tells the
// layout). After a deliberate change of what a screen shows, run
//   DERADU_GOLDEN_UPDATE=1 build/test/tests/practice_screens_test
// to rewrite them, and read their diff before committing it.
#include "practice/screens.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "dbfiles/sample.h"
#include "practice/queue.h"
#include "practice/store.h"
#include "recmgr/recmgr.h"
#include "repair/repair.h"
#include "screen/screen.h"
#include "support/golden.h"
#include "support/temp_dir.h"
#include "verse/schema.h"

namespace {

Key K(char c) {
  return plain_key(static_cast<unsigned char>(c));
}
const Key kEnter = plain_key(KEY_CODE_ENTER), kEsc = plain_key(KEY_CODE_ESC), kTab = plain_key(KEY_CODE_TAB),
          kF1 = ext_key(KEY_CODE_F1), kSnap = kSnapshotKey, kSpace = plain_key(' ');
// A new verse in Read: shown to learn, Space hides it, Space shows it again.
const std::vector<Key> kLearn = {kSpace, kSpace};

std::vector<Key> text(const std::string& s) {
  std::vector<Key> out;
  for (char c : s) out.push_back(K(c));
  return out;
}
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string snapshot_text(const Snapshot& s) {
  std::string out;
  for (int r = 0; r < kScreenRows; r++) {
    for (int c = 0; c < kScreenCols; c++) {
      unsigned char ch = s[static_cast<size_t>(r * kScreenCols + c)].ch;
      out += ch >= 32 && ch < 127 ? static_cast<char>(ch) : '+';
    }
    out += '\n';
  }
  return out;
}

int64_t g_now = 0;

class PracticeScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    setenv("TZ", "XYZ-10", 1);
    tzset();
    std::string error;
    ASSERT_TRUE(make_sample_database(".", &error)) << error;
    ASSERT_TRUE(fsrs::parse_time("2025-03-01T01:00Z", &g_now));  // 11:00 local
  }
  void TearDown() override {
    scr_start_virtual({});
    db_closeall();
    unsetenv("TZ");
    tzset();
    std::filesystem::current_path(old_);
  }
  int run(const std::vector<Key>& keys, PracticeConfig cfg = {}) {
    cfg.fuzz = false;
    cfg.clock = [] { return g_now; };
    scr_start_virtual(keys);
    return practice_run(cfg);
  }
  // The run's snapshots against the test's golden screens (the test's name,
  // then `suffix`).
  static void expect_golden(const std::string& suffix = "") {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    EXPECT_TRUE(golden_matches(GOLDEN_DIR, name + suffix, scr_snapshots()));
  }
  std::string shot(size_t i) {
    EXPECT_LT(i, scr_snapshots().size());
    return i < scr_snapshots().size() ? snapshot_text(scr_snapshots()[i]) : "";
  }
  // The reviews on file, oldest first.
  std::vector<LogRecord> reviews() {
    CardStore s;
    std::string error;
    bool locked;
    std::vector<LogRecord> out;
    EXPECT_TRUE(store_open("KJV", &s, &error, &locked)) << error;
    std::vector<std::string> f;
    for (int16_t r = db_first(s.log, s.log_by_time); r == 1; r = db_next(s.log, s.log_by_time)) {
      LogRecord l;
      if (read_fields(s.log, s.log_by_time, &f) && decode_log(f, &l)) out.push_back(l);
    }
    db_closeall();
    return out;
  }
  TempDir dir_;
  std::filesystem::path old_;
};

TEST_F(PracticeScreens, StartScreenShowsTheDayAndLeavesWithEsc) {
  // The golden screen: "Today: 0 due, 0 learning, 5 new of 62 waiting.",
  // the topics' counts, the next 30 days, the streak, the way of practising.
  EXPECT_EQ(run({kSnap, kEsc}), 0);
  expect_golden();
}

TEST_F(PracticeScreens, TopicNamesBeyondAsciiKeepTheColumns) {
  // Two topics whose names hold letters beyond ASCII, one of 16 characters
  // and one longer: each takes 16 columns, cut at a character's end.
  DbTable* t = db_open("qv_kjv");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(
      db_add(t, nullptr, verse_record("90", "Ermutigung f\u00fcr \u00c4", "John 3:16", "For God so.").data()),
      1);
  ASSERT_EQ(db_add(t, nullptr,
                   verse_record("91", "Angst \u00fcberwinden lernen", "John 3:17", "For God sent.").data()),
            1);
  db_closeall();
  EXPECT_EQ(run({kSnap, kEsc}), 0);
  expect_golden();
  const Snapshot& shot0 = scr_snapshots().at(0);
  auto row_of = [&](const char* start) {
    for (int r = 0; r < kScreenRows; r++)
      if (snapshot_text(shot0).substr(static_cast<size_t>(r * (kScreenCols + 1)) + 2, 3) == start) return r;
    return -1;
  };
  int assurance = row_of("Ass"), first = row_of("Erm"), second = row_of("Ang");
  ASSERT_GE(assurance, 0);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  std::string text = snapshot_text(shot0);
  auto figures = [&](int r) { return text.substr(static_cast<size_t>(r * (kScreenCols + 1)) + 18, 23); };
  EXPECT_EQ(figures(first), "    0     0      0    1");
  EXPECT_EQ(figures(second), "    0     0      0    1");
  EXPECT_EQ(text.substr(static_cast<size_t>(second * (kScreenCols + 1)) + 2, 16), "Angst ?berwinden");
}

TEST_F(PracticeScreens, ReadAndRateThreeVersesThenSeeThemScheduled) {
  // The first verse: shown to learn, hidden to recall, shown again and rated.
  std::vector<Key> keys = {kEnter, kSnap, kSpace, kSnap, kSpace, kSnap, K('3')};
  keys =
      keys + kLearn + std::vector<Key>{K('4'), kSnap} + kLearn + std::vector<Key>{K('1'), kEsc, kSnap, kEsc};
  const std::string verses_db = read_file_bytes("qv_kjv.db"), verses_idx = read_file_bytes("qv_kjv.idx");
  EXPECT_EQ(run(keys), 0);
  EXPECT_EQ(read_file_bytes("qv_kjv.db"), verses_db);  // practice changes no verse record
  EXPECT_EQ(read_file_bytes("qv_kjv.idx"), verses_idx);
  // The golden screens: 1 John 5:13 shown to learn it without rating keys,
  // then its reference alone with its words blanked, then the text with the
  // ratings and when each brings it back ("1 Again 1m 11:01" ... "4 Easy 8d
  // Mar 09"), the third verse shown to learn, then the start screen with 2
  // learning, 2 new of 59 waiting, a streak of one day.
  expect_golden();
  std::vector<LogRecord> r = reviews();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].number, "6");
  EXPECT_EQ(r[1].number, "7");
  EXPECT_EQ(r[2].number, "8");
  EXPECT_EQ(r[1].rating, fsrs::Rating::Easy);
  EXPECT_EQ(r[1].after.scheduled_days, 8);
}

TEST_F(PracticeScreens, TypeTheFirstLettersWithOneMistake) {
  // Tab three times: first letters, hidden words, type it.
  std::vector<Key> keys = {kTab, kTab, kTab, kEnter, kSnap};
  // "These things have I written unto you that believe on the name of the Son of God; that ye may know that
  // ye have eternal life, and that ye may believe on the name of the Son of God."
  std::string right = "tthiwuytbotnotsogtymktyhelatymbotnotsog";
  std::string typed = right;
  typed[2] = 'x';  // one mistake in 39 words
  keys = keys + text(typed) + std::vector<Key>{kSnap, kEnter, kSnap, kEnter, kSnap, kEsc, kEsc, kEsc};
  EXPECT_EQ(run(keys), 0);
  // The golden screens: the hidden words before, "Every word typed:
  // <ENTER> ends the test.", then "Mistakes: 1" and the verse after, then
  // the drill of the word missed.
  expect_golden();
  std::vector<LogRecord> r = reviews();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rating, fsrs::Rating::Hard);  // 1 in 39 words
  EXPECT_EQ(r[0].mistakes, 1);
  EXPECT_EQ(r[0].mode, MODE_TYPE);
  // The way is remembered: the next run's start screen shows "Way of
  // practising: Type it: first letters".
  EXPECT_EQ(run({kSnap, kEsc}), 0);
  expect_golden(".next_run");
}

TEST_F(PracticeScreens, TypeTheReference) {
  // Tab five times: ... type it (words), reference.
  std::vector<Key> keys = {kTab, kTab, kTab, kTab, kTab, kEnter, kSnap};
  keys = keys + text("1 Jn 5:13") + std::vector<Key>{kEnter, kSnap, kEnter};
  keys = keys + text("Jn 10:29") + std::vector<Key>{kEnter, kSnap, kEnter, kEsc, kEsc};
  EXPECT_EQ(run(keys), 0);
  // The golden screens: the reference hidden (" ? "), "Right: 1 John
  // 5:13", "Not right: it is John 10:28".
  expect_golden();
  std::vector<LogRecord> r = reviews();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].rating, fsrs::Rating::Good);
  EXPECT_EQ(r[1].rating, fsrs::Rating::Again);
}

TEST_F(PracticeScreens, UndoTakesBackTheLastRating) {
  std::vector<Key> keys = kLearn + std::vector<Key>{K('3'), kSnap, K('u'), kSnap};
  keys.insert(keys.begin(), kEnter);
  keys = keys + kLearn + std::vector<Key>{K('4'), kEsc, kEsc};
  EXPECT_EQ(run(keys), 0);
  expect_golden();  // John 10:28, then 1 John 5:13 back again, new
  std::vector<LogRecord> r = reviews();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].number, "6");
  EXPECT_EQ(r[0].rating, fsrs::Rating::Easy);
}

TEST_F(PracticeScreens, UndoGoesBackToTheStartWithoutAPhantomCard) {
  PracticeConfig cfg;
  cfg.topic = "Faith";
  cfg.new_limit = 2;
  // Two verses rated, then U twice: both new again, nothing on file.
  std::vector<Key> keys = {kEnter};
  keys = keys + kLearn + std::vector<Key>{K('3')} + kLearn +
         std::vector<Key>{K('3'), kSnap, K('u'), kSnap, K('u'), kSnap, kEsc, kEsc};
  EXPECT_EQ(run(keys, cfg), 0);
  expect_golden();  // Hebrews 11:1 learning; Hebrews 11:6 new; Hebrews 11:1 new
  EXPECT_NE(shot(2).find("Hebrews 11:1"), std::string::npos) << shot(2);
  EXPECT_NE(shot(2).find("|  new  |"), std::string::npos) << shot(2);
  EXPECT_EQ(reviews().size(), 0u);
  // One verse rated Again comes back at once; U there takes the Again back,
  // and after Easy nothing is left (no copy of the undone Again); U on that
  // screen brings the verse back.
  cfg.new_limit = 1;
  keys = std::vector<Key>{kEnter} + kLearn + std::vector<Key>{K('1'), kSnap, K('u'), kSnap} + kLearn +
         std::vector<Key>{K('4'), kSnap, K('u'), kSnap, kEsc, kEsc};
  EXPECT_EQ(run(keys, cfg), 0);
  expect_golden(".phantom");
  EXPECT_NE(shot(0).find("|  learning  |"), std::string::npos) << shot(0);
  EXPECT_NE(shot(1).find("|  new  |"), std::string::npos) << shot(1);
  EXPECT_NE(shot(2).find("Nothing more to practise now."), std::string::npos) << shot(2);
  EXPECT_NE(shot(3).find("|  new  |"), std::string::npos) << shot(3);
  EXPECT_EQ(reviews().size(), 0u);
}

TEST_F(PracticeScreens, ReadShowsTheTextOnlyAfterSpaceAndTabMidTestProposesAgain) {
  // The second run: a card in review shows its reference and blanks; the
  // ratings come after Space. Then a typed test left for Read proposes Again.
  EXPECT_EQ(run(std::vector<Key>{kEnter} + kLearn + std::vector<Key>{K('4'), kEsc, kEsc}), 0);
  g_now += 9 * 1440;
  std::vector<Key> keys = {kEnter, kSnap, kSpace, kSnap, kTab, kTab, kTab, kTab};
  keys = keys + text("These things ") + std::vector<Key>{kSnap, kTab, kTab, kSnap, kEnter, kEsc, kEsc};
  EXPECT_EQ(run(keys), 0);
  expect_golden();
  std::vector<LogRecord> r = reviews();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].rating, fsrs::Rating::Again);
  EXPECT_EQ(r[1].mode, MODE_READ);
}

TEST_F(PracticeScreens, TextShownBeforeARecallCapsTheRatingAtAgain) {
  // Three verses learnt, due nine days later.
  EXPECT_EQ(run(std::vector<Key>{kEnter} + kLearn + std::vector<Key>{K('4')} + kLearn +
                std::vector<Key>{K('4')} + kLearn + std::vector<Key>{K('4'), kEsc, kEsc}),
            0);
  ASSERT_EQ(reviews().size(), 3u);
  g_now += 9 * 1440;
  // 1 John 5:13: Reference shows the whole text; Read after it shows it
  // too, and 4 is refused: Enter takes Again.
  std::vector<Key> keys = {kEnter, kTab, kTab, kTab, kTab, kTab, kTab, K('4'), kSnap, kEnter};
  // John 10:28: a typed test begun, then the reference typed right in
  // Reference: 3 is refused, Enter takes Again.
  keys = keys + std::vector<Key>{kTab, kTab, kTab, kTab} + text("And I ") + std::vector<Key>{kTab} +
         text("John 10:28") + std::vector<Key>{kEnter, K('3'), kSnap, kEnter};
  // John 5:24: a failed test, Esc, and the same verse again typed right:
  // the failure is kept, Enter takes Again.
  keys = keys + std::vector<Key>{kTab, kTab, kTab, kTab} + text("x x x ") +
         std::vector<Key>{kEnter, kEsc, kEnter};
  keys =
      keys + std::vector<Key>{kTab, kTab, kTab, kTab} +
      text(
          "Verily, verily, I say unto you, He that heareth my word, and believeth on him that sent me, hath "
          "everlasting life, and shall not come into condemnation; but is passed from death unto life. ") +
      std::vector<Key>{kEnter, K('3'), kSnap, kEnter, kEsc, kEsc};
  EXPECT_EQ(run(keys), 0);
  for (size_t i = 0; i < 3; i++)
    EXPECT_NE(shot(i).find("The text was shown or tried before: Again at most"), std::string::npos)
        << shot(i);
  std::vector<LogRecord> r = reviews();
  ASSERT_EQ(r.size(), 6u);
  int again = 0;
  for (const LogRecord& l : r)
    if (l.time == g_now) {
      EXPECT_EQ(l.rating, fsrs::Rating::Again) << l.number;
      again++;
    }
  EXPECT_EQ(again, 3);
}

TEST_F(PracticeScreens, FirstLettersHiddenWordsAndHelp) {
  std::vector<Key> keys = {kTab,   kEnter, kSnap,  K('x'), kSnap, kTab, kSnap,
                           K(' '), kSnap,  K(' '), kSnap,  kF1,   kSnap};
  keys = keys + std::vector<Key>{kEsc, kEsc, kEsc};
  EXPECT_EQ(run(keys), 0);
  // The golden screens: the first letters, the verse, a third of the words
  // hidden, two thirds, all (with the ratings), the help.
  expect_golden();
  std::string third = shot(2), two = shot(3), all = shot(4);
  auto blanks = [](const std::string& s) { return std::count(s.begin(), s.end(), '_'); };
  EXPECT_GT(blanks(third), 0);
  EXPECT_GT(blanks(two), blanks(third));
  EXPECT_GT(blanks(all), blanks(two));
}

TEST_F(PracticeScreens, TypeWholeWordsWithAWrongAndAMissingWord) {
  const std::string verse =
      "These things have I written unto you that believe on the name of the Son of God; that ye may know "
      "that ye "
      "have eternal life, and that ye may believe on the name of the Son of God.";
  // "Many" for "These" (wrong), "have" left out after "things" (missing),
  // "writen" for "written" (a typo, noted).
  std::string typed = verse;
  typed.replace(0, 5, "Many");
  typed.replace(typed.find("have I"), 5, "");
  typed.replace(typed.find("written"), 7, "writen");
  std::vector<Key> keys = {kTab, kTab, kTab, kTab, kEnter};
  keys = keys + text("Many things ") + std::vector<Key>{kSnap};
  keys = keys + text(typed.substr(std::string("Many things ").size()) + " ") +
         std::vector<Key>{kEnter, kSnap, kEnter};
  // The drill of the two words missed: one right, one wrong.
  keys = keys + std::vector<Key>{kSnap} + text("These ") + std::vector<Key>{kSnap} + text("had ") +
         std::vector<Key>{kSnap, kEnter, kEsc, kEsc};
  EXPECT_EQ(run(keys), 0);
  // The golden screens: "Mistakes: 1" with the wrong word shown corrected,
  // in red, where it stands in the text; then "Mistakes: 2" with the typo
  // noted; the drill of "These" and "have".
  expect_golden();
  std::vector<LogRecord> r = reviews();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].mistakes, 2);
  EXPECT_EQ(r[0].missed, "0,2");
  EXPECT_EQ(r[0].rating, fsrs::Rating::Hard);  // 2 in 38 words
  EXPECT_EQ(r[0].mode, MODE_TYPE_WORDS);
  // Days later the verse is due and the two words are marked before the
  // attempt; F2 shows its history.
  g_now += 3 * 1440;
  EXPECT_EQ(run({kEnter, kSnap, ext_key(KEY_CODE_F2), kSnap, kEsc, kEsc, kEsc}), 0);
  expect_golden(".next_time");
}

TEST_F(PracticeScreens, KeysTypedAfterTheLastWordAreWordsNotCommands) {
  const std::string john513 =
      "These things have I written unto you that believe on the name of the Son of God; that ye may know "
      "that "
      "ye have eternal life, and that ye may believe on the name of the Son of God.";
  const std::string john1028 =
      "And I give unto them eternal life; and they shall never perish, neither shall any man pluck them out "
      "of "
      "my hand.";
  // The verse and its reference typed on, as a paste would: "1" is no
  // rating and nothing is saved until Enter; the reference's words are
  // extra words of the answer (three of 39: Hard, never Again).
  std::vector<Key> keys = std::vector<Key>{kTab, kTab, kTab, kTab, kEnter} + text(john513 + " 1 John 5:13 ");
  keys = keys + std::vector<Key>{kSnap, kEnter, kSnap, kEnter, kEsc, kEsc, kEsc};
  EXPECT_EQ(run(keys), 0);
  std::vector<LogRecord> r = reviews();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rating, fsrs::Rating::Hard);
  EXPECT_EQ(r[0].mistakes, 3);
  EXPECT_EQ(r[0].missed, "");
  EXPECT_NE(shot(0).find("Every word typed: <ENTER> ends the test."), std::string::npos) << shot(0);
  EXPECT_EQ(shot(0).find("1 Again"), std::string::npos) << shot(0);
  EXPECT_NE(shot(1).find("Done.  Mistakes: 3"), std::string::npos) << shot(1);
  // The next verse typed right and rated, then a verse whose last two
  // words are swapped: the "u" of "unto" takes back nothing.
  keys = std::vector<Key>{kEnter} + text(john1028 + " ") + std::vector<Key>{kEnter, kEnter};
  keys = keys +
         text(
             "Verily verily I say unto you He that heareth my word and believeth on him that sent me "
             "hath everlasting life and shall not come into condemnation but is passed from death "
             "life unto ") +
         std::vector<Key>{kEnter, kSnap, kEnter, kEsc, kEsc, kEsc};
  EXPECT_EQ(run(keys), 0);
  r = reviews();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].number, "7");
  EXPECT_EQ(r[1].rating, fsrs::Rating::Good);
  EXPECT_EQ(r[2].number, "8");
  EXPECT_EQ(r[2].mistakes, 1);
  EXPECT_EQ(r[2].rating, fsrs::Rating::Hard);
}

TEST_F(PracticeScreens, EnterBeforeAnythingIsTypedIsIgnored) {
  // A stray Enter at the start of a typed test ends nothing; the screen
  // says how to give up.
  std::vector<Key> keys = {kTab, kTab, kTab, kTab, kEnter, kEnter, kSnap, kTab,
                           kTab, kTab, kTab, kTab, kEnter, kSnap,  kEsc,  kEsc};
  EXPECT_EQ(run(keys), 0);
  EXPECT_NE(shot(0).find("Type each word, then a blank"), std::string::npos) << shot(0);
  EXPECT_NE(shot(0).find("To give up, <TAB> to Read"), std::string::npos) << shot(0);
  EXPECT_EQ(shot(0).find("Done."), std::string::npos) << shot(0);
  EXPECT_NE(shot(1).find("Type each word's first letter"), std::string::npos) << shot(1);
  EXPECT_EQ(shot(1).find("Done."), std::string::npos) << shot(1);
  EXPECT_EQ(reviews().size(), 0u);
}

TEST_F(PracticeScreens, StrictCountsEveryLetter) {
  // An answer with one typo, graded strictly: a mistake, the word missed.
  const std::string typed =
      "These things have I writen unto you that believe on the name of the Son of God; that ye may know that "
      "ye "
      "have eternal life, and that ye may believe on the name of the Son of God. ";
  std::vector<Key> keys = std::vector<Key>{kTab, kTab, kTab, kTab, kEnter} + text(typed) +
                          std::vector<Key>{kEnter, kEnter, kEsc, kEsc, kEsc};
  PracticeConfig strict;
  strict.strict = true;
  EXPECT_EQ(run(keys, strict), 0);
  std::vector<LogRecord> r = reviews();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].mistakes, 1);
  EXPECT_EQ(r[0].missed, "4");
  EXPECT_EQ(r[0].rating, fsrs::Rating::Hard);  // without strict: a noted typo, Good (the typed-words test)
}

TEST_F(PracticeScreens, OneTopicAndItsLimit) {
  PracticeConfig cfg;
  cfg.topic = "Faith";
  cfg.new_limit = 2;
  std::vector<Key> keys = {kSnap, kEnter, kSnap};
  keys = keys + kLearn + std::vector<Key>{K('3')} + kLearn +
         std::vector<Key>{K('3'), kSnap, kSpace, K('3'), kSpace, K('3'), kSnap, kEnter, K('u'), kSnap, kEsc};
  EXPECT_EQ(run(keys, cfg), 0);
  // The golden screens: Faith alone, "2 new of 5 waiting"; Hebrews 11:1;
  // Hebrews 11:1 again, learning, as nothing else is left and the learning
  // verses come back up to 20 minutes early; "Nothing more to practise
  // now."; after U at the start screen took back the last rating, "1
  // learning, 0 new of 3 waiting".
  expect_golden();
  EXPECT_EQ(reviews().size(), 3u);
}

TEST_F(PracticeScreens, ADatabaseWithoutPracticeTablesGetsThem) {
  for (const char* t : {"qv_kjvcd", "qv_kjvlg", "qv_nivcd", "qv_nivlg"})
    for (const char* ext : {".db", ".idx"}) std::filesystem::remove(std::string(t) + ext);
  EXPECT_EQ(run({kSnap, kEsc}), 0);
  expect_golden();  // "5 new of 62 waiting"
  EXPECT_TRUE(std::filesystem::exists("qv_kjvcd.db"));
  EXPECT_TRUE(std::filesystem::exists("qv_kjvlg.idx"));
  EXPECT_FALSE(std::filesystem::exists("qv_nivcd.db"));  // only the translation practised
  // With one of a table's two files gone it refuses and says what to do.
  std::filesystem::remove("qv_kjvlg.idx");
  EXPECT_EQ(run({kEsc}), 1);
  EXPECT_NE(scr_console().find("qv_kjvlg: one of its two files is missing; run vu_diz rebuild"),
            std::string::npos)
      << scr_console();
}

// A table of fitted weights that cannot be read: practice goes on with the
// defaults and its note names the file whole, over two rows, not cut off.
// The note of damaged weights fits the start screen's two rows whatever the
// directory's length: the remedy first, the file by its name once (the
// tools give the whole path on stderr).
TEST_F(PracticeScreens, ANoteOfDamagedWeightsGivesItsRemedyAtAnyPathLength) {
  const std::filesystem::path home = std::filesystem::current_path();
  const std::filesystem::path deep =
      home / "home/maria/Documents/verses" / std::string(100, 'v') / "and/a/few/more/folders";
  std::filesystem::create_directories(deep);
  for (const auto& e : std::filesystem::directory_iterator(home))
    if (e.is_regular_file()) std::filesystem::copy_file(e.path(), deep / e.path().filename());
  std::filesystem::current_path(deep);
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* reason;
  } cases[] = {
      {"random bytes",
       [] {
         std::ofstream("qv_kjvfw.db", std::ios::binary) << std::string(300, '\x5A');
         std::ofstream("qv_kjvfw.idx", std::ios::binary) << std::string(40, '\x01');
       },
       "cannot be read"},
      {"the index gone", [] { std::filesystem::remove("qv_kjvfw.idx"); }, "lack qv_kjvfw.idx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    EXPECT_EQ(run({kSnap, kEsc}), 0);
    const std::string screen = shot(0);
    EXPECT_NE(screen.find("Weights: defaults"), std::string::npos) << screen;
    auto row = [&](int r) {
      std::string line = screen.substr(static_cast<size_t>(r - 1) * (kScreenCols + 1), kScreenCols);
      return line.substr(2, line.find_last_not_of(' ') - 1);
    };
    const std::string note = row(22) + " " + row(23);
    EXPECT_EQ(note.find("vu_diz optimize --reset clears the fitted weights in qv_kjvfw.db"), 0u) << screen;
    EXPECT_NE(note.find(c.reason), std::string::npos) << screen;
    EXPECT_NE(note.find("the defaults are used."), std::string::npos) << screen;
    EXPECT_EQ(screen.find("maria"), std::string::npos) << "the directory is not on the screen: " << screen;
  }
  std::filesystem::current_path(home);
}

TEST_F(PracticeScreens, ADayLaterTheVersesAreDue) {
  EXPECT_EQ(run(std::vector<Key>{kEnter} + kLearn + std::vector<Key>{K('4')} + kLearn +
                std::vector<Key>{K('4')} + kLearn + std::vector<Key>{K('4'), kEsc, kEsc}),
            0);
  g_now += 9 * 1440;
  EXPECT_EQ(run({kSnap, kEnter, kSnap, kEsc, kEsc}), 0);
  // The golden screens: "3 due, 0 learning, 5 new of 59 waiting", then 1
  // John 5:13 for review.
  expect_golden();
}

// A card added by a process that ends without a flush or a close, as a
// kill -9 in a save leaves the card table: its index marked open.
void cut_off_card_save() {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DbTable* t = db_open("qv_kjvcd");
    CardRecord c{"Faith", "9", fsrs::new_card(g_now), 2};
    std::vector<std::string> f = encode_card(c);
    std::vector<const char*> p;
    for (const std::string& x : f) p.push_back(x.c_str());
    p.push_back(nullptr);
    if (t == nullptr || db_add(t, nullptr, p.data()) != 1) _exit(4);
    _exit(0);  // no flush, no close: as a kill -9 in a save
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

// The report of the rebuild a cut-off session calls for is shown whole:
// its long lines wrapped at the screen's width, a page at a time, nothing
// cut at column 80 or left below the screen.
TEST_F(PracticeScreens, TheRebuildReportIsWrappedAndPagedWithNothingLost) {
  ASSERT_NO_FATAL_FAILURE(cut_off_card_save());
  std::string report;
  for (int i = 1; i <= 30; i++)
    report += "vu_diz rebuild: qv_kjvcd: finding " + std::to_string(i) +
              " names what the rebuild did with a record, in words enough to run past the screen's edge "
              "end-" +
              std::to_string(i) + "\n";
  PracticeConfig cfg;
  int repairs = 0;
  cfg.repair = [&](const std::vector<std::string>&, std::string* out) {
    repairs++;
    *out = report;
    return 1;  // could not mend: practice then refuses, after the report
  };
  std::vector<Key> keys;
  for (int page = 0; page < 8; page++) keys = keys + std::vector<Key>{kSnap, K('x')};
  EXPECT_EQ(run(keys, cfg), 1);
  EXPECT_EQ(repairs, 1);
  std::string shown;
  for (size_t i = 0; i < scr_snapshots().size(); i++) shown += shot(i);
  EXPECT_NE(shown.find("The rebuild could not mend everything:"), std::string::npos) << shown;
  for (int i = 1; i <= 30; i++)
    EXPECT_NE(shown.find("end-" + std::to_string(i) + " "), std::string::npos) << i << "\n" << shown;
  EXPECT_NE(shown.find("Page 1 of "), std::string::npos) << shown;
  // Every word of a line is on the screen, in order, across its wrapped rows.
  std::string words;
  for (char c : shown) words += c == '\n' ? ' ' : c;
  EXPECT_NE(words.find("past the screen's edge end-7"), std::string::npos);
}

// The rebuild a screen calls for reports into the text it is given, in the
// order things were said, and writes nothing on standard output or error
// (the terminal the screen owns).
TEST_F(PracticeScreens, TheQuietRebuildKeepsItsWholeReportOffTheTerminal) {
  ASSERT_NO_FATAL_FAILURE(cut_off_card_save());
  std::string report;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rebuilt = rebuild_cut_off_quietly(".", {"qv_kjvcd", "no_such_table"}, &report);
  const std::string out = testing::internal::GetCapturedStdout(),
                    err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rebuilt, 0) << report;
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  const size_t kept = report.find("qv_kjvcd: the old file is kept as ");
  const size_t done = report.find("qv_kjvcd: rebuilt from ");
  EXPECT_NE(kept, std::string::npos) << report;
  EXPECT_NE(done, std::string::npos) << report;
  EXPECT_LT(kept, done) << report;
  DbTable* t = db_open("qv_kjvcd");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(db_writable(t), 1);
  db_closeall();
}

}  // namespace
