// SPDX-License-Identifier: MIT
// The verse form's save on a disk that refuses it, and the editor's start
// on tables that must not be written: what the user is told, and what the
// tables hold afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/bytes.h"
#include "dbfiles/sample.h"
#include "editor/editor.h"
#include "platform/seam.h"
#include "recmgr/check.h"
#include "recmgr/recmgr.h"
#include "screen/screen.h"
#include "support/temp_dir.h"

namespace {

Key K(char c) {
  return plain_key(static_cast<unsigned char>(c));
}
const Key kEnter = plain_key(KEY_CODE_ENTER), kEsc = plain_key(KEY_CODE_ESC), kDown = ext_key(KEY_CODE_DOWN);

class Save : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // The sample database, alone in the directory.
  static void fresh() {
    pf_fault_clear();
    scr_start_virtual({});
    db_closeall();
    for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
    std::string error;
    ASSERT_TRUE(make_sample_database(".", &error)) << error;
  }
  void TearDown() override {
    pf_fault_clear();
    scr_start_virtual({});
    db_closeall();
    std::filesystem::current_path(old_);
  }
  // Adds "Psalm 1:1" to the first topic; a snapshot after the save.
  static int add_verse() {
    std::vector<Key> keys = {K('1'), kDown, kEnter, kEnter};
    for (char c : std::string("Psalm 1:1")) keys.push_back(K(c));
    keys.push_back(kEnter);
    for (char c : std::string("Blessed is the man.")) keys.push_back(K(c));
    for (int i = 0; i < 9; ++i) keys.push_back(kEnter);
    keys.push_back(kEnter);
    keys.push_back(kSnapshotKey);
    keys.insert(keys.end(), {kEsc, kEsc, kEsc});
    scr_start_virtual(keys);
    return ve_run();
  }
  static std::string status_line() {
    const Snapshot& s = scr_snapshots().at(0);
    std::string out;
    for (int c = 7; c < kScreenCols; ++c) {
      unsigned char ch = s[static_cast<size_t>(23 * kScreenCols + c)].ch;
      out += ch >= 32 && ch < 127 ? static_cast<char>(ch) : '#';
    }
    return out.substr(0, out.find_last_not_of(' ') + 1);
  }
  // Live records of the verse data file, from its bytes (what a rebuild
  // would keep), that hold `text`.
  static int live_records_with(const std::string& text) {
    std::string b = read_file_bytes("qv_kjv.db");
    size_t n = get16(b.data());
    int found = 0;
    for (size_t pos = n + 4; pos + 2 <= b.size();) {
      int l = get16(b.data() + pos);
      if (l == 0) break;
      if (l > 0 && b.substr(pos + 2, static_cast<size_t>(l)).find(text) != std::string::npos) ++found;
      pos += static_cast<size_t>(l < 0 ? -l : l) + 2;
    }
    return found;
  }
  TempDir dir_;
  std::filesystem::path old_;
};

}  // namespace

// Before, every sync failing still gave "Record written..", and the verse
// stayed in the data file for a rebuild to bring back.
TEST_F(Save, ASaveWhoseFlushFailsSaysSoAndLeavesNoVerse) {
  for (PfOp op : {PF_OP_SYNC, PF_OP_WRITE}) {
    fresh();
    // The disk takes the verse's record, then refuses what comes after.
    if (op == PF_OP_SYNC) {
      pf_fault_fail(PF_OP_SYNC, 0, -1);
    } else {
      pf_fault_fail(PF_OP_WRITE, 2, -1);
    }  // the open mark and the record go out; the flush fails
    EXPECT_EQ(add_verse(), 0);
    pf_fault_clear();
    EXPECT_EQ(status_line().rfind("NOT written", 0), 0u) << status_line();
    if (op == PF_OP_SYNC) {
      EXPECT_EQ(live_records_with("Psalm 1:1"), 0);
    }
    DbTable* v = db_open("qv_kjv");
    DbIndex* i = db_index(v, "qv_kjv");
    const char* key[] = {"Assurance", "63", nullptr};
    EXPECT_NE(db_find(v, i, key), DB_EXACT);
    db_closeall();
  }
}

