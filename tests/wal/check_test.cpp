// SPDX-License-Identifier: MIT
// The checker and the dump: a sound log with commits and a dropped tail is
// described, not faulted; a broken overlay is found; and a commit costs one
// sync of the log and nothing else.
#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/names.h"
#include "support/temp_dir.h"
#include "wal/internal.h"
#include "wal_fixture.h"

namespace {

// Leaves a log with two commits and an uncommitted write after them.
void leave_log_with_tail() {
  walt::fresh(walt::initial_files());
  Wal* log = nullptr;
  ASSERT_EQ(walt::open_group(&log), WAL_OK);
  ASSERT_EQ(wal_write(wal_attach(log, "qv_topic.db"), 10, "hello", 5), WAL_OK);
  ASSERT_EQ(wal_commit(log), WAL_OK);
  const std::string big(40000, 'b');
  ASSERT_EQ(wal_write(wal_attach(log, "QV_KJV.DB"), 0, big.data(), static_cast<int32_t>(big.size())), WAL_OK);
  ASSERT_EQ(wal_set_length(wal_attach(log, "QV_TOPIC.IDX"), 10), WAL_OK);
  ASSERT_EQ(wal_commit(log), WAL_OK);
  ASSERT_EQ(wal_write(wal_attach(log, "QV_KJV.DB"), 5, "never", 5), WAL_OK);
  wal_abandon(log);
}

}  // namespace

TEST(WalCheck, ASoundLogIsDescribedNotFaulted) {
  leave_log_with_tail();
  WalCheckReport report;
  EXPECT_EQ(wal_check_file(walt::kLog, &report), 0) << walt::first_problem(report.problems);
  EXPECT_EQ(report.transactions, 2);
  ASSERT_EQ(report.notes.size(), 2u);
  EXPECT_NE(report.notes[0].find("QV_KJV.LOG offset 1024: 2 committed transactions"), std::string::npos)
      << report.notes[0];
  EXPECT_NE(report.notes[1].find("bytes after the last commit"), std::string::npos) << report.notes[1];
  std::string dump;
  EXPECT_TRUE(wal_dump_file(walt::kLog, &dump));
  for (const char* want :
       {"QV_KJV.LOG offset 0: header copy 0: version 1, generation 1",
        "QV_KJV.LOG offset 608:   file 1 QV_TOPIC.IDX, 2000 bytes",
        "QV_KJV.LOG offset 1024: transaction 1 write QV_TOPIC.DB offset 10, 5 bytes (whole)",
        "transaction 2 write QV_KJV.DB offset 0, 16384 bytes (whole)",
        "transaction 2 write QV_KJV.DB offset 16384, 16384 bytes (2 fragments)",
        "transaction 2 length of QV_TOPIC.IDX 10 (whole)", "transaction 2 commit after 4 records (whole)",
        "transaction 3 write QV_KJV.DB offset 5, 5 bytes",
        "records end: unwritten bytes; 2 committed transactions"})
    EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
  // Reading it changed nothing, and recovery then takes the two commits.
  Wal* log = nullptr;
  WalOpenInfo info;
  ASSERT_EQ(walt::open_group(&log, &info), WAL_OK);
  EXPECT_EQ(info.recovered, 2);
  EXPECT_GT(info.dropped_bytes, 0);
  walt::Files seen;
  ASSERT_TRUE(walt::read_all(log, &seen));
  EXPECT_EQ(seen[0].substr(10, 5), "hello");
  EXPECT_EQ(seen[1].size(), 10u);
  EXPECT_EQ(seen[2], std::string(40000, 'b'));
  EXPECT_EQ(wal_close(log), WAL_OK);
  walt::done();
}

