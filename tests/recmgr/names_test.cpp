// SPDX-License-Identifier: MIT
// Table names made into normalised file names, with C: and \WORK current.
#include <gtest/gtest.h>

#include "platform/seam.h"
#include "recmgr/filename.h"
#include "recmgr/internal.h"

namespace {

// Turns a null return into the text "<refused>", so that accepted and refused names can be
// compared through one string. The limit of 78 counts the ending null: PartBoundariesAndLimits has
// a name of 77 characters accepted and one of 78 refused.
std::string norm(const char* name) {
  char out[80];
  if (name_normalise(name, out, 78) == nullptr) return "<refused>";
  return out;
}

// Returns a std::string, so the result outlives the local buffer that name_set_extension works on.
std::string data_file(const char* name) {
  char out[80];
  if (name_normalise(name, out, 78) == nullptr) return "<refused>";
  return name_set_extension(out, ".DB");
}

class Names : public ::testing::Test {
 protected:
  // Drive 2 is C: when A: counts as 0. With the double, the expected paths do not depend on the
  // directory the tests run in.
  void SetUp() override { pf_set_drive_double(2, "WORK"); }
  void TearDown() override { pf_clear_drive_double(); }
};

}  // namespace

TEST_F(Names, NormalisedNamesAndTheirDataFiles) {
  struct Case {
    const char* name;
    const char* normalised;
    const char* data;
  };
  // The extension typed by the caller survives normalising but not the step to the data file:
  // qv_topic.x becomes QV_TOPIC.X, then QV_TOPIC.DB. Forward slashes become backslashes, and a "."
  // after a named directory stays in the path.
  for (Case c : {
           Case{"qv_topic", "C:\\WORK\\QV_TOPIC", "C:\\WORK\\QV_TOPIC.DB"},
           Case{".\\qv_topic", "C:\\WORK\\QV_TOPIC", "C:\\WORK\\QV_TOPIC.DB"},
           Case{"QV_TOPIC", "C:\\WORK\\QV_TOPIC", "C:\\WORK\\QV_TOPIC.DB"},
           Case{"qv_topic.db", "C:\\WORK\\QV_TOPIC.DB", "C:\\WORK\\QV_TOPIC.DB"},
           Case{"c:qv_topic", "C:\\WORK\\QV_TOPIC", "C:\\WORK\\QV_TOPIC.DB"},
           Case{"..\\qv_topic", "C:\\QV_TOPIC", "C:\\QV_TOPIC.DB"},
           Case{"\\data\\qv_topic", "C:\\DATA\\QV_TOPIC", "C:\\DATA\\QV_TOPIC.DB"},
           Case{"qv_topic.x", "C:\\WORK\\QV_TOPIC.X", "C:\\WORK\\QV_TOPIC.DB"},
           Case{"c:\\old.set\\qv_topic", "C:\\OLD.SET\\QV_TOPIC", "C:\\OLD.SET\\QV_TOPIC.DB"},
           Case{"c:/data/./qv_topic", "C:\\DATA\\.\\QV_TOPIC", "C:\\DATA\\.\\QV_TOPIC.DB"},
       }) {
    EXPECT_EQ(norm(c.name), c.normalised) << c.name;
    EXPECT_EQ(data_file(c.name), c.data) << c.name;
  }
}

TEST_F(Names, RefusedNames) {
  // In order: a climb above the root, since \WORK is one level deep; a base of nine characters; an
  // extension of four; a drive of two letters; a relative name on D:, which has no current
  // directory here.
  for (const char* name : {"..\\..\\qv_topic", "topicfile", "qv_topic.text", "xc:qv_topic", "d:qv_topic"}) {
    EXPECT_EQ(norm(name), "<refused>") << name;
  }
  // d:/data/... names an absolute directory, so drive D: need not exist.
  EXPECT_EQ(norm("d:/data/qv_topic"), "D:\\DATA\\QV_TOPIC");
  // The backslashes on both sides count: 1 + 62 + 1 = 64. A full directory of 64 is accepted when
  // part of it comes from \WORK, so what refuses this name is the tighter limit on the directory
  // as given, 63.
  std::string long_dir = "\\" + std::string(62, 'a') + "\\x";
  EXPECT_EQ(norm(long_dir.c_str()), "<refused>");  // directory of 64 given characters
}

TEST_F(Names, SetExtensionReplacesOrAppends) {
  // The array is larger than its text because the new extension may be longer than the old one, as
  // .IDX is here.
  char a[80] = "C:\\WORK\\QV_TOPIC.X";
  EXPECT_STREQ(name_set_extension(a, ".IDX"), "C:\\WORK\\QV_TOPIC.IDX");
  // The only dot belongs to the directory. A search for the extension that went past the last
  // backslash would cut the path to C:\OLD.DB.
  char b[80] = "C:\\OLD.SET\\QV_TOPIC";
  EXPECT_STREQ(name_set_extension(b, ".DB"), "C:\\OLD.SET\\QV_TOPIC.DB");
}

