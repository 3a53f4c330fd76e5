// SPDX-License-Identifier: MIT
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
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
  // Links that stay inside map as names, but no open follows a symlink,
  // neither among a DOS name's folders nor at its end.
  EXPECT_EQ(mapped("C:\\ALIAS\\QV_KJV.DB"), "./alias/qv_kjv.db");
  EXPECT_EQ(mapped("C:\\same.db"), "./same.db");
  for (const char* name : {"C:\\ALIAS\\QV_KJV.DB", "C:\\same.db", "same.db"}) {
    EXPECT_LT(pf_open_readonly(name), 0) << name;
    EXPECT_LT(pf_open(name), 0) << name;
  }
  int fd = pf_open_readonly("C:\\INNER\\QV_KJV.DB");
  EXPECT_GE(fd, 0);
  pf_close(fd);
}

namespace {

// What the open pause does in the races below: set by each case.
std::function<void()> g_swap;
void swap_now(const char*) {
  if (g_swap) std::exchange(g_swap, nullptr)();
}

}  // namespace

// No name is looked at and then opened: the open pause (between the walk of
// a name's folders and the open of its last part) swaps the file for a
// symlink to a table outside, or a folder for a symlink to a directory
// outside. The open then fails or opens the file that was there, and never
// reaches the outside one.
TEST_F(InDir, ANameChangedBeforeTheOpenNeverLeadsOutside) {
  TempDir outside;
  write_file_bytes(outside.file("qv_kjv.db"), "outside");
  struct Case {
    const char* what;
    const char* name;
    std::function<void()> swap;
  };
  const std::string out_db = outside.file("qv_kjv.db");
  // Moves what is at `at` aside (when anything is) and puts a symlink there.
  auto plant = [](const std::string& at, const std::string& target) {
    std::error_code ec;
    std::filesystem::rename(at, at + ".old", ec);
    std::filesystem::create_symlink(target, at);
  };
  const Case cases[] = {
      {"the file, by DOS name", "C:\\QV_KJV.DB", [&] { plant("qv_kjv.db", out_db); }},
      {"the file, by host path", "qv_kjv.db", [&] { plant("qv_kjv.db", out_db); }},
      {"the file in a folder", "C:\\DATA\\QV_KJV.DB", [&] { plant("data/qv_kjv.db", out_db); }},
      {"the folder", "C:\\DATA\\QV_KJV.DB", [&] { plant("data", outside.path()); }},
  };
  pf_set_open_pause(swap_now);
  for (const Case& c : cases) {
    for (int how = 0; how < 3; ++how) {  // pf_open, pf_open_readonly, pf_create_new
      for (const char* n : {"qv_kjv.db", "qv_kjv.db.old", "data", "data.old"}) std::filesystem::remove_all(n);
      std::filesystem::create_directory("data");
      write_file_bytes("qv_kjv.db", "inside");
      write_file_bytes("data/qv_kjv.db", "inside");
      if (how == 2)
        std::filesystem::remove(std::string(c.name).find("DATA") != std::string::npos ? "data/qv_kjv.db"
                                                                                      : "qv_kjv.db");
      g_swap = c.swap;
      int fd = how == 0 ? pf_open(c.name) : how == 1 ? pf_open_readonly(c.name) : pf_create_new(c.name);
      if (fd >= 0) {
        char buf[16] = {};
        int32_t n = pf_read_at(fd, 0, buf, sizeof buf - 1);
        EXPECT_TRUE(n == 0 || std::string(buf) == "inside") << c.what << " " << how << ": " << buf;
        if (how < 2) {
          EXPECT_EQ(pf_write_at(fd, 0, "X", 1), how == 0 ? 1 : -1);
        }
        pf_close(fd);
      }
      EXPECT_EQ(read_file_bytes(out_db), "outside") << c.what << " " << how;
      EXPECT_FALSE(std::filesystem::exists(outside.file("QV_KJV.DB"))) << c.what << " " << how;
    }
  }
  pf_set_open_pause(nullptr);
}