TEST(WalCheck, TheStateCheckerFindsABrokenOverlay) {
  walt::fresh(walt::initial_files());
  Wal* log = nullptr;
  ASSERT_EQ(walt::open_group(&log), WAL_OK);
  ASSERT_EQ(wal_write(wal_attach_index(log, 0), 0, "abc", 3), WAL_OK);
  std::vector<std::string> problems;
  EXPECT_EQ(wal_check_state(log, &problems), 0);
  struct Case {
    const char* what;
    std::function<void(Wal*)> breaks;
  };
  const Case kCases[] = {
      {"an extent past the file's length",
       [](Wal* l) {
         l->files[0].pending.extents[5000] = WalExtent{10, 1100};
       }},
      {"overlapping extents",
       [](Wal* l) {
         l->files[0].pending.extents[1] = WalExtent{10, 1100};
       }},
      {"an extent outside the log's records", [](Wal* l) { l->files[0].pending.extents[0].log_pos = 90000; }},
      {"a committed end off its sector", [](Wal* l) { l->committed_end = 1100; }},
  };
  for (const Case& c : kCases) {
    Wal copy = *log;
    for (WalFile& f : copy.files) f.log = &copy;
    c.breaks(&copy);
    problems.clear();
    EXPECT_GT(wal_check_state(&copy, &problems), 0) << c.what;
    if (!problems.empty()) {
      EXPECT_EQ(problems[0].rfind("QV_KJV.LOG offset ", 0), 0u) << problems[0];
    }
  }
  wal_abandon(log);
  walt::done();
}

// What a commit costs: each write one write call, the commit one more and
// one sync, of the log only; no byte of a table file written.
TEST(WalCheck, ACommitIsOneSyncOfTheLog) {
  walt::fresh(walt::initial_files());
  Wal* log = nullptr;
  ASSERT_EQ(walt::open_group(&log), WAL_OK);
  const walt::Files before = walt::disk_files();
  pf_stats_reset();
  const std::string page(512, 'p');
  for (int i = 0; i < walt::kCount; ++i)
    ASSERT_EQ(wal_write(wal_attach_index(log, i), 512, page.data(), 512), WAL_OK);
  ASSERT_EQ(wal_commit(log), WAL_OK);
  EXPECT_EQ(pf_stats().calls[PF_OP_SYNC], 1);
  EXPECT_EQ(pf_stats().calls[PF_OP_WRITE], walt::kCount + 1);
  EXPECT_EQ(walt::disk_files(), before);
  EXPECT_EQ(wal_commit(log), WAL_OK);  // nothing to commit: nothing written or synced
  EXPECT_EQ(pf_stats().calls[PF_OP_SYNC], 1);
  // Reads of those pages come from the log, one read each.
  pf_stats_reset();
  std::string got(512, '\0');
  int32_t n = 0;
  ASSERT_EQ(wal_read(wal_attach_index(log, 1), 512, got.data(), 512, &n), WAL_OK);
  EXPECT_EQ(got, page);
  EXPECT_EQ(pf_stats().calls[PF_OP_READ], 1);
  ASSERT_EQ(wal_close(log), WAL_OK);
  walt::done();
}

// On the disk: the log made, a second opener refused while the group is
// held, a program that stops recovered by the next, and a clean close that
// leaves the files and no log.
TEST(WalCheck, OnTheDiskLockedRecoveredAndRemoved) {
  TempDir dir;
  std::vector<std::string> paths;
  for (const char* n : {"QV_TOPIC.DB", "QV_KJV.DB"}) {
    paths.push_back(dir.file(n));
    ASSERT_EQ(pf_replace_file(paths.back().c_str(), "0123456789", 10), 0);
  }
  const std::string log_path = dir.file("QV_KJV.LOG");
  const char* files[] = {paths[0].c_str(), paths[1].c_str()};
  Wal* log = nullptr;
  WalOpenInfo info;
  ASSERT_EQ(wal_open(WalConfig{}, log_path.c_str(), files, 2, &log, &info), WAL_OK);
  EXPECT_TRUE(info.created);
  Wal* second = nullptr;
  EXPECT_EQ(wal_open(WalConfig{}, log_path.c_str(), files, 2, &second), WAL_E_LOCKED);
  EXPECT_EQ(second, nullptr);
  ASSERT_EQ(wal_write(wal_attach(log, "qv_kjv.db"), 8, "abcdef", 6), WAL_OK);
  ASSERT_EQ(wal_commit(log), WAL_OK);
  EXPECT_EQ(read_file_bytes(paths[1]), "0123456789");  // the table untouched until a checkpoint
  wal_abandon(log);
  ASSERT_EQ(wal_open(WalConfig{}, log_path.c_str(), files, 2, &log, &info), WAL_OK);
  EXPECT_EQ(info.recovered, 1);
  EXPECT_EQ(read_file_bytes(paths[1]), "01234567abcdef");
  ASSERT_EQ(wal_close(log), WAL_OK);
  EXPECT_EQ(pf_kind(log_path.c_str()), PF_KIND_NONE);
  EXPECT_EQ(read_file_bytes(paths[0]), "0123456789");
}