// Names at the seams between the drive, directory, base and extension
// steps and at each step's limit (with C: and \WORK current).
TEST_F(Names, PartBoundariesAndLimits) {
  const std::string refused = "<refused>", a57(57, 'a'), a58(58, 'a'), a61(61, 'a'), A57(57, 'A'),
                    A61(61, 'A');
  struct Case {
    std::string name, normalised;
  };
  // Only leading "." and ".." steps are resolved; after a named directory, or as the last part,
  // they stay as written. The extension starts at the last dot, so .abc is an empty base with
  // three letters and .abcd is one too long. Only the first colon ends a drive, which is why
  // a:\b:c passes and x\y:z does not.
  const Case cases[] = {
      {"", "C:\\WORK\\"},
      {"c:", "C:\\WORK\\"},
      {"c:\\", "C:\\"},
      {".", "C:\\WORK\\."},
      {"..", "C:\\WORK\\.."},
      {"sub\\..", "C:\\WORK\\SUB\\.."},
      {"c:\\.", "C:\\."},
      {".\\.\\x", "C:\\WORK\\X"},
      {"..\\.\\x", "C:\\X"},
      {".\\..\\x", "C:\\X"},
      {"sub\\..\\x", "C:\\WORK\\SUB\\..\\X"},
      {"c:sub\\x", "C:\\WORK\\SUB\\X"},
      {"name.", "C:\\WORK\\NAME"},
      {"a.b.c", "C:\\WORK\\A.B.C"},
      {".abc", "C:\\WORK\\.ABC"},
      {".abcd", refused},
      {"c:.x", "C:\\WORK\\.X"},
      {"dir.ext\\", "C:\\WORK\\DIR.EXT\\"},
      {"a.b/c", "C:\\WORK\\A.B\\C"},
      {"a/b.c", "C:\\WORK\\A\\B.C"},
      {"12345678.123", "C:\\WORK\\12345678.123"},
      {"123456789", refused},
      {"x\\y:z", refused},
      {"a:\\b:c", "A:\\B:C"},
      {a57 + "\\x", "C:\\WORK\\" + A57 + "\\X"},                      // absolute directory of 64
      {a58 + "\\x", refused},                                         // 65
      {a57 + "\\12345678.12", "C:\\WORK\\" + A57 + "\\12345678.12"},  // 77 characters
      {a57 + "\\12345678.123", refused},                              // 78
      {"\\" + a61 + "\\12345678.123", "C:\\" + A61 + "\\12345678.123"},
  };
  for (const Case& c : cases) EXPECT_EQ(norm(c.name.c_str()), c.normalised) << c.name;
}

// The names existing databases' files, their working copies and their
// backups are found by: a change here loses files.
TEST(TableFileNames, EveryFileOfATableIsNamedInOnePlace) {
  struct Case {
    TableFile kind;
    const char* upper;
    const char* lower;
  };
  for (Case c : {Case{TableFile::kData, ".DB", ".db"}, Case{TableFile::kIndex, ".IDX", ".idx"},
                 Case{TableFile::kLog, ".LOG", ".log"}}) {
    EXPECT_STREQ(table_extension(c.kind), c.upper);
    EXPECT_STREQ(table_extension(c.kind, true), c.lower);
  }
  // The suffix goes after the whole name, extension included, so the copies of a table's .db and
  // .idx files cannot collide.
  EXPECT_EQ(new_file_name("db/qv_kjv.idx"), "db/qv_kjv.idx.new");
  EXPECT_EQ(new_file_name("db/qv_kjv.idx", 2), "db/qv_kjv.idx.new.2");
  EXPECT_EQ(backup_file_name("db/qv_kjv.db"), "db/qv_kjv.db.bak");
  EXPECT_EQ(backup_file_name("db/qv_kjv.db", 1), "db/qv_kjv.db.bak.1");
  EXPECT_EQ(backup_file_name("db/qv_kjv.db", 12), "db/qv_kjv.db.bak.12");
  // The table name keeps its case while the extension is upper case. With no backslash after C:,
  // the name is relative to that drive's current directory.
  EXPECT_EQ(table_dos_name("qv_kjv", TableFile::kData), "C:qv_kjv.DB");
  EXPECT_EQ(table_dos_name("QV_TOPIC", TableFile::kLog), "C:QV_TOPIC.LOG");
}
