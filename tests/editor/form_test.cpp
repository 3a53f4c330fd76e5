// SPDX-License-Identifier: MIT
// The verse form and the text fields on the virtual back end: every key
// script here once lost or altered a user's text (wrap, the split of a
// saved verse, blank lines, UTF-8, pastes, Tab, leaving messages), and the
// stored text is read back to show that nothing is lost now. Also the
// split and join of verse texts under random texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "common/utf8.h"
#include "dbfiles/sample.h"
#include "dbfiles/schema.h"
#include "editor/editor.h"
#include "platform/seam.h"
#include "recmgr/recmgr.h"
#include "screen/screen.h"
#include "support/temp_dir.h"
#include "verse/verse_text.h"

namespace {

const Key kSnap = kSnapshotKey;
const Key kEnter = plain_key(KEY_CODE_ENTER), kEsc = plain_key(KEY_CODE_ESC), kTab = plain_key(KEY_CODE_TAB);
const Key kUp = ext_key(KEY_CODE_UP), kDown = ext_key(KEY_CODE_DOWN), kHome = ext_key(KEY_CODE_HOME),
          kDel = ext_key(KEY_CODE_DEL), kShiftTab = ext_key(KEY_CODE_SHIFT_TAB);

// The keys that type a UTF-8 text, one per character.
std::vector<Key> type(const std::string& s) {
  std::vector<Key> out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += utf8_decode(s, i, &cp);
    out.push_back(plain_key(static_cast<int>(cp)));
  }
  return out;
}

class VerseForm : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    std::string error;
    ASSERT_TRUE(make_sample_database(".", &error)) << error;
  }
  void TearDown() override {
    scr_start_virtual({});
    db_closeall();
    std::filesystem::current_path(old_);
  }
  int run(const std::vector<Key>& keys) {
    scr_start_virtual(keys);
    int status = ve_run();
    db_closeall();
    return status;
  }
  // The text field (verse record field 4) and reference of a verse.
  static std::string field(const char* topic, const char* number, int f) {
    DbTable* v = db_open("qv_kjv");
    DbIndex* i = db_index(v, "qv_kjv");
    const char* key[] = {topic, number, ""};
    std::string out = "<none>";
    char buf[2048];
    char* fields[6];
    if (db_find(v, i, key) == DB_EXACT && db_read(v, i, fields, buf, sizeof buf) == 1) out = fields[f];
    db_closeall();
    return out;
  }
  static std::string text_of(const char* topic, const char* number) { return field(topic, number, 3); }
  static size_t verses_of(const std::string& topic) {
    DbTable* v = db_open("qv_kjv");
    DbIndex* i = db_index(v, "qv_kjv");
    char buf[2048];
    char* f[6];
    size_t n = 0;
    for (int16_t r = db_first(v, i); r == 1; r = db_next(v, i))
      if (db_read(v, i, f, buf, sizeof buf) == 1 && topic == f[1]) ++n;
    db_closeall();
    return n;
  }
  static void add(std::vector<Key>* keys, const std::vector<Key>& more) {
    keys->insert(keys->end(), more.begin(), more.end());
  }
  // From anywhere in the form: Up to the reference, Enter through the
  // reference and the nine lines to the accept line, accept, then leave
  // the list, the grid and the editor.
  static void save_and_leave(std::vector<Key>* keys) {
    for (int i = 0; i < 10; ++i) keys->push_back(kUp);
    for (int i = 0; i < 10; ++i) keys->push_back(kEnter);
    keys->push_back(kEnter);  // accept
    add(keys, {kEsc, kEsc, kEsc});
  }
  // The keys that open a verse of Assurance from the grid: its row in the
  // list (the new-verse row first, then by number as text).
  static std::vector<Key> open_verse(const char* number) {
    std::vector<Key> keys = {plain_key('1'), kDown, kEnter};
    DbTable* v = db_open("qv_kjv");
    DbIndex* i = db_index(v, "qv_kjv");
    const char* key[] = {"Assurance", "", ""};
    char buf[2048];
    char* f[6];
    int row = 1;
    for (int16_t r = db_find(v, i, key); r >= 1; r = db_next(v, i), ++row) {
      if (db_read(v, i, f, buf, sizeof buf) != 1 || std::string(f[1]) != "Assurance") break;
      if (std::string(f[0]) == number) break;
    }
    db_closeall();
    for (int k = 0; k < row; ++k) keys.push_back(kDown);
    keys.push_back(kEnter);
    return keys;
  }
  // Text of the form's nine lines in snapshot s.
  static std::vector<std::string> form_lines(size_t s) {
    std::vector<std::string> out;
    for (int r = 0; r < 9; ++r) {
      std::string row = scr_snapshot_utf8(s, 10 + r);
      // The field starts at screen column 8; a wide character is one in the string.
      std::string line = row.substr(utf8_prefix_columns(row, 8) == 8 ? 8 : 8);
      line.resize(utf8_prefix_columns(line, 40));
      out.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
    }
    return out;
  }
  TempDir dir_;
  std::filesystem::path old_;
};

