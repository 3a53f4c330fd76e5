// SPDX-License-Identifier: MIT
// vu_diz fill with a stand-in for the bible program that speaks its format,
// and with the installed Bible when Debian's package is there.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "dbfiles/sample.h"
#include "dbfiles/schema.h"
#include "recmgr/recmgr.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace {

// The variable is set in front of the command, so it holds for that one run and the test's own
// environment stays unchanged. args goes to the shell as it stands, so a caller must quote a
// reference that has spaces.
CommandResult vu_diz(const std::string& args, const std::string& bible = FAKE_BIBLE) {
  return run_shell("VU_DIZ_BIBLE='" + bible + "' " + std::string(VU_DIZ_BIN) + " " + args);
}

// One line without a newline, since the tests append what follows it: "\n" for the verse alone, or
// a space and verse 17 for a range.
const char* const kJohn316 =
    "For God so loved the world, that he gave his only begotten Son, that whosoever believeth in him should "
    "not "
    "perish, but have everlasting life.";

}  // namespace

TEST(Fill, OneReference) {
  CommandResult r = vu_diz("fill --reference 'John 3:16'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kJohn316) + "\n");
  // The text looked for spans the end of verse 6 and the start of verse 7, so it also proves that
  // one space joins them.
  r = vu_diz("fill --reference 'Phil. 4:6-7'");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("made known unto God. And the peace of God"), std::string::npos) << r.out;
  struct Case {
    const char* reference;
    const char* why;
  };
  // Each reference must fail for its own reason. "Jude 26" is read as chapter 1, verse 26, while
  // "John 3" is refused because John has 21 chapters. "John 1:1" is well formed, so its failure
  // comes from the answer and not from the parsing.
  for (Case c :
       {Case{"John 22:1", "John has 21 chapters"}, Case{"Ps 23:7", "Psalms 23 has 6 verses"},
        Case{"Hezekiah 1:1", "no book"}, Case{"John 3", "no chapter and verse"},
        Case{"John 3:17-16", "the range 17-16 runs backwards"}, Case{"John 0:1", "there is no chapter 0"},
        Case{"John 3:0", "there is no verse 0"}, Case{"John 3:0-2", "there is no verse 0"},
        Case{"", "the reference is empty"}, Case{"  ", "the reference is empty"},
        Case{"John x:1", "not numbers"}, Case{"John 3:99999999999999999999", "not numbers"},
        Case{"John 3:1000", "John 3 has 36 verses"}, Case{"Jude 26", "Jude 1 has 25 verses"},
        Case{"Jude 2:1", "Jude has 1 chapter"}, Case{"John 1:1", "did not give that verse"}}) {
    r = vu_diz(std::string("fill --reference '") + c.reference + "'");
    EXPECT_EQ(r.status, 1) << c.reference;
    EXPECT_NE(r.out.find(c.why), std::string::npos) << c.reference << ": " << r.out;
  }
  // Books of one chapter are cited by verse alone, as everyone writes them.
  for (const char* one : {"Jude 25", "Jude 1:25", "Obad 1", "3 John 14"}) {
    r = vu_diz(std::string("fill --reference '") + one + "'");
    EXPECT_EQ(r.status, 0) << one << ": " << r.out;
    EXPECT_GT(r.out.size(), 40u) << one;
  }
  r = vu_diz("fill --reference 'John 3:16-17'");
  EXPECT_EQ(r.status, 0) << r.out;
  // rfind from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(r.out.rfind(std::string(kJohn316) + " For God sent not his Son", 0), 0u) << r.out;
}

