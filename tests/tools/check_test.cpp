// SPDX-License-Identifier: MIT
// vu_diz check on the sample database and on a table of fixtures, each of
// which breaks exactly one invariant that must be reported by name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>

#include "btree/btree.h"
#include "dbfiles/sample.h"
#include "recmgr/recmgr.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace {

CommandResult vu_diz(const std::string& args) {
  return run_shell(std::string(VU_DIZ_BIN) + " " + args);
}

// Runs f with the working directory in dir and the KJV tables open.
void with_tables(const std::string& dir,
                 const std::function<void(DbTable*, DbIndex*, DbTable*, DbIndex*)>& f) {
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  DbTable* t = db_open("qv_topic");
  DbTable* v = db_open("qv_kjv");
  f(t, db_index(t, "qv_topic"), v, db_index(v, "qv_kjv"));
  db_closeall();
  std::filesystem::current_path(old);
}

void add_verse(DbTable* v, const std::string& number, const std::string& topic, const std::string& text) {
  const char* f[] = {number.c_str(), topic.c_str(), "Ref 1:1", text.c_str()};
  ASSERT_EQ(db_add(v, nullptr, f), 1);
}

std::string hashes(const std::string& dir) {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out += e.path().filename().string() + ":" +
           std::to_string(std::hash<std::string>{}(read_file_bytes(e.path()))) + ";";
  return out;
}

}  // namespace

TEST(Check, SampleIsCleanAndNotAByteIsWritten) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  std::string before = hashes(dir.path());
  CommandResult r = vu_diz("check " + dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "No problems found in 8 tables.\n");  // with the practice tables
  EXPECT_EQ(hashes(dir.path()), before);
  EXPECT_EQ(vu_diz("check " + dir.path() + " --translation KJV").out, "No problems found in 4 tables.\n");
  EXPECT_EQ(vu_diz("check " + dir.path() + "/missing").status, 2);
  std::filesystem::remove(dir.file("qv_niv.idx"));
  EXPECT_EQ(vu_diz("check " + dir.path()).status, 2);
}

TEST(Check, EachBrokenInvariantIsReported) {
  struct Fixture {
    const char* what;
    std::function<void(DbTable*, DbIndex*, DbTable*, DbIndex*)> damage;
    const char* expected;
  };
  const Fixture fixtures[] = {
      {"a record without its key",
       [](DbTable*, DbIndex*, DbTable* v, DbIndex* vi) {
         const char* key[] = {"Faith", "11", ""};
         ASSERT_EQ(db_find(v, vi, key), DB_EXACT);
         int32_t a;
         ASSERT_EQ(bt_address(vi->tree, &a), 1);
         unsigned char k[64];
         int16_t len;
         ASSERT_EQ(bt_keylen(vi->tree, &len), 1);
         ASSERT_EQ(bt_key(vi->tree, k, sizeof k), 1);
         ASSERT_EQ(bt_delete(vi->tree, k, len, a), 1);
       },
       "keys in index qv_kjv"},
      {"a key that leads nowhere",
       [](DbTable*, DbIndex*, DbTable*, DbIndex* vi) {
         const unsigned char k[] = {1, 'Z', 'z', 0, '9', 0};
         ASSERT_EQ(bt_insert(vi->tree, k, sizeof k, 12345, 1), 1);
       },
       "which is not the start of a record"},
      {"a free block without its entries",
       [](DbTable*, DbIndex*, DbTable* v, DbIndex* vi) {
         const char* key[] = {"Hope", "", ""};
         ASSERT_EQ(db_find(v, vi, key), DB_NEAR);
         int32_t a;
         ASSERT_EQ(bt_address(vi->tree, &a), 1);
         int16_t len;
         ASSERT_EQ(db_reclen(v, vi, &len), 1);
         ASSERT_EQ(db_delete(v, vi), 1);
         unsigned char size_key[] = {0xFF, static_cast<unsigned char>(len >> 8),
                                     static_cast<unsigned char>(len)};
         ASSERT_EQ(bt_delete(v->free_tree, size_key, 3, a), 1);
       },
       "free block has 0 size entries"},
      {"two topics differing only in case",
       [](DbTable* t, DbIndex*, DbTable*, DbIndex*) {
         const char* f[] = {"faith", "99", ""};
         ASSERT_EQ(db_add(t, nullptr, f), 1);
       },
       "differ only in letter case"},
      {"a verse whose topic does not exist",
       [](DbTable*, DbIndex*, DbTable* v, DbIndex*) { add_verse(v, "200", "Nowhere", "text"); },
       "does not exist"},
      {"a verse number used twice",
       [](DbTable*, DbIndex*, DbTable* v, DbIndex*) { add_verse(v, "1", "Hope", "text"); },
       "the number is used twice"},
      {"a verse number of four digits",
       [](DbTable*, DbIndex*, DbTable* v, DbIndex*) { add_verse(v, "1000", "Hope", "text"); },
       "not 1 to 3 digits"},
      {"more than seven verses",
       [](DbTable*, DbIndex*, DbTable* v, DbIndex*) {
         for (int i = 0; i < 4; ++i) add_verse(v, std::to_string(300 + i), "Hope", "text");
       },
       "has more than seven verses"},
      {"a text that does not fit the form",
       [](DbTable*, DbIndex*, DbTable* v, DbIndex*) { add_verse(v, "301", "Love", std::string(400, 'x')); },
       "the text does not fit the form"},
  };
  for (const Fixture& f : fixtures) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    with_tables(dir.path(), f.damage);
    CommandResult r = vu_diz("check " + dir.path());
    EXPECT_EQ(r.status, 1) << f.what << "\n" << r.out;
    EXPECT_NE(r.out.find(f.expected), std::string::npos) << f.what << "\n" << r.out;
  }
}