// Open Assurance / Romans 8:39 (verse 10) in the form, on its first text line.
std::vector<Key> open_romans() {
  return {plain_key('1'), kDown, kEnter, kDown, kEnter, kEnter};
}
// A new verse in Assurance, on the reference.
std::vector<Key> open_new() {
  return {plain_key('1'), kDown, kEnter, kEnter};
}

const char* const kRomans =
    "Nor height, nor depth, nor any other creature, shall be able to separate us from the love of God, which "
    "is in "
    "Christ Jesus our Lord.";

}  // namespace

// 1. Typing into a full line moves its last word down instead of losing it.
TEST_F(VerseForm, TypingIntoAFullLineWrapsInsteadOfLosingText) {
  std::vector<Key> keys = open_romans();
  keys.push_back(kHome);
  add(&keys, type("Yea, verily "));
  keys.push_back(kSnap);
  save_and_leave(&keys);
  EXPECT_EQ(run(keys), 0);
  EXPECT_EQ(text_of("Assurance", "10"), std::string("Yea, verily ") + kRomans);
  for (const std::string& l : form_lines(0)) EXPECT_LE(utf8_columns(l), 40) << l;
  EXPECT_EQ(verse_join(form_lines(0)), std::string("Yea, verily ") + kRomans);
}

TEST_F(VerseForm, ALongVerseTypedInOneGoIsKeptWhole) {
  const std::string verse =
      "For God so loved the world, that he gave his only begotten Son, that whosoever believeth in him "
      "should not "
      "perish, but have everlasting life. For God sent not his Son into the world to condemn the world; but "
      "that "
      "the world through him might be saved.";
  ASSERT_GE(verse.size(), 225u);
  std::vector<Key> keys = open_new();
  add(&keys, type("John 3:16"));
  keys.push_back(kEnter);
  add(&keys, type(verse));
  save_and_leave(&keys);
  EXPECT_EQ(run(keys), 0);
  EXPECT_EQ(text_of("Assurance", "63"), verse);
}

TEST_F(VerseForm, AFullBoxRefusesTheKeyWithTheBellAndSaysSo) {
  std::vector<Key> keys = open_new();
  add(&keys, type("Full"));
  keys.push_back(kEnter);
  std::string all;
  for (int i = 0; i < 9; ++i) {
    std::string line = std::string(39, static_cast<char>('a' + i));
    all += (i > 0 ? " " : "") + line;
    add(&keys, type(line + " "));
  }
  add(&keys, type("xyz"));  // nowhere to go
  keys.push_back(kSnap);
  save_and_leave(&keys);
  EXPECT_EQ(run(keys), 0);
  EXPECT_EQ(scr_beeps(), 3);
  EXPECT_NE(scr_snapshot_utf8(0, 23).find("The verse is full"), std::string::npos)
      << scr_snapshot_utf8(0, 23);
  EXPECT_EQ(text_of("Assurance", "63"), all);
}

