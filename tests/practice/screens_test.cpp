// The practice screens on the virtual back end with the sample database, a
// fixed clock and a fixed time zone: a script of keys, copies of the screen
// along the way, and the card store read back afterwards.
#include "practice/screens.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "editor/screen.h"
#include "practice/queue.h"
#include "practice/store.h"
#include "recmgr/recmgr.h"
#include "support/temp_dir.h"
#include "tools/vu_diz/sample.h"

namespace {

Key K(char c) {
  return plain_key(static_cast<unsigned char>(c));
}
const Key kEnter = plain_key(KEY_CODE_ENTER), kEsc = plain_key(KEY_CODE_ESC), kTab = plain_key(KEY_CODE_TAB),
          kF1 = ext_key(KEY_CODE_F1), kSnap = kSnapshotKey;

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
      if (store_read(s.log, s.log_by_time, &f) && decode_log(f, &l)) out.push_back(l);
    }
    db_closeall();
    return out;
  }
  TempDir dir_;
  std::filesystem::path old_;
};

TEST_F(PracticeScreens, StartScreenShowsTheDayAndLeavesWithEsc) {
  EXPECT_EQ(run({kSnap, kEsc}), 0);
  std::string s = shot(0);
  EXPECT_NE(s.find("Quivelle Verse Practice"), std::string::npos) << s;
  EXPECT_NE(s.find("Today: 0 due, 0 learning, 5 new of 62 waiting."), std::string::npos) << s;
  EXPECT_NE(s.find("Assurance           0     0      0    5"), std::string::npos) << s;
  EXPECT_NE(s.find("Due in the next 30 days"), std::string::npos);
  EXPECT_NE(s.find("Streak: 0 days.  Retention, last 30 days: no reviews yet."), std::string::npos) << s;
  EXPECT_NE(s.find("Way of practising: Read"), std::string::npos);
}

TEST_F(PracticeScreens, ReadAndRateThreeVersesThenSeeThemScheduled) {
  std::vector<Key> keys = {kEnter, kSnap, K('3'), K('4'), kSnap, K('1'), kEsc, kSnap, kEsc};
  const std::string verses_db = read_file_bytes("qv_kjv.db"), verses_idx = read_file_bytes("qv_kjv.idx");
  EXPECT_EQ(run(keys), 0);
  EXPECT_EQ(read_file_bytes("qv_kjv.db"), verses_db);  // practice changes no verse record
  EXPECT_EQ(read_file_bytes("qv_kjv.idx"), verses_idx);
  std::string card = shot(0);
  EXPECT_NE(card.find("1 John 5:13"), std::string::npos) << card;
  EXPECT_NE(card.find("These things have I written unto you"), std::string::npos) << card;
  EXPECT_NE(card.find("1 Again 1m 11:01"), std::string::npos) << card;
  EXPECT_NE(card.find("3 Good 10m 11:10"), std::string::npos) << card;
  EXPECT_NE(card.find("4 Easy 8d Mar 09"), std::string::npos) << card;
  std::vector<LogRecord> r = reviews();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].number, "6");
  EXPECT_EQ(r[1].number, "7");
  EXPECT_EQ(r[2].number, "8");
  EXPECT_EQ(r[1].rating, fsrs::Rating::Easy);
  EXPECT_EQ(r[1].after.scheduled_days, 8);
  std::string back = shot(2);
  EXPECT_NE(back.find("Today: 0 due, 2 learning, 2 new of 59 waiting."), std::string::npos) << back;
  EXPECT_NE(back.find("Assurance           0     2      1    2"), std::string::npos) << back;
  EXPECT_NE(back.find("Streak: 1 day.  Retention, last 30 days: 67% of 3 reviews."), std::string::npos)
      << back;
}