// A replacement keeps the old file's owner and group, and its permission
// bits less set-user-ID, set-group-ID, sticky and world-write (said to the
// caller); the mode is given once the bytes are written, so that a
// read-only file is replaced too.
TEST_F(InDir, AReplacementKeepsOwnerGroupAndSafeModeBits) {
  struct Case {
    mode_t before, after;
    bool dropped;
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : {Case{0640, 0640, false}, Case{0444, 0444, false}, Case{06777, 0775, true},
                        Case{01755, 0755, false}, Case{0606, 0604, true}}) {
    write_file_bytes("out.txt", "old bytes");
    ASSERT_EQ(::chmod("out.txt", c.before), 0);
    if (root) {
      ASSERT_EQ(::chown("out.txt", 65534, 65534), 0);
    }
    bool dropped = false;
    ASSERT_EQ(pf_replace_file("out.txt", "new", 3, &dropped), 0) << std::oct << c.before;
    EXPECT_EQ(read_file_bytes("out.txt"), "new");
    struct stat st;
    ASSERT_EQ(::stat("out.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
    EXPECT_EQ(dropped, c.dropped) << std::oct << c.before;
    if (root) {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    } else {
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
    // A file made beside and renamed over it keeps the same.
    write_file_bytes("made.new", "made");
    ASSERT_EQ(::chmod("made.new", 0600), 0);
    dropped = false;
    ASSERT_EQ(pf_rename_keeping("made.new", "out.txt", &dropped), 0);
    ASSERT_EQ(::stat("out.txt", &st), 0);
    EXPECT_EQ(read_file_bytes("out.txt"), "made");
    EXPECT_EQ(st.st_mode & 07777, c.after & ~static_cast<mode_t>(S_IWOTH)) << std::oct << c.before;
    EXPECT_FALSE(dropped);  // the bit was gone already
    if (root) {
      EXPECT_EQ(st.st_uid, 65534u);
    }
  }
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

// Read-only mode reads through windows of the files: every read must give
// what a positioned read of the file gives, at every offset and length up
// to the end and past it, with more files than windows (a window reused),
// a handle closed and its number given to another file, the mode left and
// the file changed, and a read the fault seam fails.
TEST_F(InDir, ReadOnlyReadsGiveTheFilesBytes) {
  std::vector<std::string> bytes;
  for (int f = 0; f < 6; ++f) {
    std::string b(static_cast<size_t>(1000 + f * 2500), '\0');
    for (size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<char>((i * 7 + static_cast<size_t>(f) * 13) % 251);
    bytes.push_back(b);
    write_file_bytes("f" + std::to_string(f) + ".bin", b);
  }
  pf_set_read_only(true);
  std::vector<int> fds;
  for (int f = 0; f < 6; ++f) fds.push_back(pf_open(("f" + std::to_string(f) + ".bin").c_str()));
  for (int fd : fds) ASSERT_GE(fd, 0);
  std::mt19937 rng(5);
  std::vector<char> got(6000);
  auto expect_read = [&](size_t f, int32_t offset, int32_t size) {
    const std::string& b = bytes[f];
    const int32_t n = offset >= static_cast<int32_t>(b.size())
                          ? 0
                          : std::min<int32_t>(size, static_cast<int32_t>(b.size()) - offset);
    ASSERT_EQ(pf_read_at(fds[f], offset, got.data(), size), n) << f << " " << offset << " " << size;
    if (n > 0) {
      ASSERT_EQ(std::string(got.data(), static_cast<size_t>(n)),
                b.substr(static_cast<size_t>(offset), static_cast<size_t>(n)))
          << f << " " << offset << " " << size;
    }
  };
  for (int round = 0; round < 4000; ++round) {
    const size_t f = rng() % 6;
    // Mostly walks forward in small steps, as a table's records lie; now and then anywhere.
    const auto offset = static_cast<int32_t>(rng() % (bytes[f].size() + 600));
    const auto size = static_cast<int32_t>(rng() % 4 == 0 ? rng() % 6000 : rng() % 600);
    expect_read(f, offset, size);
  }
  // A handle closed and its number reused by another file: the other's bytes.
  expect_read(0, 0, 100);  // a window of it now
  const int was = fds[0];
  pf_close(fds[0]);
  write_file_bytes("g.bin", "another file");
  bytes[0] = "another file";
  fds[0] = pf_open("g.bin");
  ASSERT_EQ(fds[0], was);  // the lowest free number again
  expect_read(0, 0, 100);
  // A read the fault seam fails fails, and the next one reads again.
  pf_fault_fail(PF_OP_READ, 0, 1);
  EXPECT_EQ(pf_read_at(fds[1], 0, got.data(), 10), -1);
  expect_read(1, 0, 10);
  for (int fd : fds) pf_close(fd);
  // The mode left, a file changed, the mode entered again: the new bytes.
  pf_set_read_only(false);
  int fd = pf_open("f2.bin");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pf_write_at(fd, 0, "changed", 7), 7);
  pf_close(fd);
  bytes[2].replace(0, 7, "changed");
  pf_set_read_only(true);
  fds[2] = pf_open("f2.bin");
  expect_read(2, 0, 50);
  pf_close(fds[2]);
  pf_set_read_only(false);
}

// A sync reaches the disk only for a handle written since its last sync; a
// failed sync leaves it to be tried again.
// Reads from the mapping and by pread give the same bytes as a model of
// the file through two handles on it, growing and cut through either, and
// growing and cut by an outside writer that the layer does not see. A cut
// by the outsider under a mapped read is an I/O error, never a crash, and
// the read after it gives what the file holds.
TEST_F(InDir, MappedReadsGiveWhatPreadGivesAsTheFileChanges) {
  const bool was = pf_mapped_reads();
  for (const bool map : {true, false}) {
    SCOPED_TRACE(map ? "mapped" : "pread");
    pf_set_mapped_reads(map);
    write_file_bytes("m.bin", std::string(3000, 'a'));
    std::string model(3000, 'a');
    const int h[2] = {pf_open("m.bin"), pf_open("m.bin")};
    ASSERT_GE(h[0], 0);
    ASSERT_GE(h[1], 0);
    const int outside = ::open("m.bin", O_RDWR | O_CLOEXEC);
    ASSERT_GE(outside, 0);
    std::mt19937 rng(map ? 11 : 12);
    std::vector<char> got(9000);
    const int64_t mapped_before = pf_stats().mapped_reads;
    for (int round = 0; round < 3000; ++round) {
      const int fd = h[rng() % 2];
      const auto offset = static_cast<int32_t>(rng() % (model.size() + 700));
      const auto size = static_cast<int32_t>(rng() % 700);
      switch (rng() % 8) {
        case 0: {  // a write through the layer, maybe past the end
          std::string b(static_cast<size_t>(size), static_cast<char>('b' + round % 20));
          ASSERT_EQ(pf_write_at(fd, offset, b.data(), size), size);
          if (model.size() < static_cast<size_t>(offset) + b.size())
            model.resize(static_cast<size_t>(offset) + b.size());
          model.replace(static_cast<size_t>(offset), b.size(), b);
          break;
        }
        case 1: {  // a cut through the layer
          const auto to = static_cast<int32_t>(rng() % (model.size() + 1));
          ASSERT_EQ(pf_truncate(fd, to), 0);
          model.resize(static_cast<size_t>(to));
          break;
        }
        case 2: {  // the outsider appends
          std::string b(static_cast<size_t>(size), 'z');
          ASSERT_EQ(::pwrite(outside, b.data(), b.size(), static_cast<off_t>(model.size())),
                    static_cast<ssize_t>(b.size()));
          model += b;
          break;
        }
        default: {
          const int32_t n = offset >= static_cast<int32_t>(model.size())
                                ? 0
                                : std::min<int32_t>(size, static_cast<int32_t>(model.size()) - offset);
          ASSERT_EQ(pf_read_at(fd, offset, got.data(), size), n) << round << " " << offset << " " << size;
          if (n > 0) {
            ASSERT_EQ(std::string(got.data(), static_cast<size_t>(n)),
                      model.substr(static_cast<size_t>(offset), static_cast<size_t>(n)))
                << round;
          }
        }
      }
    }
    // The outsider cuts the file to nothing under a read of its first
    // pages' bytes: mapped, the read faults and fails; by pread it is short.
    model.resize(9000, 'q');
    ASSERT_EQ(pf_write_at(h[0], 0, model.data(), 9000), 9000);
    ASSERT_EQ(::ftruncate(outside, 0), 0);
    EXPECT_EQ(pf_read_at(h[0], 100, got.data(), 5000), map ? -1 : 0);
    EXPECT_EQ(pf_read_at(h[0], 100, got.data(), 5000), 0);  // what the file holds now
    EXPECT_EQ(pf_stats().mapped_reads > mapped_before, map);
    ::close(outside);
    pf_close(h[0]);
    pf_close(h[1]);
  }
  pf_set_mapped_reads(was);
}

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

// A tree removed as a private copy's directory is: everything below it,
// a symlink only as a name (what it leads to stays), a failing removal
// left in place for the next try; the directories a caller gets.
TEST_F(InDir, TreesAreRemovedWithoutFollowingSymlinks) {
  ASSERT_EQ(pf_make_dir("keep"), 0);
  write_file_bytes("keep/precious", "x");
  ASSERT_EQ(pf_make_dir("tree"), 0);
  ASSERT_EQ(pf_make_dir("tree/sub"), 0);
  write_file_bytes("tree/a.db", "a");
  write_file_bytes("tree/sub/b.idx", "b");
  std::filesystem::create_symlink("../keep", "tree/to_keep");
  std::filesystem::create_symlink("../keep/precious", "tree/sub/to_file");
  // The first removal fails: nothing is lost, and the tree is still whole enough to remove.
  pf_fault_fail(PF_OP_WRITE, 0, 1);
  EXPECT_EQ(pf_remove_tree("tree"), -1);
  pf_fault_clear();
  EXPECT_EQ(pf_remove_tree("tree"), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("tree")));
  EXPECT_EQ(read_file_bytes("keep/precious"), "x");
  std::filesystem::create_symlink("keep", "link");
  EXPECT_EQ(pf_remove_tree("link"), -1);  // a symlink to a directory is not a tree to remove
  EXPECT_EQ(pf_remove_tree("missing"), -1);
  EXPECT_EQ(read_file_bytes("keep/precious"), "x");

  EXPECT_EQ(pf_working_dir(), std::filesystem::current_path().string());
  write_file_bytes("script", "#!/bin/sh\n");
  EXPECT_FALSE(pf_can_run("script"));
  std::filesystem::permissions("script", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  EXPECT_TRUE(pf_can_run("script"));
  EXPECT_FALSE(pf_can_run("missing"));
}

TEST_F(InDir, TheTemporaryDirectoryComesFromTheEnvironment) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ASSERT_EQ(pf_make_dir("tmp"), 0);
  const std::string here = std::filesystem::current_path().string() + "/tmp";
  ::setenv("TMPDIR", here.c_str(), 1);
  EXPECT_EQ(pf_temp_dir(), here);
  ::setenv("TMPDIR", (here + "/missing").c_str(), 1);
  EXPECT_EQ(pf_temp_dir(), "");
  if (old != nullptr)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}