TEST_F(Save, TheEditorRefusesTablesItMustNotWrite) {
  struct Case {
    const char* what;
    void (*damage)();
    const char* message;
  };
  const Case cases[] = {
      {"an index that does not match its data file",
       [] {
         // A session that deleted a verse and was killed before its flush.
         DbTable* v = db_open("qv_kjv");
         DbIndex* i = db_index(v, "qv_kjv");
         ASSERT_EQ(db_first(v, i), 1);
         ASSERT_EQ(db_delete(v, i), 1);
         pf_fault_fail(PF_OP_WRITE, 0, -1);
         db_closeall();
         pf_fault_clear();
       },
       "Run vu_diz rebuild"},
      {"a field count of 5 on the four-field verse table",
       [] {
         std::string b = read_file_bytes("qv_kjv.db");
         b[2] = 5;
         write_file_bytes("qv_kjv.db", b);
       },
       "Damaged data files"},
      {"a field count of 7",
       [] {
         std::string b = read_file_bytes("qv_kjv.db");
         b[2] = 7;
         write_file_bytes("qv_kjv.db", b);
       },
       "Damaged data files"},
      {"a field count of 32767",
       [] {
         std::string b = read_file_bytes("qv_kjv.db");
         b[2] = static_cast<char>(0xFF);
         b[3] = 0x7F;
         write_file_bytes("qv_kjv.db", b);
       },
       "Damaged data files"},
  };
  for (const Case& c : cases) {
    fresh();
    c.damage();
    const std::string before = read_file_bytes("qv_kjv.db");
    EXPECT_EQ(add_verse(), 1) << c.what;
    EXPECT_NE(scr_console().find(c.message), std::string::npos) << c.what << ": " << scr_console();
    EXPECT_EQ(read_file_bytes("qv_kjv.db"), before) << c.what;
  }
}