TEST(Check, DamagedFilesAreReportedByPlace) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  // A length word at the end of the data file that runs past it.
  std::string db = read_file_bytes(dir.file("qv_kjv.db"));
  write_file_bytes(dir.file("qv_kjv.db"), db + std::string("\x40\x00xx", 4));
  // An index page whose key area is out of bounds.
  std::string idx = read_file_bytes(dir.file("qv_topic.idx"));
  idx[512 + 14] = 0x10;  // page 1's key start inside its slots
  idx[512 + 15] = 0;
  write_file_bytes(dir.file("qv_topic.idx"), idx);
  CommandResult r = vu_diz("check " + dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("qv_kjv.db offset"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("runs past the end of the file"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("qv_topic.idx page 1:"), std::string::npos) << r.out;
}

// The tables are read where they are: no copy goes to the temporary folder
// (which may be missing, full or small), and the files are left exactly as
// they were, modification times included, even a damaged one.
TEST(Check, ReadsInPlaceWithoutATemporaryCopy) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  write_file_bytes(dir.file("qv_kjv.db"), read_file_bytes(dir.file("qv_kjv.db")) + "\x07");
  std::string before = hashes(dir.path());
  auto stamp = std::filesystem::last_write_time(dir.file("qv_kjv.idx"));
  CommandResult clean = run_shell("TMPDIR=" + dir.file("no-such-folder") + " " + VU_DIZ_BIN + " check " +
                                  dir.path() + " --table qv_topic");
  EXPECT_EQ(clean.status, 0) << clean.out;
  CommandResult damaged = run_shell("TMPDIR=" + dir.file("no-such-folder") + " " + VU_DIZ_BIN + " check " +
                                    dir.path() + " --table qv_kjv");
  EXPECT_EQ(damaged.status, 1) << damaged.out;
  EXPECT_NE(damaged.out.find("qv_kjv.db offset"), std::string::npos) << damaged.out;
  EXPECT_EQ(hashes(dir.path()), before);
  EXPECT_EQ(std::filesystem::last_write_time(dir.file("qv_kjv.idx")), stamp);
}

// A reference wider than the form's field is reported, and names and
// references with control bytes or direction controls reach the output
// only escaped.
TEST(Check, WideReferencesAndControlBytesInNames) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  with_tables(dir.path(), [](DbTable*, DbIndex*, DbTable* v, DbIndex*) {
    const std::string wide =
        "\u8a69\u7bc7\u7b2c\u4e8c\u5341\u4e09\u7bc7\u7b2c\u4e00\u7bc0\u8a69\u7bc7\u7b2c";  // 26 columns
    const char* a[] = {"301", "Love", wide.c_str(), "text"};
    ASSERT_EQ(db_add(v, nullptr, a), 1);
    const char* b[] = {"302", "Love", "Ps\x1b[2J\x9b", "text"};
    ASSERT_EQ(db_add(v, nullptr, b), 1);
    const char* c[] = {"303", "Love", "Ps \u2067 1:1", "te\uE000xt"};
    ASSERT_EQ(db_add(v, nullptr, c), 1);
  });
  CommandResult r = vu_diz("check " + dir.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("verse 301 (\u8a69"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("verse 302 (Ps\\x1B[2J\\x9B): the reference does not fit the form"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  // Direction controls and private-use characters, likewise, named.
  EXPECT_NE(r.out.find("verse 303 (Ps \\u{2067} 1:1): the reference does not fit the form"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("verse 303 (Ps \\u{2067} 1:1): the text does not fit the form"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\u2067"), std::string::npos) << r.out;
}

// A data file header whose field count is not the table's (one 2-byte
// change) is refused by every subcommand that reads verses by position, with
// status 2, never a crash nor an output that drops a field; check names it.
TEST(Check, AFieldCountOtherThanTheTablesIsRefusedByEveryReader) {
  for (int count : {0, 1, 3, 5, 32767, 65535}) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    std::string db = read_file_bytes(dir.file("qv_kjv.db"));
    db[2] = static_cast<char>(count & 0xff);
    db[3] = static_cast<char>(count >> 8);
    write_file_bytes(dir.file("qv_kjv.db"), db);
    EXPECT_EQ(vu_diz("check " + dir.path() + " --translation KJV").status, 1) << count;
    for (const char* command : {"export", "cards --format text", "search love"}) {
      CommandResult r = vu_diz(std::string(command) + " " + dir.path() + " --translation KJV");
      EXPECT_EQ(r.status, 2) << command << " with " << count << " fields: " << r.out.substr(0, 300);
    }
  }
}

// The readers that work on a private copy copy only what a table file can
// be: an index file grown past the size limit (sparse, 3 GB) is refused
// before a byte of it is copied (the file size limit of the shell would
// kill a copy), and so is a FIFO in its place, without waiting on it.
TEST(Check, ReadersRefuseAnOversizedOrSpecialIndexWithoutCopyingIt) {
  for (bool fifo : {false, true}) {
    TempDir dir, tmp;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    if (fifo) {
      std::filesystem::remove(dir.file("qv_kjv.idx"));
      ASSERT_EQ(mkfifo(dir.file("qv_kjv.idx").c_str(), 0644), 0);
    } else {
      std::filesystem::resize_file(dir.file("qv_kjv.idx"), 3221225472u);
    }
    for (const char* command : {"export", "cards --format text", "search love"}) {
      CommandResult r = run_shell("ulimit -f 1024; TMPDIR=" + tmp.path() + " " + VU_DIZ_BIN + " " + command +
                                  " " + dir.path() + " --translation KJV");
      EXPECT_EQ(r.status, 2) << command << (fifo ? " (FIFO)" : " (3 GB)") << ": " << r.out.substr(0, 300);
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}
