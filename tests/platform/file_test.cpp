// SPDX-License-Identifier: MIT
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/memfs.h"
#include "platform/names.h"
#include "platform/seam.h"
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
    pf_set_read_only(false);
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

TEST_F(InDir, OnlyRegularFilesOpenAndNoneWaitsOnAFifo) {
  ASSERT_EQ(mkfifo("pipe.db", 0644), 0);
  std::filesystem::create_symlink("/dev/zero", "zero.db");
  // Sparse: no blocks, but larger than a 32-bit offset reaches.
  int big = ::open("big.db", O_RDWR | O_CREAT, 0644);
  ASSERT_GE(big, 0);
  ASSERT_EQ(ftruncate(big, static_cast<off_t>(PF_MAX_FILE) + 10), 0);
  ::close(big);
  for (const char* name : {"pipe.db", "zero.db", "big.db", "C:\\PIPE.DB"}) {
    EXPECT_LT(pf_open(name), 0) << name;  // an open of a FIFO for reading would wait for a writer
    EXPECT_LT(pf_open_readonly(name), 0) << name;
  }
  EXPECT_EQ(errno, EINVAL);
  EXPECT_LT(pf_open_readonly("big.db"), 0);
  EXPECT_EQ(errno, EFBIG);
}

TEST_F(InDir, NewFilesAreNeverOpenedThroughWhatIsThere) {
  TempDir outside;
  write_file_bytes(outside.file("victim"), "precious");
  std::filesystem::create_symlink(outside.file("victim"), "planted.new");
  std::filesystem::create_symlink(outside.file("nothing-yet"), "dangling.new");
  write_file_bytes("exists.new", "mine");
  for (const char* name : {"planted.new", "dangling.new", "exists.new"}) {
    EXPECT_LT(pf_create_new(name), 0) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  EXPECT_EQ(read_file_bytes(outside.file("victim")), "precious");
  EXPECT_FALSE(std::filesystem::exists(outside.file("nothing-yet")));
  EXPECT_EQ(read_file_bytes("exists.new"), "mine");
  int fd = pf_create_new("fresh.new");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pf_write(fd, "abc", 3), 3);
  EXPECT_EQ(pf_sync(fd), 0);
  EXPECT_EQ(pf_close(fd), 0);
  EXPECT_EQ(pf_sync_dir("fresh.new"), 0);
  // A second name never replaces one; a rename replaces the name, never
  // the file a symlink there leads to.
  EXPECT_LT(pf_link("fresh.new", "exists.new"), 0);
  EXPECT_LT(pf_link("fresh.new", "planted.new"), 0);
  EXPECT_EQ(pf_link("fresh.new", "fresh.bak"), 0);
  EXPECT_EQ(pf_rename("fresh.new", "planted.new"), 0);
  EXPECT_FALSE(std::filesystem::is_symlink("planted.new"));
  EXPECT_EQ(read_file_bytes("planted.new"), "abc");
  EXPECT_EQ(read_file_bytes("fresh.bak"), "abc");
  EXPECT_EQ(read_file_bytes(outside.file("victim")), "precious");
  EXPECT_EQ(pf_remove("dangling.new"), 0);
  EXPECT_FALSE(std::filesystem::is_symlink("dangling.new"));
}