// 2. A verse the form saved comes back the same after opening and saving.
TEST_F(VerseForm, OpeningAndSavingASavedVerseChangesNothing) {
  std::vector<Key> keys = open_new();
  add(&keys, type("Nine lines"));
  keys.push_back(kEnter);
  std::vector<std::string> lines;
  for (int n = 1; n <= 9; ++n) {
    lines.push_back("line" + std::to_string(n) + "abcd abcdefghij abcdefghij abcdefg");
    add(&keys, type(lines.back()));
    if (n < 9) keys.push_back(kEnter);
  }
  save_and_leave(&keys);
  EXPECT_EQ(run(keys), 0);
  const std::string saved = text_of("Assurance", "63");
  ASSERT_EQ(saved, verse_join(lines));
  // Reopen and save unchanged.
  keys = open_verse("63");
  keys.push_back(kSnap);
  save_and_leave(&keys);
  EXPECT_EQ(run(keys), 0);
  EXPECT_EQ(text_of("Assurance", "63"), saved);
  EXPECT_EQ(form_lines(0), lines);
}

// 3. Down onto an empty line puts the cursor at its start; blank lines end nothing.
TEST_F(VerseForm, BlankLinesAndShortLinesLoseNoWord) {
  std::vector<Key> keys = open_new();
  add(&keys, type("Psalm 23:1"));
  keys.push_back(kTab);
  add(&keys, type("The LORD is my shepherd;  I shall not"));
  keys.push_back(kDown);
  add(&keys, type("want."));
  keys.push_back(kDown);
  keys.push_back(kDown);  // line 4 stays blank
  add(&keys, type("Amen."));
  keys.push_back(kSnap);
  save_and_leave(&keys);
  EXPECT_EQ(run(keys), 0);
  EXPECT_EQ(form_lines(0)[1], "want.");  // at the line's start, not after blanks
  EXPECT_EQ(form_lines(0)[3], "Amen.");
  const std::string wanted = "The LORD is my shepherd;  I shall not want. Amen.";
  EXPECT_EQ(text_of("Assurance", "63"), wanted);
  keys = open_verse("63");
  save_and_leave(&keys);
  EXPECT_EQ(run(keys), 0);
  EXPECT_EQ(text_of("Assurance", "63"), wanted);
}

// 4. UTF-8 typed, stored and shown; widths count columns.
TEST_F(VerseForm, Utf8IsTypedStoredAndShown) {
  const std::string text = "\u201cnaïve résumé\u201d \u2014 \u795e\u611b world";
  std::vector<Key> keys = open_new();
  add(&keys, type("Café é"));
  keys.push_back(kEnter);
  add(&keys, type(text));
  keys.push_back(kSnap);
  save_and_leave(&keys);
  EXPECT_EQ(run(keys), 0);
  EXPECT_EQ(field("Assurance", "63", 2), "Café é");
  EXPECT_EQ(text_of("Assurance", "63"), text);
  EXPECT_NE(scr_snapshot_utf8(0, 8).find("Reference Café é "), std::string::npos) << scr_snapshot_utf8(0, 8);
  EXPECT_EQ(form_lines(0)[0], text);
  // The wide characters take two cells each.
  EXPECT_EQ(utf8_columns(text), 27);
  EXPECT_EQ(scr_snapshots()[0][10 * 80 + 8 + 17].wide, U'\u795e');
  EXPECT_TRUE(scr_snapshots()[0][10 * 80 + 8 + 18].right);
  EXPECT_EQ(scr_snapshots()[0][10 * 80 + 8 + 22].ch, 'w');
  // A reference of 25 columns holds 25 characters of two bytes each; the
  // 26th is refused with the bell.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "\u00e9";
  keys = open_new();
  add(&keys, type(twenty + std::string(6, 'x')));
  save_and_leave(&keys);
  EXPECT_EQ(run(keys), 0);
  EXPECT_EQ(scr_beeps(), 1);
  EXPECT_EQ(field("Assurance", "64", 2), twenty + "xxxxx");
}