TEST_F(PracticeScreens, TypeTheFirstLettersWithOneMistake) {
  // Tab three times: first letters, hidden words, type it.
  std::vector<Key> keys = {kTab, kTab, kTab, kEnter, kSnap};
  // "These things have I written unto you that believe on the name of the Son of God; that ye may know that
  // ye have eternal life, and that ye may believe on the name of the Son of God."
  std::string right = "tthiwuytbotnotsogtymktyhelatymbotnotsog";
  std::string typed = right;
  typed[2] = 'x';  // one mistake in 39 words
  keys = keys + text(typed) + std::vector<Key>{kSnap, kEnter, kEsc, kEsc};
  EXPECT_EQ(run(keys), 0);
  std::string s = shot(0);
  EXPECT_NE(s.find("Type the first letter of each word."), std::string::npos) << s;
  EXPECT_NE(s.find("_____ ______ ____"), std::string::npos) << s;
  std::string after = shot(1);
  EXPECT_NE(after.find("Mistakes: 1"), std::string::npos) << after;
  EXPECT_NE(after.find("These things have I written"), std::string::npos) << after;
  std::vector<LogRecord> r = reviews();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rating, fsrs::Rating::Hard);  // 1 in 39 words
  EXPECT_EQ(r[0].mistakes, 1);
  EXPECT_EQ(r[0].mode, MODE_TYPE);
  // The way is remembered: the next run starts with it.
  EXPECT_EQ(run({kSnap, kEsc}), 0);
  EXPECT_NE(shot(0).find("Way of practising: Type it: first letters"), std::string::npos);
}

TEST_F(PracticeScreens, TypeTheReference) {
  // Tab five times: ... type it (words), reference.
  std::vector<Key> keys = {kTab, kTab, kTab, kTab, kTab, kEnter, kSnap};
  keys = keys + text("1 Jn 5:13") + std::vector<Key>{kEnter, kSnap, kEnter};
  keys = keys + text("Jn 10:29") + std::vector<Key>{kEnter, kSnap, kEnter, kEsc, kEsc};
  EXPECT_EQ(run(keys), 0);
  EXPECT_NE(shot(0).find(" ? "), std::string::npos);
  EXPECT_EQ(shot(0).find("1 John 5:13"), std::string::npos);
  EXPECT_NE(shot(1).find("Right: 1 John 5:13"), std::string::npos) << shot(1);
  EXPECT_NE(shot(2).find("Not right: it is John 10:28"), std::string::npos) << shot(2);
  std::vector<LogRecord> r = reviews();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].rating, fsrs::Rating::Good);
  EXPECT_EQ(r[1].rating, fsrs::Rating::Again);
}

TEST_F(PracticeScreens, UndoTakesBackTheLastRating) {
  std::vector<Key> keys = {kEnter, K('3'), kSnap, K('u'), kSnap, K('4'), kEsc, kEsc};
  EXPECT_EQ(run(keys), 0);
  EXPECT_NE(shot(0).find("John 10:28"), std::string::npos);
  EXPECT_NE(shot(1).find("1 John 5:13"), std::string::npos) << shot(1);  // back again
  std::vector<LogRecord> r = reviews();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].number, "6");
  EXPECT_EQ(r[0].rating, fsrs::Rating::Easy);
}

TEST_F(PracticeScreens, FirstLettersHiddenWordsAndHelp) {
  std::vector<Key> keys = {kTab,   kEnter, kSnap,  K('x'), kSnap, kTab, kSnap,
                           K(' '), kSnap,  K(' '), kSnap,  kF1,   kSnap};
  keys = keys + std::vector<Key>{kEsc, kEsc, kEsc};
  EXPECT_EQ(run(keys), 0);
  EXPECT_NE(shot(0).find("T t h I w u y t b o t n o t S o G; t y m k"), std::string::npos) << shot(0);
  EXPECT_NE(shot(1).find("These things have I written"), std::string::npos);
  std::string third = shot(2), two = shot(3), all = shot(4);
  auto blanks = [](const std::string& s) { return std::count(s.begin(), s.end(), '_'); };
  EXPECT_GT(blanks(third), 0);
  EXPECT_GT(blanks(two), blanks(third));
  EXPECT_GT(blanks(all), blanks(two));
  EXPECT_NE(all.find("1 Again"), std::string::npos);  // all hidden: rate
  EXPECT_NE(shot(5).find("Practice keys"), std::string::npos);
}