TEST_F(InDir, DosNamesNeverFollowASymlinkOutOfTheWorkingDirectory) {
  TempDir outside;
  std::filesystem::create_directory(outside.file("sub"));
  write_file_bytes(outside.file("sub/qv_kjv.db"), "outside");
  write_file_bytes(outside.file("secret"), "outside");
  std::filesystem::create_directory("inner");
  write_file_bytes("inner/qv_kjv.db", "inside");
  std::filesystem::create_directory_symlink(outside.file("sub"), "sub");
  std::filesystem::create_directory_symlink("/etc", "etc");
  std::filesystem::create_symlink(outside.file("secret"), "secret.db");
  std::filesystem::create_symlink(outside.file("none"), "dangle.db");
  std::filesystem::create_directory_symlink("inner", "alias");
  std::filesystem::create_symlink("inner/qv_kjv.db", "same.db");
  EXPECT_EQ(mapped("C:\\sub\\qv_kjv.db"), "<refused>");
  EXPECT_EQ(mapped("C:\\SUB\\NEW.DB"), "<refused>");
  EXPECT_EQ(mapped("C:\\etc\\passwd"), "<refused>");
  EXPECT_EQ(mapped("C:\\secret.db"), "<refused>");
  EXPECT_EQ(mapped("C:\\dangle.db"), "<refused>");
  EXPECT_LT(pf_open("C:\\sub\\qv_kjv"), 0);
  EXPECT_LT(pf_open_readonly("C:\\etc\\passwd"), 0);
  EXPECT_LT(pf_create_new("C:\\SUB\\NEW.DB"), 0);
  EXPECT_FALSE(std::filesystem::exists(outside.file("sub/NEW.DB")));
  // Links that stay inside are names like any other.
  EXPECT_EQ(mapped("C:\\ALIAS\\QV_KJV.DB"), "./alias/qv_kjv.db");
  EXPECT_EQ(mapped("C:\\same.db"), "./same.db");
  int fd = pf_open_readonly("C:\\ALIAS\\QV_KJV.DB");
  EXPECT_GE(fd, 0);
  pf_close(fd);
}