// Tables a session cut off (its index files left marked open) are rebuilt
// at the start when the user says Y: the rebuild of vu_diz rebuild, its
// report shown and the old files kept; the grid's status line says what
// was done, and the verse added then is saved. N leaves as before (above).
TEST_F(Save, TablesACutOffSessionLeftAreRebuiltWhenTheUserSaysSo) {
  fresh();
  {
    DbTable* v = db_open("qv_kjv");
    DbIndex* i = db_index(v, "qv_kjv");
    ASSERT_EQ(db_first(v, i), 1);
    ASSERT_EQ(db_delete(v, i), 1);
    pf_fault_fail(PF_OP_WRITE, 0, -1);
    db_closeall();  // nothing more reaches the disk: as a kill -9 in the save
    pf_fault_clear();
  }
  const Key snap = kSnapshotKey;
  std::vector<Key> keys = {K('1'), snap, K('y'), snap, K('x'), snap, kDown, kEnter, kEnter};
  for (char c : std::string("Psalm 1:1")) keys.push_back(K(c));
  keys.push_back(kEnter);
  for (char c : std::string("Blessed is the man.")) keys.push_back(K(c));
  for (int i = 0; i < 10; ++i) keys.push_back(kEnter);
  keys.insert(keys.end(), {snap, kEsc, kEsc, kEsc});
  scr_start_virtual(keys);
  EXPECT_EQ(ve_run(), 0);
  auto text = [](size_t at) {
    std::string out;
    if (at >= scr_snapshots().size()) return out;
    for (const Cell& c : scr_snapshots()[at]) out += c.ch >= 32 && c.ch < 127 ? static_cast<char>(c.ch) : ' ';
    return out;
  };
  ASSERT_EQ(scr_snapshots().size(), 4u);
  EXPECT_NE(text(0).find("Rebuild the tables now (Y/N)?"), std::string::npos) << text(0);
  EXPECT_NE(text(1).find("The tables were rebuilt (the old files are kept):"), std::string::npos) << text(1);
  EXPECT_NE(text(1).find("the old file is kept as"), std::string::npos) << text(1);
  EXPECT_NE(text(2).find("KJV tables rebuilt after a session cut off (old files kept)."), std::string::npos)
      << text(2);
  EXPECT_NE(text(3).find("Record written.."), std::string::npos) << text(3);
  DbTable* v = db_open("qv_kjv");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(db_writable(v), 1);
  std::vector<std::string> problems;
  db_check(v, &problems);
  EXPECT_TRUE(problems.empty()) << problems[0];
  db_closeall();
  EXPECT_EQ(live_records_with("Psalm 1:1"), 1);
  // The practice card table alone left so: N goes on editing (practice
  // mends it itself), Y rebuilds it.
  fresh();
  {
    DbTable* c = db_open("qv_kjvcd");
    const char* card[] = {"Faith", "9", "new", "0.00000000", "0.00000000", "2025-03-05T01:00Z",
                          "",      "0", "0",   "1",          "0",          "0",
                          "",      "",  "",    nullptr};
    ASSERT_EQ(db_add(c, nullptr, card), 1);
    pf_fault_fail(PF_OP_WRITE, 0, -1);
    db_closeall();
    pf_fault_clear();
  }
  auto card_table_writable = [] {
    DbTable* c = db_open("qv_kjvcd");
    bool ok = c != nullptr && db_writable(c) == 1;
    db_closeall();
    return ok;
  };
  ASSERT_FALSE(card_table_writable());
  for (char answer : {'n', 'y'}) {
    scr_start_virtual({K('1'), snap, K(answer), snap, K('x'), snap, kEsc, kEsc});
    EXPECT_EQ(ve_run(), 0) << answer;
    ASSERT_GE(scr_snapshots().size(), 2u) << answer;
    EXPECT_NE(text(0).find("Rebuild the tables now (Y/N)?"), std::string::npos) << text(0);
    EXPECT_EQ(card_table_writable(), answer == 'y') << answer;
  }
  EXPECT_NE(text(1).find("the old file is kept as"), std::string::npos) << text(1);
  EXPECT_NE(text(2).find("KJV tables rebuilt after a session cut off (old files kept)."), std::string::npos)
      << text(2);
}

// A verse numbered with more digits than the editor keeps (written by
// another program) is listed, but neither saved nor deleted under its
// number cut short, which could be another verse's.
TEST_F(Save, AVerseNumberOfMoreDigitsIsNeverCut) {
  fresh();
  std::string topic;
  {
    DbTable* t = db_open("qv_topic");
    DbIndex* ti = db_index(t, "qv_topic");
    ASSERT_EQ(db_first(t, ti), 1);
    char buffer[512];
    char* f[8];
    ASSERT_EQ(db_read(t, ti, f, buffer, sizeof buffer), 1);
    topic = f[0];
    DbTable* v = db_open("qv_kjv");
    DbIndex* vi = db_index(v, "qv_kjv");
    const char* key[] = {topic.c_str(), "", "", nullptr};
    while (db_find(v, vi, key) != DB_AFTER_LAST) {  // the topic's verses out, one at a time
      char vb[1024];
      char* vf[8];
      if (db_read(v, vi, vf, vb, sizeof vb) != 1 || topic != vf[1]) break;
      ASSERT_EQ(db_delete(v, vi), 1);
    }
    const char* verse[] = {"6994", topic.c_str(), "Psalm 1:1", "Blessed is the man.", nullptr};
    ASSERT_EQ(db_add(v, vi, verse), 1);
    db_closeall();
  }
  std::vector<Key> keys = {K('1'),      kDown, kEnter, kDown, kEnter, kSnapshotKey, ext_key(KEY_CODE_DEL),
                           kSnapshotKey};
  keys.insert(keys.end(), {kEsc, kEsc, kEsc, kEsc});
  scr_start_virtual(keys);
  ve_run();
  ASSERT_EQ(scr_snapshots().size(), 2u);
  EXPECT_NE(status_line().find("more than three digits"), std::string::npos) << status_line();
  DbTable* v = db_open("qv_kjv");
  DbIndex* vi = db_index(v, "qv_kjv");
  const char* whole[] = {topic.c_str(), "6994", "", nullptr};
  const char* cut[] = {topic.c_str(), "699", "", nullptr};
  EXPECT_EQ(db_find(v, vi, whole), DB_EXACT);
  EXPECT_NE(db_find(v, vi, cut), DB_EXACT);
  db_closeall();
}