TEST_F(VerseForm, Utf8TopicNamesAndBadBytesFromAFile) {
  std::vector<Key> keys = {plain_key('1'), kEnter};
  add(&keys, type("Café"));
  keys.push_back(kEnter);
  keys.push_back(kSnap);
  keys.push_back(kEsc);
  EXPECT_EQ(run(keys), 0);
  bool found = false;
  for (int r = 2; r < 23; ++r) found = found || scr_snapshot_utf8(0, r).find("Café") != std::string::npos;
  EXPECT_TRUE(found);
  // Invalid UTF-8 and control characters from the file show as '?'.
  DbTable* t = db_open("qv_topic");
  const char* f[] = {("A\xff\xc3(\xe2\x80\x8b\xc2\x9b"
                      "b"),
                     "77", ""};
  ASSERT_EQ(db_add(t, nullptr, f), 1);
  db_closeall();
  EXPECT_EQ(run({plain_key('1'), kSnap, kEsc}), 0);
  bool shown = false;
  for (int r = 2; r < 23; ++r)
    shown = shown || scr_snapshot_utf8(0, r).find(
                         "A?"
                         "?(?"
                         "?b") != std::string::npos;
  EXPECT_TRUE(shown);
  for (const Cell& c : scr_snapshots()[0]) EXPECT_TRUE(c.wide == 0 || utf8_char_printable(c.wide));
}

// 5. A paste is text, never keys.
TEST_F(VerseForm, PastesNeverRunAsKeys) {
  // The highlight on Comfort (entry 2): 'S' would be Del and 'y' the answer.
  std::vector<Key> keys = {
      plain_key('1'), kDown,          kDown, paste_key("So yes, this verse"), kSnap, kDel, paste_key("yes"),
      kSnap,          plain_key('n'), kEsc};
  EXPECT_EQ(run(keys), 0);
  EXPECT_EQ(verses_of("Comfort"), 4u);
  EXPECT_NE(scr_snapshot_utf8(0, 23).find("Pasted text is ignored"), std::string::npos);
  EXPECT_NE(scr_snapshot_utf8(1, 23).find("Pasted text is ignored"), std::string::npos);
  // Into a text field the paste goes in as text, wrapped, line ends as blanks.
  const std::string pasted =
      "Thy word is a lamp unto my feet,\nand a light unto my path. \u201cI have sworn, and I will perform "
      "it\u201d";
  keys = open_romans();
  keys.push_back(kHome);
  keys.push_back(paste_key(pasted + " "));
  save_and_leave(&keys);
  EXPECT_EQ(run(keys), 0);
  std::string joined = pasted;
  joined[joined.find('\n')] = ' ';
  EXPECT_EQ(text_of("Assurance", "10"), joined + " " + kRomans);
}

// 7. Leaving messages stay: status 1 and the message again on standard error.
TEST_F(VerseForm, LeavingMessagesAreKeptForTheShell) {
  std::filesystem::remove("qv_kjv.db");
  EXPECT_EQ(run({plain_key('1'), plain_key(' ')}), 1);
  EXPECT_EQ(scr_exit_messages(),
            "Database Files missing...please check directory.\nYou must run DERADU from HOME directory.\n");
}

// 8. Tab and Enter go to the next line, Shift-Tab and Up to the one before.
TEST_F(VerseForm, TabMovesBetweenTheLines) {
  std::vector<Key> keys = open_romans();  // on line 1
  keys.push_back(kTab);                   // line 2, its start
  add(&keys, type("X"));
  keys.push_back(kShiftTab);  // line 1, its start
  add(&keys, type("Y"));
  keys.push_back(kTab);
  keys.push_back(kTab);  // line 3
  keys.push_back(kUp);   // line 2
  keys.push_back(kDel);  // the X
  keys.push_back(kSnap);
  save_and_leave(&keys);
  EXPECT_EQ(run(keys), 0);
  std::vector<std::string> lines = form_lines(0);
  EXPECT_EQ(lines[0].substr(0, 4), "YNor");
  EXPECT_EQ(text_of("Assurance", "10"), std::string("Y") + kRomans);
}