TEST_F(PracticeScreens, TypeWholeWordsWithAWrongAndAMissingWord) {
  const std::string verse =
      "These things have I written unto you that believe on the name of the Son of God; that ye may know "
      "that ye "
      "have eternal life, and that ye may believe on the name of the Son of God.";
  // "Those" for "These" (wrong), "have" left out after "things" (missing).
  std::string typed = verse;
  typed.replace(0, 5, "those");
  typed.replace(typed.find("have I"), 5, "");
  std::vector<Key> keys = {kTab, kTab, kTab, kTab, kEnter};
  keys = keys + text("those things ") + std::vector<Key>{kSnap};
  keys = keys + text(typed.substr(std::string("those things ").size()) + " ") +
         std::vector<Key>{kSnap, kEnter, kEsc, kEsc};
  EXPECT_EQ(run(keys), 0);
  std::string first = shot(0);
  EXPECT_NE(first.find("Type each word, then a blank.  Mistakes: 1"), std::string::npos) << first;
  // The wrong word is shown corrected, in red, where it stands in the text.
  const Snapshot& snap = scr_snapshots()[0];
  EXPECT_EQ(snapshot_text(snap).substr(6 * 81 + 9, 12), "These things");
  EXPECT_EQ(snap[6 * 80 + 9].attr, 0x1C);
  EXPECT_EQ(snap[6 * 80 + 15].attr, 0x1F);
  std::string done = shot(1);
  EXPECT_NE(done.find("Mistakes: 2"), std::string::npos) << done;
  std::vector<LogRecord> r = reviews();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].mistakes, 2);
  EXPECT_EQ(r[0].rating, fsrs::Rating::Hard);  // 2 in 39 words
  EXPECT_EQ(r[0].mode, MODE_TYPE_WORDS);
}

TEST_F(PracticeScreens, OneTopicAndItsLimit) {
  PracticeConfig cfg;
  cfg.topic = "Faith";
  cfg.new_limit = 2;
  std::vector<Key> keys = {kSnap,  kEnter, kSnap,  K('3'), K('3'), kSnap, K('3'),
                           K('3'), kSnap,  kEnter, K('u'), kSnap,  kEsc};
  EXPECT_EQ(run(keys, cfg), 0);
  std::string start = shot(0);
  EXPECT_NE(start.find("Today: 0 due, 0 learning, 2 new of 5 waiting."), std::string::npos) << start;
  EXPECT_EQ(start.find("Assurance"), std::string::npos);
  EXPECT_NE(shot(1).find("Hebrews 11:1 "), std::string::npos) << shot(1);
  // Nothing else is left, so the learning verses come back up to 20 minutes early.
  EXPECT_NE(shot(2).find("Hebrews 11:1 "), std::string::npos) << shot(2);
  EXPECT_NE(shot(2).find("Faith  |  learning"), std::string::npos) << shot(2);
  EXPECT_NE(shot(3).find("Nothing more to practise now."), std::string::npos) << shot(3);
  // U at the start screen takes back the last rating.
  EXPECT_NE(shot(4).find("Today: 0 due, 1 learning, 0 new of 3 waiting."), std::string::npos) << shot(4);
  EXPECT_EQ(reviews().size(), 3u);
}

TEST_F(PracticeScreens, ADatabaseWithoutPracticeTablesGetsThem) {
  for (const char* t : {"qv_kjvcd", "qv_kjvlg", "qv_nivcd", "qv_nivlg"})
    for (const char* ext : {".db", ".idx"}) std::filesystem::remove(std::string(t) + ext);
  EXPECT_EQ(run({kSnap, kEsc}), 0);
  EXPECT_NE(shot(0).find("5 new of 62 waiting"), std::string::npos);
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

TEST_F(PracticeScreens, ADayLaterTheVersesAreDue) {
  EXPECT_EQ(run({kEnter, K('4'), K('4'), K('4'), kEsc, kEsc}), 0);
  g_now += 9 * 1440;
  EXPECT_EQ(run({kSnap, kEnter, kSnap, kEsc, kEsc}), 0);
  EXPECT_NE(shot(0).find("Today: 3 due, 0 learning, 5 new of 59 waiting."), std::string::npos) << shot(0);
  EXPECT_NE(shot(1).find("1 John 5:13"), std::string::npos) << shot(1);
  EXPECT_NE(shot(1).find("review"), std::string::npos);
}

}  // namespace
