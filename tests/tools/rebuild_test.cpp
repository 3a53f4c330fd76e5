// vu_diz rebuild after an index file is lost, cut to its header or
// overwritten, and with a data file damaged in the middle.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <random>

#include "support/command.h"
#include "support/temp_dir.h"
#include "tools/vu_diz/sample.h"

namespace {

CommandResult vu_diz(const std::string& args) { return run_shell(std::string(VU_DIZ_BIN) + " " + args); }

}  // namespace

TEST(Rebuild, LostOrDamagedIndexFilesComeBackWhole) {
  struct Case {
    const char* what;
    void (*damage)(const std::string& idx);
  };
  const Case cases[] = {
      {"deleted", [](const std::string& idx) { std::filesystem::remove(idx); }},
      {"cut to its header", [](const std::string& idx) { std::filesystem::resize_file(idx, 512); }},
      {"random pages overwritten",
       [](const std::string& idx) {
         std::string b = read_file_bytes(idx);
         std::mt19937 rng(3);
         for (size_t page = 1; page * 512 < b.size(); page += 2)
           for (size_t i = 0; i < 512; ++i) b[page * 512 + i] = static_cast<char>(rng());
         write_file_bytes(idx, b);
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    std::string before = vu_diz("export " + dir.path()).out;
    c.damage(dir.file("qv_kjv.idx"));
    CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_kjv");
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find("rebuilt from 62 records"), std::string::npos) << c.what << "\n" << r.out;
    CommandResult check = vu_diz("check " + dir.path());
    EXPECT_EQ(check.status, 0) << c.what << "\n" << check.out;
    EXPECT_EQ(vu_diz("export " + dir.path()).out, before) << c.what;
  }
}

TEST(Rebuild, DamageInTheDataFileIsSalvagedAndReported) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  std::string db = read_file_bytes(dir.file("qv_kjv.db"));
  size_t mid = db.size() / 2;
  // Find a block boundary near the middle by walking the blocks.
  size_t pos = 4 + static_cast<size_t>(static_cast<unsigned char>(db[0]) | (static_cast<unsigned char>(db[1]) << 8));
  while (pos < mid) pos += 2 + static_cast<size_t>(static_cast<unsigned char>(db[pos]) | (static_cast<unsigned char>(db[pos + 1]) << 8));
  db[pos] = 0;  // a length word of 0 in the middle
  db[pos + 1] = 0;
  write_file_bytes(dir.file("qv_kjv.db"), db);
  CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_kjv");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("a damaged length word (0)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("are now free space"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir.file("qv_kjv.db.bak")));
  EXPECT_EQ(read_file_bytes(dir.file("qv_kjv.db.bak")), db);
  CommandResult check = vu_diz("check " + dir.path() + " --translation KJV");
  // The verses after the damage are lost, so their topics' counts change,
  // but the files are whole again.
  EXPECT_EQ(check.out.find("IDX"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("offset"), std::string::npos) << check.out;
}

TEST(Rebuild, NeighbouringFreeBlocksAreMerged) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  // Two neighbouring free blocks, written by hand over two records.
  std::string db = read_file_bytes(dir.file("qv_kjv.db"));
  size_t pos = 4 + static_cast<size_t>(static_cast<unsigned char>(db[0]) | (static_cast<unsigned char>(db[1]) << 8));
  for (int i = 0; i < 2; ++i) {
    int l = static_cast<unsigned char>(db[pos]) | (static_cast<unsigned char>(db[pos + 1]) << 8);
    db[pos] = static_cast<char>((-l) & 0xff);
    db[pos + 1] = static_cast<char>(((-l) >> 8) & 0xff);
    pos += 2 + static_cast<size_t>(l);
  }
  write_file_bytes(dir.file("qv_kjv.db"), db);
  CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_kjv");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("merged with the free block after it"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("60 records and 1 free blocks"), std::string::npos) << r.out;
  CommandResult check = vu_diz("check " + dir.path() + " --table qv_kjv");
  EXPECT_EQ(check.out.find("offset"), std::string::npos) << check.out;
}

TEST(Rebuild, BytesCutOffAtTheEndOfTheDataFileAreRemoved) {
  // A write cut off at the end of the file leaves one or two bytes, too few
  // for a length word, or a length word whose block runs past the end.
  struct Case {
    const char* tail;
    size_t size;
    const char* report;
  };
  const Case cases[] = {{"\x07", 1, "a stray byte at the end of the file was cut off"},
                        {"\x40\x00", 2, "the 2 bytes at the end of the file were cut off"},
                        {"\x40\x00zz", 4, "are now free space"}};
  for (const Case& c : cases) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    std::string before = vu_diz("export " + dir.path()).out;
    write_file_bytes(dir.file("qv_kjv.db"), read_file_bytes(dir.file("qv_kjv.db")) + std::string(c.tail, c.size));
    EXPECT_NE(vu_diz("check " + dir.path() + " --table qv_kjv").status, 0) << c.size;
    CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_kjv");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
    EXPECT_EQ(vu_diz("check " + dir.path() + " --table qv_kjv").status, 0) << c.size;
    EXPECT_EQ(vu_diz("export " + dir.path()).out, before) << c.size;
  }
}