// Split then join gives the text back, and join then split the lines, for
// random texts of ASCII and UTF-8 words up to what fits nine lines. A word
// wider than a line is cut, and the join puts a blank at the cut.
TEST(VerseTextProperty, SplitAndJoinAreInverse) {
  const std::vector<std::string> alphabet = {"a",      "e",      "r",      "T",      ",",
                                             ";",      "\u00e9", "\u00ef", "\u2019", "\u201c",
                                             "\u2014", "\u795e", "\u00df", "1"};
  std::mt19937 rng(20261221);
  const char* env = std::getenv("DERADU_SPLIT_CASES");
  const int cases = env != nullptr ? std::atoi(env) : 3000;
  int with_long = 0;
  for (int c = 0; c < cases; ++c) {
    std::string text;
    std::vector<std::string> words;
    for (;;) {
      std::string w;
      int n = 1 + static_cast<int>(rng() % 45);
      if (rng() % 4 != 0) n = 1 + static_cast<int>(rng() % 10);
      for (int i = 0; i < n; ++i) w += alphabet[rng() % alphabet.size()];
      std::string next = text.empty() ? w : text + (rng() % 8 == 0 ? "  " : " ") + w;
      if (verse_split(next).size() > 9 || utf8_length(next) > 368) break;
      text = next;
      words.push_back(w);
    }
    if (text.empty()) continue;
    std::vector<std::string> lines = verse_split(text);
    ASSERT_LE(lines.size(), 9u) << text;
    for (const std::string& l : lines) ASSERT_LE(utf8_columns(l), 40) << text;
    bool long_word = false, double_blank = text.find("  ") != std::string::npos;
    for (const std::string& w : words) long_word = long_word || utf8_columns(w) > 40;
    // Single blanks and words of at most 40 columns always fit; after a
    // double blank a word of nearly 40 columns may not (the second blank
    // leads its line), and then it is cut as a wider word is.
    if (!long_word && !double_blank) {
      ASSERT_TRUE(verse_text_fits(text)) << text;
    }
    if (verse_text_fits(text)) {
      ASSERT_EQ(verse_join(lines), text) << "case " << c;
      ASSERT_EQ(verse_split(verse_join(lines)), lines) << "case " << c;
    } else {
      ++with_long;
      std::string joined = verse_join(lines), a, b;
      for (char ch : joined)
        if (ch != ' ') a += ch;
      for (char ch : text)
        if (ch != ' ') b += ch;
      ASSERT_EQ(a, b) << text;  // nothing lost, only a blank at each cut
    }
  }
  EXPECT_GT(with_long, 0);
}

TEST(VerseTextProperty, TheOriginalLayoutIsKeptWhereItJoinsBack) {
  const std::string example =
      "Every word of this sample text stays whole: the split breaks each line at a blank, so no word is cut "
      "in two.";
  std::vector<std::string> lines = verse_split(example);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Every word of this sample text stays ");
  EXPECT_EQ(lines[2], "blank, so no word is cut in two.");
  // Nine full lines: the original layout cuts words, so the lines are filled anew.
  std::string nine;
  for (int n = 1; n <= 9; ++n)
    nine += (n > 1 ? " " : "") + ("line" + std::to_string(n) + "abcd abcdefghij abcdefghij abcdefg");
  lines = verse_split(nine);
  ASSERT_EQ(lines.size(), 9u);
  for (int n = 1; n <= 9; ++n)
    EXPECT_EQ(lines[static_cast<size_t>(n - 1)],
              "line" + std::to_string(n) + "abcd abcdefghij abcdefghij abcdefg");
  EXPECT_EQ(verse_join(lines), nine);
}

// Random verses typed in one go into a new verse are stored exactly as
// typed, whatever the wrap had to do on the way.
TEST_F(VerseForm, RandomVersesTypedInOneGoAreStoredExactly) {
  const std::vector<std::string> alphabet = {"a",      "e",      "s",      "T",      ",",
                                             "\u00e9", "\u2019", "\u2014", "\u795e", "1"};
  std::mt19937 rng(7);
  const char* env = std::getenv("DERADU_TYPED_CASES");
  const int cases = env != nullptr ? std::atoi(env) : 30;
  for (int c = 0; c < cases; ++c) {
    std::string text;
    for (;;) {
      std::string w;
      int n = 1 + static_cast<int>(rng() % 14);
      for (int i = 0; i < n; ++i) w += alphabet[rng() % alphabet.size()];
      std::string next = text.empty() ? w : text + (rng() % 10 == 0 ? "  " : " ") + w;
      if (!verse_text_fits(next)) break;
      text = next;
    }
    std::vector<Key> keys = open_new();
    add(&keys, type("R" + std::to_string(c)));
    keys.push_back(kEnter);
    add(&keys, type(text));
    save_and_leave(&keys);
    ASSERT_EQ(run(keys), 0);
    ASSERT_EQ(scr_beeps(), 0) << text;
    ASSERT_EQ(text_of("Assurance", "63"), text) << "case " << c;  // 62 sample verses
    // Remove it again so that the topic keeps room for the next.
    DbTable* v = db_open("qv_kjv");
    DbIndex* i = db_index(v, "qv_kjv");
    const char* key[] = {"Assurance", "63", ""};
    ASSERT_EQ(db_find(v, i, key), DB_EXACT);
    ASSERT_EQ(db_delete(v, i), 1);
    db_closeall();
  }
}

