// SPDX-License-Identifier: MIT
// What a change costs under the write-ahead log, on real files in a
// temporary directory: the syncs of each acknowledged change (the platform
// seam's count of pf_sync and pf_sync_dir calls) are one for each editor
// save (an add, an edit in place, an edit that moves, a delete), a topic
// added or deleted with its verses, and a practice rating; the table files
// are not written between the open and the close (only the log is); after
// the close no log is left and the files are byte for byte those of the
// same session without a log. vu_diz import of 996 verses makes at most 10
// syncs (strace counts fdatasync and fsync).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "dbfiles/sample.h"
#include "dbfiles/schema.h"
#include "platform/seam.h"
#include "practice/store.h"
#include "recmgr/recmgr.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace {

// The files of a directory, by name.
std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out[e.path().filename().string()] = read_file_bytes(e.path().string());
  return out;
}

std::map<std::string, std::string> tables_only(std::map<std::string, std::string> files) {
  std::erase_if(files, [](const auto& f) { return f.first.find(".LOG") != std::string::npos; });
  return files;
}

struct Step {
  const char* what;
  std::function<bool()> run;
};

// An editor's and a practice session's acknowledged changes, in order, on
// the tables of the current directory; `each` is called after every one.
void session(const std::function<void(const char*, bool)>& each) {
  DbTable* topics = db_open("qv_topic");
  DbTable* verses = db_open("qv_kjv");
  ASSERT_NE(topics, nullptr);
  ASSERT_NE(verses, nullptr);
  DbIndex* ti = db_index(topics, "qv_topic");
  DbIndex* vi = db_index(verses, "qv_kjv");
  ASSERT_EQ(db_writable(topics), 1);
  ASSERT_EQ(db_writable(verses), 1);
  CardStore store;
  std::string error;
  bool locked = false;
  ASSERT_TRUE(store_open("KJV", &store, &error, &locked)) << error;
  auto find_verse = [&](const char* topic, const char* number) {
    const char* key[] = {topic, number, nullptr};
    return db_find(verses, vi, key) == DB_EXACT;
  };
  const std::string longer(300, 'w');
  const Step steps[] = {
      {"a topic added",
       [&] {
         const char* f[] = {"Zeal", "900", ""};
         return db_add(topics, nullptr, f) == 1 && db_flush(topics) == 1;
       }},
      {"a verse added",
       [&] {
         const char* f[] = {"901", "Zeal", "Titus 2:14", "Zealous of good works."};
         return db_add(verses, nullptr, f) == 1 && db_flush(verses) == 1;
       }},
      {"a verse edited in place",
       [&] {
         const char* f[] = {"901", "Zeal", "Titus 2:14", "Zealous of good deeds."};
         return find_verse("Zeal", "901") && db_update(verses, vi, f) == 1 && db_flush(verses) == 1;
       }},
      {"a verse edited so that it moves",
       [&] {
         const char* f[] = {"901", "Zeal", "Titus 2:14", longer.c_str()};
         return find_verse("Zeal", "901") && db_update(verses, vi, f) == 1 && db_flush(verses) == 1;
       }},
      {"a second verse added",
       [&] {
         const char* f[] = {"902", "Zeal", "Rom 12:11", "Fervent in spirit."};
         return db_add(verses, nullptr, f) == 1 && db_flush(verses) == 1;
       }},
      {"a verse deleted",
       [&] { return find_verse("Zeal", "902") && db_delete(verses, vi) == 1 && db_flush(verses) == 1; }},
      {"a practice rating",
       [&] {
         int64_t now = 0;
         if (!fsrs::parse_time("2025-03-01T09:00Z", &now)) return false;
         CardRecord c{"Zeal", "901", fsrs::new_card(now), 1};
         c.card = fsrs::review(fsrs::Params{}, c.card, now, fsrs::Rating::Good);
         LogRecord l{"Zeal", "901", now, fsrs::Rating::Good, 1, 0, c.card};
         return store_save_review(&store, c, l);
       }},
      {"a topic deleted with its verses",
       [&] {
         // As the editor deletes a topic: its verses, then the topic, and
         // the verses' flush first only when the two are not one commit.
         bool ok = find_verse("Zeal", "901") && db_delete(verses, vi) == 1;
         if (!db_shares_log(verses, topics)) ok = db_flush(verses) == 1 && ok;
         const char* key[] = {"Zeal", nullptr};
         return ok && db_find(topics, ti, key) == DB_EXACT && db_delete(topics, ti) == 1 &&
                db_flush(topics) == 1;
       }},
  };
  for (const Step& s : steps) {
    pf_stats_reset();
    const bool ok = s.run();
    each(s.what, ok);
  }
  store_close(&store);
  EXPECT_EQ(db_closeall(), 1);
}

}  // namespace