namespace {

// The topics of the topic table, in index order.
std::vector<std::string> topic_names() {
  std::vector<std::string> out;
  DbTable* t = db_open("qv_topic");
  DbIndex* i = db_index(t, "qv_topic");
  char buffer[512];
  char* f[8];
  for (int16_t r = db_first(t, i); r == 1; r = db_next(t, i))
    if (db_read(t, i, f, buffer, sizeof buffer) == 1) out.emplace_back(f[0]);
  db_closeall();
  return out;
}

// The verses whose topic is not in the topic table (hidden from the editor).
int orphan_verses() {
  const std::vector<std::string> topics = topic_names();
  DbTable* v = db_open("qv_kjv");
  DbIndex* i = db_index(v, "qv_kjv");
  char buffer[1024];
  char* f[8];
  int n = 0;
  for (int16_t r = db_first(v, i); r == 1; r = db_next(v, i))
    if (db_read(v, i, f, buffer, sizeof buffer) == 1 &&
        std::find(topics.begin(), topics.end(), std::string(f[1])) == topics.end())
      ++n;
  db_closeall();
  return n;
}

}  // namespace

// Before, adding a topic, deleting a topic and deleting a verse dropped
// their flush's result: the user was told nothing, and a topic delete left
// the topic's verses behind with no topic.
TEST_F(Save, EveryDialogSaysWhenItsChangeDidNotReachTheDisk) {
  struct Case {
    const char* what;
    std::vector<Key> (*keys)();
  };
  const Case cases[] = {
      {"a new topic",
       [] {
         std::vector<Key> k = {K('1'), kEnter};
         for (char c : std::string("Zeal")) k.push_back(K(c));
         k.insert(k.end(), {kEnter, kSnapshotKey, kEsc});
         return k;
       }},
      {"deleting topic Hope",
       [] {
         const std::vector<std::string> t = topic_names();
         std::vector<Key> k = {K('1')};
         const auto hope = std::find(t.begin(), t.end(), "Hope");
         for (auto i = t.begin(); i != hope + 1 && i != t.end(); ++i) k.push_back(kDown);
         k.insert(k.end(), {ext_key(KEY_CODE_DEL), K('Y'), kSnapshotKey, kEsc});
         return k;
       }},
      {"deleting a verse",
       [] {
         return std::vector<Key>{K('1'), kDown, kEnter, kDown, ext_key(KEY_CODE_DEL), K('Y'), kSnapshotKey,
                                 kEsc,   kEsc,  kEsc,   kEsc};
       }},
  };
  for (const Case& c : cases) {
    fresh();
    const std::vector<Key> keys = c.keys();
    pf_fault_fail(PF_OP_SYNC, 0, -1);
    scr_start_virtual(keys);
    ve_run();
    pf_fault_clear();
    db_closeall();
    ASSERT_EQ(scr_snapshots().size(), 1u) << c.what;
    EXPECT_EQ(status_line().rfind("NOT written", 0), 0u) << c.what << ": " << status_line();
    const std::vector<std::string> topics = topic_names();
    EXPECT_EQ(std::count(topics.begin(), topics.end(), "Zeal"), 0) << c.what;
    EXPECT_EQ(orphan_verses(), 0) << c.what;
  }
}