// A stored text that the form cannot hold unchanged says so when opened.
TEST_F(VerseForm, TextsTheFormCannotHoldAreAnnounced) {
  struct Case {
    std::string text;
    std::string status;  // "" when nothing is to be said
  };
  const std::string word45(45, 'w');
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "abcdefghi ";
  long_text += "end";
  for (const Case& c : {Case{kRomans, ""}, Case{"Before " + word45 + " after", "A word is wider than a line"},
                        Case{long_text, "This text is longer than the form"}}) {
    DbTable* v = db_open("qv_kjv");
    DbIndex* i = db_index(v, "qv_kjv");
    const char* key[] = {"Assurance", "10", ""};
    ASSERT_EQ(db_find(v, i, key), DB_EXACT);
    const char* f[] = {"10", "Assurance", "Romans 8:39", c.text.c_str()};
    ASSERT_EQ(db_update(v, i, f), 1);
    db_closeall();
    std::vector<Key> keys = open_romans();
    keys.push_back(kSnap);
    keys.insert(keys.end(), {kEsc, kEsc, kEsc, kEsc});
    ASSERT_EQ(run(keys), 0);
    std::string status = scr_snapshot_utf8(0, 23);
    if (c.status.empty()) {
      EXPECT_NE(status.find("Edit the reference and verse."), std::string::npos) << status;
    } else {
      EXPECT_NE(status.find(c.status), std::string::npos) << status;
    }
    EXPECT_EQ(text_of("Assurance", "10"), c.text);  // Esc wrote nothing
  }
}

// Typing at the start of a box whose first lines are full pushes a word
// down each line in turn; the text stays whole and in order.
TEST_F(VerseForm, ACascadeThroughFullLinesKeepsTheOrder) {
  std::vector<Key> keys = open_new();
  add(&keys, type("Cascade"));
  keys.push_back(kEnter);
  std::string words;
  for (int i = 0; i < 12; ++i) words += (i > 0 ? " " : "") + std::string(9, static_cast<char>('a' + i));
  add(&keys, type(words));  // three lines of three ten-column words, and three more
  for (int i = 0; i < 9; ++i) keys.push_back(kUp);
  keys.push_back(kEnter);  // back to the first line's start
  add(&keys, type("First \u00e9\u00e9 "));
  keys.push_back(kSnap);
  save_and_leave(&keys);
  EXPECT_EQ(run(keys), 0);
  EXPECT_EQ(scr_beeps(), 0);
  EXPECT_EQ(text_of("Assurance", "63"), "First \u00e9\u00e9 " + words);
  std::vector<std::string> lines = form_lines(0);
  for (const std::string& l : lines) EXPECT_LE(utf8_columns(l), 40) << l;
  EXPECT_EQ(verse_join(lines), "First \u00e9\u00e9 " + words);
}