TEST(SyncCount, OneSyncAnAcknowledgedChangeAndTheFilesOfASessionWithoutTheLog) {
  TempDir logged, plain;
  std::string error;
  ASSERT_TRUE(make_sample_database(logged.path(), &error)) << error;
  ASSERT_TRUE(make_sample_database(plain.path(), &error)) << error;
  const std::filesystem::path old = std::filesystem::current_path();
  use_table_groups();
  std::filesystem::current_path(logged.path());
  const std::map<std::string, std::string> before = files_of(logged.path());
  session([&](const char* what, bool ok) {
    EXPECT_TRUE(ok) << what;
    EXPECT_EQ(pf_stats().calls[PF_OP_SYNC], 1) << what << ": syncs";
    // Between the open and the close only the log is written.
    EXPECT_EQ(tables_only(files_of(logged.path())), before) << what << ": a table file was written";
    EXPECT_TRUE(std::filesystem::exists(logged.file("QV_KJV.LOG"))) << what;
  });
  db_use_log(false);
  std::filesystem::current_path(plain.path());
  session([&](const char* what, bool ok) {
    EXPECT_TRUE(ok) << what << " (without the log)";
    std::printf("%s: 1 sync under the log, %lld without it\n", what,
                static_cast<long long>(pf_stats().calls[PF_OP_SYNC]));
  });
  std::filesystem::current_path(old);
  const std::map<std::string, std::string> a = files_of(logged.path()), b = files_of(plain.path());
  EXPECT_EQ(a.size(), b.size()) << "a log is left after the close";
  for (const auto& [name, bytes] : b) {
    ASSERT_EQ(a.count(name), 1u) << name;
    EXPECT_TRUE(a.at(name) == bytes) << name << " differs from the session without the log";
  }
}

// vu_diz import of 996 verses in 143 topics into an empty database.
TEST(SyncCount, AnImportOf996VersesMakesAtMostTenSyncs) {
  if (run_shell("strace -V").status != 0) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  std::mt19937 rng(1);
  static const char* const kWords[] = {"grace", "faith", "love", "hope", "light", "word", "truth", "life"};
  std::string tsv = "topic\tnumber\treference\ttext\n";
  for (int n = 1; n <= 996; ++n) {
    const int topic = (n - 1) / 7 + 1;
    std::string text;
    for (int w = 8 + static_cast<int>(rng() % 33); w > 0; --w)
      text += std::string(text.empty() ? "" : " ") + kWords[rng() % 8];
    tsv += "Topic " + std::to_string(1000 + topic).substr(1) + "\t" + std::to_string(n) + "\tJohn " +
           std::to_string(topic) + ":" + std::to_string((n - 1) % 7 + 1) + "\t" + text + "\n";
  }
  write_file_bytes(dir.file("verses.tsv"), tsv);
  const std::string bin = VU_DIZ_BIN;
  ASSERT_EQ(run_shell(bin + " create " + dir.path() + "/db").status, 0);
  const std::string trace = dir.file("trace");
  // (LeakSanitizer cannot run under strace.)
  CommandResult r = run_shell("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o " + trace +
                              " -e trace=fdatasync,fsync,sync_file_range,syncfs,msync " + bin + " import " +
                              dir.file("verses.tsv") + " " + dir.path() + "/db");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Added 143 topics and 996 verses"), std::string::npos) << r.out;
  const std::string calls = read_file_bytes(trace);
  int syncs = 0;
  for (size_t at = 0; (at = calls.find("sync", at)) != std::string::npos; at = calls.find('\n', at)) ++syncs;
  std::printf("vu_diz import of 996 verses: %d syncs\n", syncs);
  EXPECT_LE(syncs, 10) << calls;
  EXPECT_GE(syncs, 1) << calls;
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/db/QV_KJV.LOG"));
  CommandResult check = run_shell(bin + " check " + dir.path() + "/db");
  EXPECT_EQ(check.status, 0) << check.out;
}