TEST_F(InDir, ReadOnlyModeWritesNothing) {
  write_file_bytes("f.bin", "0123");
  pf_set_read_only(true);
  int fd = pf_open("f.bin");
  ASSERT_GE(fd, 0);
  char c;
  EXPECT_EQ(pf_read(fd, &c, 1), 1);
  EXPECT_EQ(pf_write_at(fd, 0, "x", 1), -1);
  EXPECT_EQ(pf_write(fd, "x", 1), -1);
  EXPECT_EQ(pf_truncate(fd, 0), -1);
  EXPECT_EQ(pf_lock(fd, true), 0);  // the caller holds the lock
  EXPECT_LT(pf_create_new("g.bin"), 0);
  EXPECT_LT(pf_link("f.bin", "h.bin"), 0);
  EXPECT_LT(pf_remove("f.bin"), 0);
  pf_close(fd);
  pf_set_read_only(false);
  EXPECT_EQ(read_file_bytes("f.bin"), "0123");
  EXPECT_FALSE(std::filesystem::exists("g.bin"));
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

// A replacement is all or nothing: with any of its calls failing, the old
// file stays byte for byte and nothing is left beside it; when it succeeds
// the file keeps its permission bits, and a new one gets 0666 less the umask.
TEST_F(InDir, ReplacingAFileIsAllOrNothing) {
  write_file_bytes("out.txt", "old bytes");
  ::chmod("out.txt", 0640);
  long failed = 0;
  for (PfOp op : {PF_OP_OPEN, PF_OP_WRITE, PF_OP_SYNC}) {
    for (int skip = 0; skip < 3; ++skip) {
      pf_fault_fail(op, skip, 1);
      int r = pf_replace_file("out.txt", "new bytes, longer", 17);
      const bool fired = pf_fault_fired() > 0;
      pf_fault_clear();
      // The directory sync after the rename is the only failure not reported.
      if (r != 0) {
        ++failed;
        EXPECT_EQ(read_file_bytes("out.txt"), "old bytes") << op << " " << skip;
      } else {
        EXPECT_TRUE(!fired || op == PF_OP_SYNC) << op << " " << skip;
        write_file_bytes("out.txt", "old bytes");
      }
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename());
      EXPECT_EQ(names, std::vector<std::string>{"out.txt"}) << op << " " << skip;
    }
  }
  EXPECT_GE(failed, 4);
  ASSERT_EQ(pf_replace_file("out.txt", "new", 3), 0);
  EXPECT_EQ(read_file_bytes("out.txt"), "new");
  struct stat st;
  ASSERT_EQ(::stat("out.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  mode_t mask = ::umask(022);
  ASSERT_EQ(pf_replace_file("fresh.txt", "", 0), 0);
  ::umask(mask);
  ASSERT_EQ(::stat("fresh.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(pf_kind("fresh.txt"), PF_KIND_REGULAR);
  std::filesystem::create_symlink("nowhere", "dangling");
  EXPECT_EQ(pf_kind("dangling"), PF_KIND_OTHER);
  EXPECT_EQ(pf_kind("."), PF_KIND_OTHER);
  EXPECT_EQ(pf_kind("missing"), PF_KIND_NONE);
}

// The in-memory back end takes the name changes as the disk does: a link
// never replaces a file, a rename replaces and its handles follow, a
// removal drops the file; a DOS name's root is the working directory.
TEST_F(InDir, TheInMemoryBackEndChangesNames) {
  pf_memfs_clear();
  pf_memfs_enable(true);
  pf_memfs_put("a.db", "aaa");
  pf_memfs_put("b.db", "bbb");
  EXPECT_LT(pf_link("a.db", "B.DB"), 0);
  EXPECT_EQ(pf_link("a.db", "c.db"), 0);
  int fd = pf_open("C:\\A.DB");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pf_rename("a.db", "b.db"), 0);
  EXPECT_EQ(pf_kind("a.db"), PF_KIND_NONE);
  EXPECT_EQ(pf_write_at(fd, 0, "x", 1), 1);  // the handle followed its file
  std::string bytes;
  EXPECT_TRUE(pf_memfs_get("b.db", &bytes));
  EXPECT_EQ(bytes, "xaa");
  EXPECT_TRUE(pf_memfs_get("c.db", &bytes));
  EXPECT_EQ(bytes, "aaa");
  pf_close(fd);
  EXPECT_EQ(pf_remove("c.db"), 0);
  EXPECT_LT(pf_remove("c.db"), 0);
  EXPECT_EQ(pf_kind(dir_.file("b.db").c_str()), PF_KIND_REGULAR);  // the same file by its full name
  EXPECT_EQ(pf_memfs_key("C:\\B.DB"), pf_memfs_key(dir_.file("b.db")));
  ASSERT_EQ(pf_replace_file("b.db", "new", 3), 0);
  EXPECT_TRUE(pf_memfs_get("b.db", &bytes));
  EXPECT_EQ(bytes, "new");
  pf_memfs_clear();
  pf_memfs_enable(false);
}

// The holder of a lock is named from the system's lock table: another
// process holding the file gives its program and process number; a file
// nobody holds, and this process's own lock, give none.
TEST_F(InDir, TheHolderOfALockIsNamed) {
  int fd = ::open("locked.db", O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(pf_lock_holder("C:LOCKED.DB"), "");
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int h = ::open("locked.db", O_RDWR);
    char c = h >= 0 && pf_lock(h, true) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);  // holds the lock until told
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  std::string holder = pf_lock_holder("C:LOCKED.DB");
  EXPECT_NE(holder.find("(process " + std::to_string(child) + ")"), std::string::npos) << holder;
  (void)!::write(done[1], "x", 1);
  int status;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(pf_lock_holder("C:LOCKED.DB"), "");
  int own = ::open("locked.db", O_RDWR);
  ASSERT_EQ(pf_lock(own, true), 0);
  EXPECT_EQ(pf_lock_holder("C:LOCKED.DB"), "");  // this process's own lock
  ::close(own);
  for (int f : {ready[0], ready[1], done[0], done[1]}) ::close(f);
}

// Directories as the rebuild and create look at them: a symlink to a
// directory is one only when followed; a listing has every name, dot files
// too, and neither "." nor "..".
TEST_F(InDir, DirectoriesAreToldAndListed) {
  ASSERT_EQ(pf_make_dir("sub"), 0);
  std::filesystem::create_symlink("sub", "link");
  std::filesystem::create_symlink("nowhere", "dangling");
  const int fd = ::open("sub/.hidden", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct Case {
    const char* name;
    bool followed, not_followed;
  };
  for (const Case& c : {Case{"sub", true, true}, Case{"link", true, false}, Case{"dangling", false, false},
                        Case{"sub/.hidden", false, false}, Case{"missing", false, false}}) {
    EXPECT_EQ(pf_is_dir(c.name, true), c.followed) << c.name;
    EXPECT_EQ(pf_is_dir(c.name, false), c.not_followed) << c.name;
  }
  std::vector<std::string> names;
  ASSERT_EQ(pf_list_dir(".", &names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "link", "sub"}));
  ASSERT_EQ(pf_list_dir("sub", &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{".hidden"});
  EXPECT_EQ(pf_list_dir("missing", &names), -1);
  EXPECT_EQ(pf_list_dir("sub/.hidden", &names), -1);
}