// A blank typed at the end of a full line, then a word: the word stays a
// word of its own, before the next line's text or, on the last line,
// refused when it does not fit; it never runs into a word already there.
TEST_F(VerseForm, AWordTypedAfterABlankAtAFullLinesEndStaysAWord) {
  const std::string full = "abcdefghi abcdefghi abcdefghi abcdefghij";  // 40 columns
  std::vector<Key> keys = open_new();
  add(&keys, type("Glue"));
  keys.push_back(kEnter);
  add(&keys, type(full + " next words"));
  keys.insert(keys.end(), {kUp, ext_key(KEY_CODE_END)});
  add(&keys, type(" new"));
  save_and_leave(&keys);
  EXPECT_EQ(run(keys), 0);
  EXPECT_EQ(text_of("Assurance", "63"), full + " new next words");
  EXPECT_EQ(scr_beeps(), 0);

  // The ninth line: 37 columns of text, four blanks and a short word.
  keys = open_new();
  add(&keys, type("Last"));
  keys.push_back(kEnter);
  std::string all;
  for (int i = 0; i < 8; ++i) {
    std::string line(39, static_cast<char>('a' + i));
    all += line + " ";
    add(&keys, type(line + " "));
  }
  all += std::string(37, 'i');
  add(&keys, type(std::string(37, 'i') + "    ay"));
  save_and_leave(&keys);
  EXPECT_EQ(run(keys), 0);
  EXPECT_EQ(text_of("Assurance", "64"), all);
  EXPECT_EQ(scr_beeps(), 3);  // the fourth blank, 'a' and 'y'
}

// Accepting a new verse with text but no reference keeps the form open
// and says so; the text typed is not dropped.
TEST_F(VerseForm, ANewVerseWithoutAReferenceKeepsItsText) {
  std::vector<Key> keys = open_new();
  keys.push_back(kEnter);  // the reference left empty
  add(&keys, type("Blessed is the man."));
  for (int i = 0; i < 9; ++i) keys.push_back(kEnter);
  keys.push_back(kEnter);  // accept
  keys.push_back(kSnap);
  add(&keys, type("Psalm 1:1"));
  save_and_leave(&keys);
  EXPECT_EQ(run(keys), 0);
  EXPECT_NE(scr_snapshot_utf8(0, 23).find("needs a reference"), std::string::npos)
      << scr_snapshot_utf8(0, 23);
  EXPECT_EQ(text_of("Assurance", "63"), "Blessed is the man.");
  EXPECT_EQ(field("Assurance", "63", 2), "Psalm 1:1");
}

// Bytes planted in a record that the form cannot show, and a reference
// wider than its field: opening the verse says so, and saving it keeps
// everything after a control byte (as '?').
TEST_F(VerseForm, PlantedBytesAndWideReferencesAreAnnouncedAndNothingIsCut) {
  struct Case {
    std::string reference, text, status, saved_reference, saved_text;
  };
  const std::string wide =
      "\u8a69\u7bc7\u7b2c\u4e8c\u5341\u4e09\u7bc7\u7b2c\u4e00\u7bc0\u8a69\u7bc7\u7b2c";  // 26 columns
  for (const Case& c :
       {Case{"Romans 8:39", "Nor height,\nnor depth\x1b[2J, nor \xff any", "cannot show", "Romans 8:39",
             "Nor height,?nor depth?[2J, nor ? any"},
        Case{"Ro\x1b[5mmans", "Nor height", "cannot show", "Ro?[5mmans", "Nor height"},
        Case{wide, "Nor height", "wider than its field", wide.substr(0, wide.size() - 3), "Nor height"},
        // Decomposed accents from another program: shown and saved composed.
        Case{"Re\u0301sume\u0301 8:39", "Nor he\u0301ight", "Edit the reference and verse.",
             "R\u00e9sum\u00e9 8:39", "Nor h\u00e9ight"},
        // Direction controls, private-use and unassigned code points: '?'.
        Case{"Romans\uE000 8:39", "Nor \u2067height\u2069 nor\u0378", "cannot show", "Romans? 8:39",
             "Nor ?height? nor?"}}) {
    DbTable* v = db_open("qv_kjv");
    DbIndex* i = db_index(v, "qv_kjv");
    const char* key[] = {"Assurance", "10", ""};
    ASSERT_EQ(db_find(v, i, key), DB_EXACT);
    const char* f[] = {"10", "Assurance", c.reference.c_str(), c.text.c_str()};
    ASSERT_EQ(db_update(v, i, f), 1);
    db_closeall();
    std::vector<Key> keys = open_romans();
    keys.push_back(kSnap);
    save_and_leave(&keys);
    ASSERT_EQ(run(keys), 0);
    EXPECT_NE(scr_snapshot_utf8(0, 23).find(c.status), std::string::npos) << scr_snapshot_utf8(0, 23);
    EXPECT_EQ(field("Assurance", "10", 2), c.saved_reference);
    EXPECT_EQ(text_of("Assurance", "10"), c.saved_text);
  }
}