TEST(Fill, EmptyTextsAreFilledAndTheRestLeftAlone) {
  TempDir dir;
  std::string error;
  for (const TableDef& t : verse_tables()) ASSERT_TRUE(create_table(dir.path(), t, &error)) << error;
  {
    // db_open is given a bare table name, so the tables are found through the current directory,
    // which is put back before the commands run.
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    DbTable* topics = db_open("qv_topic");
    DbTable* verses = db_open("qv_kjv");
    const char* topic[] = {"Love", "1", ""};
    // The verses below name this topic. Without its row the final check would exit 1.
    ASSERT_EQ(db_add(topics, nullptr, topic), 1);
    // Only the first row spells out std::tuple; the element type is deduced from it and the other
    // rows convert to it.
    for (auto [number, ref, text] : {std::tuple{"1", "John 3:16", ""},
                                     {"2", "Hezekiah 1:1", ""},
                                     {"3", "Esther 8:9", ""},
                                     {"4", "Ps 23:1", "kept as it is"},
                                     {"5", "John 3:16-17", ""},
                                     {"6", "John 3:16-18", ""},
                                     {"7", "Jude 25", ""}}) {
      const char* f[] = {number, "Love", ref, text};
      ASSERT_EQ(db_add(verses, nullptr, f), 1);
    }
    // Closes the tables before vu_diz, a separate process, opens the same files.
    db_closeall();
    std::filesystem::current_path(old);
  }
  CommandResult r = vu_diz("fill " + dir.path());
  EXPECT_EQ(r.status, 1) << r.out;  // some were left alone
  EXPECT_NE(r.out.find("verse 1 (John 3:16): filled"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("verse 2 (Hezekiah 1:1): no book"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("verse 3 (Esther 8:9): the text would not fit the verse form"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("verse 5 (John 3:16-17): filled"), std::string::npos) << r.out;
  // Verses 16-17 fit and 16-18 do not, so the limit applies to the joined text, and a text too
  // long is left out whole rather than cut.
  EXPECT_NE(r.out.find("verse 6 (John 3:16-18): the text would not fit the verse form"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("verse 7 (Jude 25): filled"), std::string::npos) << r.out;
  // Filled are 1, 5 and 7; left alone are 2, 3 and 6. Verse 4 already had a text and counts in
  // neither.
  EXPECT_NE(r.out.find("3 verses filled, 3 left alone."), std::string::npos) << r.out;
  CommandResult e = vu_diz("export " + dir.path());
  EXPECT_NE(e.out.find(std::string("Love\t1\tJohn 3:16\t") + kJohn316 + "\n"), std::string::npos) << e.out;
  // The tab directly before the newline shows that the text is still empty.
  EXPECT_NE(e.out.find("Love\t2\tHezekiah 1:1\t\n"), std::string::npos) << e.out;
  EXPECT_NE(e.out.find("Love\t4\tPs 23:1\tkept as it is\n"), std::string::npos) << e.out;
  EXPECT_NE(e.out.find(std::string("Love\t5\tJohn 3:16-17\t") + kJohn316 +
                       " For God sent not his Son into the world"),
            std::string::npos)
      << e.out;
  EXPECT_NE(e.out.find("Love\t6\tJohn 3:16-18\t\n"), std::string::npos) << e.out;
  EXPECT_NE(e.out.find("Love\t7\tJude 25\tTo the only wise God"), std::string::npos) << e.out;
  // Verses 2, 3 and 6 still have no text, and check must pass all the same.
  EXPECT_EQ(vu_diz("check " + dir.path()).status, 0);
}

TEST(Fill, WithoutTheBibleItNamesThePackages) {
  CommandResult r = vu_diz("fill --reference 'John 3:16'", "/nonexistent/bible");
  // Status 2 tells a bible program that cannot be run from a refused reference, which gives 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("apt-get install bible-kjv bible-kjv-text"), std::string::npos) << r.out;
}

TEST(Fill, TheInstalledBible) {
  if (access("/usr/bin/bible", X_OK) != 0) GTEST_SKIP() << "Debian's bible-kjv is not installed";
  CommandResult r = vu_diz("fill --reference 'John 3:16'", "");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, std::string(kJohn316) + "\n");
}
