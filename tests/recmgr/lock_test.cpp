// SPDX-License-Identifier: MIT
// One writer at a time, and flushes that reach the disk.
#include <sys/wait.h>
#include <unistd.h>

#include "support/db_fixture.h"

namespace {
class Lock : public DbFixture {};
}  // namespace

TEST_F(Lock, ASecondProgramCannotOpenAnOpenTable) {
  make_verse_database();
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    DbTable* t = db_open("qv_kjv");
    char c = t != nullptr ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);  // hold the table until told
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(db_open("qv_kjv"), nullptr);
  EXPECT_EQ(db_errno, DBE_LOCKED);
  EXPECT_NE(db_open("qv_topic"), nullptr);  // other tables are free
  (void)!write(done[1], "x", 1);
  int status;
  waitpid(child, &status, 0);
  EXPECT_NE(db_open("qv_kjv"), nullptr);  // the lock went with the process
}

TEST_F(Lock, FlushSyncsBothFiles) {
  make_verse_database();
  DbTable* t = db_open("qv_kjv");
  ASSERT_NE(t, nullptr);
  pf_stats_reset();
  ASSERT_EQ(db_flush(t), 1);
  EXPECT_EQ(pf_stats().calls[PF_OP_SYNC], 2);  // the data file, then the index file
  pf_fault_fail(PF_OP_SYNC, 0, 1);             // the data file's
  EXPECT_EQ(db_flush(t), -1);
  EXPECT_EQ(db_errno, DBE_DATA_IO);
  pf_fault_fail(PF_OP_SYNC, 1, 1);  // the index file's
  EXPECT_EQ(db_flush(t), -1);
  EXPECT_EQ(db_errno, DBE_BTREE);
}