// A window, and the accept line, put back the wide characters they
// covered, not '?' in their place.
TEST(WindowKit, ClosingAWindowPutsBackTheWideCharactersUnderIt) {
  scr_start_virtual({});
  ts_goto(10, 9);
  ts_puts("Zion\u795e\u306e\u611b");
  Window* w = wn_open(510, 6, 6, 42, 12, 0x07, 0x07);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(scr_row_utf8(9).find("\u795e"), std::string::npos);  // covered
  wn_close(w);
  EXPECT_NE(scr_row_utf8(9).find("Zion\u795e\u306e\u611b"), std::string::npos) << scr_row_utf8(9);
  scr_start_virtual({});
}

// A save whose write or sync fails never says "Record written..".
TEST_F(VerseForm, AFailedSaveIsNotReportedAsWritten) {
  for (PfOp op : {PF_OP_SYNC, PF_OP_WRITE}) {
    std::vector<Key> keys = open_romans();
    add(&keys, type("Yea "));
    for (int i = 0; i < 10; ++i) keys.push_back(kEnter);  // through the lines, and accept
    keys.push_back(kSnap);
    keys.insert(keys.end(), {kEsc, kEsc, kEsc, kEsc});
    scr_start_virtual(keys);
    pf_fault_fail(op, 0, -1);
    try {
      ve_run();
    } catch (...) {
    }
    pf_fault_clear();
    db_closeall();
    ASSERT_EQ(scr_snapshots().size(), 1u) << op;
    EXPECT_EQ(scr_snapshot_utf8(0, 23).find("Record written.."), std::string::npos) << op;
    EXPECT_NE(scr_snapshot_utf8(0, 23).find("NOT written"), std::string::npos)
        << op << scr_snapshot_utf8(0, 23);
  }
}

// A paste bigger than the whole form fills it and says so in a status
// line that fits the screen; what fitted is saved.
TEST_F(VerseForm, APasteBiggerThanTheFormFillsItAndSaysSo) {
  std::string big;
  for (int i = 0; i < 400; ++i) big += "word" + std::to_string(i % 10) + " ";
  std::vector<Key> keys = open_new();
  add(&keys, type("Big"));
  keys.push_back(kEnter);
  keys.push_back(paste_key(big));
  keys.push_back(kSnap);
  save_and_leave(&keys);
  EXPECT_EQ(run(keys), 0);
  const std::string status = scr_snapshot_utf8(0, 23);
  EXPECT_NE(status.find("The rest of the paste does not fit: the verse is full."), std::string::npos)
      << status;
  const std::string saved = text_of("Assurance", "63");
  EXPECT_EQ(saved, big.substr(0, saved.size()));
  EXPECT_EQ(verse_split(saved).size(), 9u);
}

// A combining accent typed after its letter makes one character with it;
// one that composes with nothing, and a direction control, are refused
// with the bell. A paste comes in composed, without the characters a
// field cannot hold, and says so.
TEST_F(VerseForm, DecomposedAccentsAreComposedAndHiddenCharactersRefused) {
  std::vector<Key> keys = open_new();
  add(&keys, type("Cafe\u0301 8:1"));
  keys.push_back(kEnter);
  add(&keys, type("re\u0301sume\u0301 \u0301\u2067x"));
  keys.push_back(kSnap);
  keys.push_back(paste_key(" nai\u0308ve \u2067hidden\u2069 E\u0301"));
  keys.push_back(kSnap);
  save_and_leave(&keys);
  EXPECT_EQ(run(keys), 0);
  EXPECT_EQ(scr_beeps(), 3);
  EXPECT_EQ(form_lines(0)[0], "r\u00e9sum\u00e9 x");
  EXPECT_NE(scr_snapshot_utf8(1, 23).find("Characters this field cannot hold were left out"),
            std::string::npos)
      << scr_snapshot_utf8(1, 23);
  EXPECT_EQ(field("Assurance", "63", 2), "Caf\u00e9 8:1");
  EXPECT_EQ(text_of("Assurance", "63"), "r\u00e9sum\u00e9 x na\u00efve hidden \u00c9");
}
