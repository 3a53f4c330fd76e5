#include "platform/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "support/temp_dir.h"

namespace {

// Runs the test body with the working directory set to a temporary one.
class InDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    pf_fault_clear();
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    pf_fault_clear();
    pf_clear_drive_double();
  }
  TempDir dir_;
  std::filesystem::path old_;
};

std::string mapped(const char* name) {
  char out[512];
  return pf_map_name(name, out, sizeof out) ? out : "<refused>";
}

}  // namespace

TEST_F(InDir, DosNamesMapBelowTheWorkingDirectoryIgnoringCase) {
  write_file_bytes("qv_topic.db", "x");
  std::filesystem::create_directory("Data");
  write_file_bytes("Data/QV_KJV.IDX", "y");
  EXPECT_EQ(mapped("C:\\QV_TOPIC.DB"), "./qv_topic.db");
  EXPECT_EQ(mapped("c:/qv_topic.db"), "./qv_topic.db");
  EXPECT_EQ(mapped("C:\\DATA\\qv_kjv.idx"), "./Data/QV_KJV.IDX");
  EXPECT_EQ(mapped("C:\\MISSING.DB"), "./MISSING.DB");  // a missing last part is kept
  EXPECT_EQ(mapped("C:\\NODIR\\X.DB"), "<refused>");
  EXPECT_EQ(mapped("C:\\..\\etc\\passwd"), "<refused>");
  EXPECT_EQ(mapped("C:\\DATA\\..\\..\\x"), "<refused>");
  EXPECT_EQ(mapped("D:\\QV_TOPIC.DB"), "<refused>");
  EXPECT_EQ(mapped("plain/host/path"), "plain/host/path");

  int fd = pf_open("C:\\QV_TOPIC.DB");
  ASSERT_GE(fd, 0);
  char c;
  EXPECT_EQ(pf_read(fd, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(pf_close(fd), 0);
  EXPECT_LT(pf_open("C:\\NOT_THERE.DB"), 0);  // never creates
  EXPECT_FALSE(std::filesystem::exists("NOT_THERE.DB"));
  EXPECT_LT(pf_open("C:\\DATA"), 0);  // a directory is not a file
}

TEST_F(InDir, ExactMatchWinsOverCaseInsensitiveOne) {
  write_file_bytes("a.db", "lower");
  write_file_bytes("A.DB", "upper");
  EXPECT_EQ(mapped("C:\\A.DB"), "./A.DB");
  EXPECT_EQ(mapped("C:\\a.db"), "./a.db");
}

TEST_F(InDir, CurrentDriveAndDirectory) {
  char buf[80];
  EXPECT_EQ(pf_current_drive(), 2);
  ASSERT_TRUE(pf_current_dir(3, buf, sizeof buf));
  EXPECT_STREQ(buf, "");
  EXPECT_FALSE(pf_current_dir(4, buf, sizeof buf));  // D: does not exist
  pf_set_drive_double(2, "WORK");
  ASSERT_TRUE(pf_current_dir(3, buf, sizeof buf));
  EXPECT_STREQ(buf, "WORK");
  EXPECT_FALSE(pf_current_dir(1, buf, sizeof buf));
  pf_clear_drive_double();
  ASSERT_TRUE(pf_current_dir(3, buf, sizeof buf));
  EXPECT_STREQ(buf, "");
}

TEST_F(InDir, SeekReadWriteAndShortReads) {
  write_file_bytes("f.bin", "0123456789");
  int fd = pf_open("f.bin");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pf_seek(fd, 0, PF_SEEK_END), 10);
  EXPECT_EQ(pf_seek(fd, 8, PF_SEEK_SET), 8);
  char buf[8];
  EXPECT_EQ(pf_read(fd, buf, 8), 2);  // short at the end of the file
  EXPECT_EQ(pf_seek(fd, 10, PF_SEEK_SET), 10);
  EXPECT_EQ(pf_write(fd, "ab", 2), 2);
  EXPECT_EQ(pf_sync(fd), 0);
  pf_close(fd);
  EXPECT_EQ(read_file_bytes("f.bin"), "0123456789ab");
}

TEST_F(InDir, FaultSeamFailsChosenCallsThenRecovers) {
  write_file_bytes("f.bin", "0123456789");
  int fd = pf_open("f.bin");
  ASSERT_GE(fd, 0);
  char buf[4];
  pf_fault_fail(PF_OP_READ, 1, 2);  // the second and third reads fail
  EXPECT_EQ(pf_read(fd, buf, 1), 1);
  EXPECT_EQ(pf_read(fd, buf, 1), -1);
  EXPECT_EQ(pf_read(fd, buf, 1), -1);
  EXPECT_EQ(pf_read(fd, buf, 1), 1);
  pf_fault_fail(PF_OP_WRITE, 0, -1);  // every write from now on
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pf_write(fd, "z", 1), -1);
  pf_fault_clear();
  pf_fault_short_write(0, 1);
  EXPECT_EQ(pf_seek(fd, 0, PF_SEEK_SET), 0);
  EXPECT_EQ(pf_write(fd, "AB", 2), 1);  // cut short, and the caller sees it
  EXPECT_EQ(pf_write(fd, "CD", 2), 2);
  pf_fault_fail(PF_OP_SEEK, 0, 1);
  EXPECT_EQ(pf_seek(fd, 0, PF_SEEK_SET), -1);
  pf_fault_fail(PF_OP_SYNC, 0, 1);
  EXPECT_EQ(pf_sync(fd), -1);
  pf_close(fd);
  pf_fault_fail(PF_OP_OPEN, 0, 1);
  EXPECT_LT(pf_open("f.bin"), 0);
  fd = pf_open("f.bin");
  EXPECT_GE(fd, 0);
  pf_close(fd);
  EXPECT_EQ(read_file_bytes("f.bin"), "ACD3456789");
}

// A sync reaches the disk only for a handle written since its last sync; a
// failed sync leaves it to be tried again.
TEST_F(InDir, SyncSkipsHandlesWithNothingWritten) {
  write_file_bytes("f.bin", "0123456789");
  int fd = pf_open("f.bin");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pf_sync(fd), 0);  // written by other means than this layer's
  pf_stats_reset();
  EXPECT_FALSE(pf_unsynced(fd));
  EXPECT_EQ(pf_sync(fd), 0);
  EXPECT_EQ(pf_stats().syncs, 0);
  EXPECT_EQ(pf_stats().calls[PF_OP_SYNC], 1);  // the seam still sees it
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  for (const Case& c : std::vector<Case>{{"write", [&] { pf_write(fd, "a", 1); }},
                                         {"write at", [&] { pf_write_at(fd, 3, "b", 1); }},
                                         {"truncate", [&] { pf_truncate(fd, 8); }}}) {
    pf_stats_reset();
    c.change();
    EXPECT_TRUE(pf_unsynced(fd)) << c.what;
    pf_fault_fail(PF_OP_SYNC, 0, 1);
    EXPECT_EQ(pf_sync(fd), -1) << c.what;
    EXPECT_TRUE(pf_unsynced(fd)) << c.what;
    EXPECT_EQ(pf_sync(fd), 0) << c.what;
    EXPECT_FALSE(pf_unsynced(fd)) << c.what;
    EXPECT_EQ(pf_sync(fd), 0) << c.what;
    EXPECT_EQ(pf_stats().syncs, 1) << c.what;
  }
  int other = pf_open("f.bin");  // written through one handle, synced through another
  pf_write(fd, "c", 1);
  EXPECT_TRUE(pf_unsynced(other));
  EXPECT_EQ(pf_sync(other), 0);
  EXPECT_FALSE(pf_unsynced(fd));
  pf_write(fd, "d", 1);
  pf_close(fd);
  pf_close(other);
  fd = pf_open("f.bin");  // closed unsynced: a later handle still syncs it
  EXPECT_TRUE(pf_unsynced(fd));
  pf_stats_reset();
  EXPECT_EQ(pf_sync(fd), 0);
  EXPECT_EQ(pf_stats().syncs, 1);
  pf_close(fd);
}
