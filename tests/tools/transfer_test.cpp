// SPDX-License-Identifier: MIT
// vu_diz export and import: the round trip, and the rules import applies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>

#include "dbfiles/sample.h"
#include "dbfiles/schema.h"
#include "recmgr/recmgr.h"
#include "support/command.h"
#include "support/tables_in.h"
#include "support/temp_dir.h"

namespace {

CommandResult vu_diz(const std::string& args) {
  return run_shell(std::string(VU_DIZ_BIN) + " " + args);
}

void empty_database(const std::string& dir) {
  std::string error;
  for (const TableDef& t : verse_tables()) ASSERT_TRUE(create_table(dir, t, &error)) << error;
}

}  // namespace

TEST(Transfer, ExportThenImportIntoAnEmptyDatabaseGivesTheSameExport) {
  TempDir a, b;
  std::string error;
  ASSERT_TRUE(make_sample_database(a.path(), &error)) << error;
  empty_database(b.path());
  CommandResult first = vu_diz("export " + a.path());
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.out.substr(0, 27), "topic\tnumber\treference\ttext");
  write_file_bytes(b.file("verses.txt"), first.out);
  CommandResult imported = vu_diz("import " + b.file("verses.txt") + " " + b.path());
  EXPECT_EQ(imported.status, 0) << imported.out;
  EXPECT_NE(imported.out.find("Added 14 topics and 62 verses, 0 lines skipped."), std::string::npos)
      << imported.out;
  EXPECT_EQ(vu_diz("export " + b.path()).out, first.out);
  EXPECT_EQ(vu_diz("check " + b.path()).status, 0);
  // Importing again duplicates nothing.
  CommandResult again = vu_diz("import " + b.file("verses.txt") + " " + b.path());
  EXPECT_NE(again.out.find("Added 0 topics and 0 verses, 62 lines skipped."), std::string::npos) << again.out;
  EXPECT_EQ(vu_diz("export " + b.path()).out, first.out);
}

TEST(Transfer, ImportReportsEveryBrokenRuleByLine) {
  TempDir dir;
  empty_database(dir.path());
  std::string text =
      "topic\tnumber\treference\ttext\n"
      "Hope\t\tPs 42:11\tHope thou in God.\n"  // 2: added, number 1
      "hope\t\tRom 15:13\tcase variant\n"      // 3: differs only in case
      "Hope\t\t" +
      std::string(26, 'r') +
      "\ttoo long a reference\n"  // 4
      "Hope\t\tX 1:1\t" +
      std::string(400, 'x') +
      "\n"                                        // 5: text too long
      "Hope\tabc\tX 1:2\tbad number\n"            // 6
      "only three\tfields\there\n"                // 7
      "Lonely\t\t\t\n"                            // 8: a topic without verses
      "Hope\t5\tX 1:3\tkeeps its free number\n";  // 9
  write_file_bytes(dir.file("in.txt"), text);
  CommandResult dry = vu_diz("import " + dir.file("in.txt") + " " + dir.path() + " --dry-run");
  EXPECT_NE(dry.out.find("Would add 2 topics and 2 verses, 5 lines skipped."), std::string::npos) << dry.out;
  EXPECT_EQ(vu_diz("export " + dir.path()).out, "topic\tnumber\treference\ttext\n");  // nothing written
  EXPECT_EQ(dry.status, 1);                                                           // lines were refused
  CommandResult r = vu_diz("import " + dir.file("in.txt") + " " + dir.path());
  EXPECT_EQ(r.status, 1) << r.out;
  for (const char* line :
       {".txt:3: topic \"hope\" differs from \"Hope\" only in letter case", ".txt:4: the reference must be",
        ".txt:5: the text does not fit", ".txt:6: the number must be 1 to 3 digits",
        ".txt:7: not four tab-separated fields"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_EQ(
      vu_diz("export " + dir.path()).out,
      "topic\tnumber\treference\ttext\nHope\t1\tPs 42:11\tHope thou in God.\nHope\t5\tX 1:3\tkeeps its free "
      "number\nLonely\t\t\t\n");
  EXPECT_EQ(vu_diz("import " + dir.file("missing.txt") + " " + dir.path()).status, 2);
}

TEST(Transfer, ImportTakesALineWholeOrNotAtAll) {
  TempDir dir;
  empty_database(dir.path());
  write_file_bytes(dir.file("a.txt"), "Hope\t999\tPs 42:11\tHope thou in God.\n");
  ASSERT_EQ(vu_diz("import " + dir.file("a.txt") + " " + dir.path()).status, 0);
  // No verse number is left after 999: the line is skipped, and its new
  // topic with it.
  write_file_bytes(dir.file("b.txt"), "Brand new\t\tRom 15:13\tThe God of hope.\nAlone\t\t\t\n");
  CommandResult r = vu_diz("import " + dir.file("b.txt") + " " + dir.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(".txt:1: no verse numbers are left; skipped"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Added 1 topics and 0 verses, 1 lines skipped."), std::string::npos) << r.out;
  EXPECT_EQ(vu_diz("export " + dir.path()).out,
            "topic\tnumber\treference\ttext\nAlone\t\t\t\nHope\t999\tPs 42:11\tHope thou in God.\n");
  EXPECT_EQ(vu_diz("check " + dir.path()).status, 0);
}

TEST(Transfer, ImportStoresNumbersAndNamesAsTheEditorWould) {
  TempDir dir;
  empty_database(dir.path());
  std::string text =
      "Hope  \t007\tPs 42:11   \tHope thou in God.\n"    // 1: stored as Hope, 7, "Ps 42:11"
      "Hope\t7\tRom 15:13\tThe God of hope.\n"           // 2: 7 is taken: the next number
      "Hope\t6994\tRom 5:5\tHope maketh not ashamed.\n"  // 3: four digits: refused, never cut
      "Hope\t0\tRom 8:24\tSaved by hope.\n"              // 4: no verse 0
      "Hope\t0012\tRom 12:12\tRejoicing in hope.\n"      // 5: 12
      "Faith \t\t\t\n";                                  // 6: the topic Faith
  write_file_bytes(dir.file("in.txt"), text);
  CommandResult r = vu_diz("import " + dir.file("in.txt") + " " + dir.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(".txt:3: the number 6994 has more than three digits"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(".txt:4: the number must be 1 to 3 digits"), std::string::npos) << r.out;
  EXPECT_EQ(vu_diz("export " + dir.path()).out,
            "topic\tnumber\treference\ttext\nFaith\t\t\t\nHope\t12\tRom 12:12\tRejoicing in hope.\n"
            "Hope\t7\tPs 42:11\tHope thou in God.\nHope\t8\tRom 15:13\tThe God of hope.\n");
  // The same names again are the same topics: nothing new.
  write_file_bytes(dir.file("again.txt"), "Hope \t\t\t\nFaith\t\t\t\n");
  CommandResult again = vu_diz("import " + dir.file("again.txt") + " " + dir.path());
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("Added 0 topics and 0 verses, 0 lines skipped."), std::string::npos) << again.out;
  EXPECT_EQ(vu_diz("check " + dir.path()).status, 0);
}

// A reference of wide characters is measured in columns, as the form
// holds it: one wider than 25 columns is refused.
TEST(Transfer, AReferenceWiderThanTheFormIsRefused) {
  TempDir dir;
  empty_database(dir.path());
  const std::string wide =
      "\u8a69\u7bc7\u7b2c\u4e8c\u5341\u4e09\u7bc7\u7b2c\u4e00\u7bc0\u8a69\u7bc7";  // 24 columns
  write_file_bytes(dir.file("in.txt"), "Hope\t\t" + wide + "\u7b2c\tHope.\nHope\t\t" + wide + "\tHope.\n");
  CommandResult r = vu_diz("import " + dir.file("in.txt") + " " + dir.path());
  EXPECT_NE(r.out.find(".txt:1: the reference must be"), std::string::npos) << r.out;
  EXPECT_EQ(vu_diz("export " + dir.path()).out,
            "topic\tnumber\treference\ttext\nHope\t1\t" + wide + "\tHope.\n");
}

// An input without line ends is not read without end (memory grew by
// 800 MB a second on /dev/zero): a line longer than any verse can make
// stops the import, what came before it stays, and the status says so.
TEST(Transfer, ImportStopsAtALineLongerThanAnyVerse) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  CommandResult zero = run_shell("timeout 20 " + std::string(VU_DIZ_BIN) + " import /dev/zero " + dir.path());
  EXPECT_EQ(zero.status, 1) << zero.out.substr(0, 300);
  EXPECT_NE(zero.out.find("vu_diz: /dev/zero:1: longer than any verse can be"), std::string::npos)
      << zero.out.substr(0, 300);
  write_file_bytes(dir.file("in.txt"), "topic\tnumber\treference\ttext\nHope\t\tActs 9:9\tA verse before.\n" +
                                           std::string(200000, 'x') +
                                           "\nHope\t\tActs 9:10\tA verse after.\n");
  CommandResult r = vu_diz("import " + dir.file("in.txt") + " " + dir.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(".txt:3: longer than any verse can be"), std::string::npos) << r.out;
  std::string exported = vu_diz("export " + dir.path()).out;
  EXPECT_NE(exported.find("A verse before."), std::string::npos);
  EXPECT_EQ(exported.find("A verse after."), std::string::npos);
  EXPECT_EQ(vu_diz("check " + dir.path()).status, 0);
}

// An input that is a FIFO with no writer (planted for a name the import
// was given) ends at once instead of blocking the open for ever, for both
// imports; a directory is refused; a pipe from the shell is read whole.
TEST(Transfer, ImportOfAFifoWithNoWriterEndsAndAPipeIsReadWhole) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const char* practice : {"", " --practice"}) {
    CommandResult r = run_shell("timeout 20 " + std::string(VU_DIZ_BIN) + " import " + dir.file("fifo") +
                                " " + dir.path() + practice);
    EXPECT_NE(r.status, 124) << "the import waited for a writer" << practice;
    EXPECT_EQ(r.status, 0) << practice << r.out;
  }
  EXPECT_EQ(vu_diz("import " + dir.path() + " " + dir.path()).status, 2);
  CommandResult piped = run_shell(
      "printf 'topic\\tnumber\\treference\\ttext\\nZeal\\t\\tRomans 12:11\\tNot "
      "slothful in business.\\n' | " +
      std::string(VU_DIZ_BIN) + " import /dev/stdin " + dir.path());
  EXPECT_EQ(piped.status, 0) << piped.out;
  EXPECT_NE(vu_diz("export " + dir.path()).out.find("Not slothful in business."), std::string::npos);
}

// Export leaves no verse out: one filed under its topic in other letter
// case is listed under that topic (the editor's index ignores case), and
// one whose topic is missing is listed under the topic it names, said on
// standard error with status 1; an import of the export brings both back.
TEST(Transfer, ExportListsEveryVerseEvenWithoutItsTopic) {
  TempDir dir, copy;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  ASSERT_NO_FATAL_FAILURE(add_verses(dir.path(), {{"900", "hope", "Acts 9:1", "Filed under hope."},
                                                  {"901", "Nowhere", "Acts 9:2", "Its topic is missing."}}));
  CommandResult r = run_shell(std::string(VU_DIZ_BIN) + " export " + dir.path() + " 2>/dev/null");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Hope\t900\tActs 9:1\tFiled under hope.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Nowhere\t901\tActs 9:2\tIts topic is missing.\n"), std::string::npos) << r.out;
  EXPECT_NE(
      vu_diz("export " + dir.path()).out.find("verse 901 (Acts 9:2): its topic \"Nowhere\" does not exist"),
      std::string::npos);
  ASSERT_EQ(vu_diz("create " + copy.path()).status, 0);
  write_file_bytes(copy.file("in.txt"), r.out);
  vu_diz("import " + copy.file("in.txt") + " " + copy.path());
  std::string again = vu_diz("export " + copy.path()).out;
  EXPECT_NE(again.find("Filed under hope."), std::string::npos) << again;
  EXPECT_NE(again.find("Its topic is missing."), std::string::npos) << again;
}

// Decomposed accents are stored composed, as the editor stores typed text,
// so that they fit the form; a character the editor cannot show is refused
// with its line and its code point named.
TEST(Transfer, ImportComposesAccentsAndRefusesHiddenCharactersByLine) {
  TempDir dir;
  empty_database(dir.path());
  std::string full_lines;  // nine lines of 40 columns when composed, 45 code points each when not
  for (int i = 0; i < 9; ++i)
    full_lines += std::string(i == 0 ? "" : " ") + "re\u0301sume\u0301 " + std::string(32, 'x');
  const std::string text =
      "topic\tnumber\treference\ttext\n"
      "Cafe\u0301\t\tRe\u0301v 1:1\tA lamp unto my fe\u0301et\n"  // 2: added, composed
      "Hope\t\tPs 1:1\tabc \u2067cba\u2069\n"                     // 3
      "Hope\t\tPs 1:2\tx\uE000\n"                                 // 4
      "Hope\t\tPs 1:\u0378\tx\n"                                  // 5
      "Ho\u200Epe\t\tPs 1:3\tx\n"                                 // 6
      "Hope\t\tPs 1:4\t\u0301x\n"                                 // 7
      "Hope\t\tPs 1:5\tBOM \uFEFF\n"                              // 8
      "Hope\t\tPs 1:6\t" +
      full_lines + "\n";  // 9: added
  write_file_bytes(dir.file("in.txt"), text);
  CommandResult r = vu_diz("import " + dir.file("in.txt") + " " + dir.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("2 topics and 2 verses, 6 lines skipped."), std::string::npos) << r.out;
  for (const char* why :
       {"3: the text holds U+2067, an invisible format or direction character",
        "4: the text holds U+E000, a private-use character",
        "5: the reference holds U+0378, an unassigned code point",
        "6: the topic name holds U+200E, an invisible format or direction character",
        "7: the text holds U+0301, a mark that does not compose with the character before it",
        "8: the text holds U+FEFF, an invisible format or direction character"})
    EXPECT_NE(r.out.find(why), std::string::npos) << why << "\n" << r.out;
  std::string composed = full_lines;
  for (size_t at; (at = composed.find("e\u0301")) != std::string::npos;) composed.replace(at, 3, "\u00e9");
  EXPECT_EQ(vu_diz("export " + dir.path()).out,
            "topic\tnumber\treference\ttext\n"
            "Caf\u00e9\t1\tR\u00e9v 1:1\tA lamp unto my f\u00e9et\n"
            "Hope\t2\tPs 1:6\t" +
                composed + "\n");
  // Nothing the editor cannot show reached the tables: check finds them sound.
  EXPECT_EQ(vu_diz("check " + dir.path()).status, 0);
}

// An index file that lost the write of a page (the page from before an
// import) under a clean mark: before, the next import took the highest
// number it could see through the index and gave out one a verse holds.
TEST(Transfer, ImportNeverGivesOutANumberARecordHolds) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  const std::string before = read_file_bytes(dir.file("qv_kjv.idx"));
  write_file_bytes(dir.file("one.txt"), "topic\tnumber\treference\ttext\nHope\t\tRomans 5:5\tAnd hope.\n");
  ASSERT_EQ(vu_diz("import " + dir.file("one.txt") + " " + dir.path()).status, 0);
  // Every page but the header back as it was before the import.
  std::string idx = read_file_bytes(dir.file("qv_kjv.idx"));
  int restored = 0;
  for (size_t page = 512; page + 512 <= before.size() && page + 512 <= idx.size(); page += 512)
    if (idx.compare(page, 512, before, page, 512) != 0) {
      idx.replace(page, 512, before, page, 512);
      ++restored;
    }
  ASSERT_GT(restored, 0);
  write_file_bytes(dir.file("qv_kjv.idx"), idx);
  write_file_bytes(dir.file("two.txt"),
                   "topic\tnumber\treference\ttext\nPeace\t\tJohn 16:33\tBe of good cheer.\n");
  vu_diz("import " + dir.file("two.txt") + " " + dir.path());
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  DbTable* v = db_open("qv_kjv");
  ASSERT_NE(v, nullptr);
  DbIndex* physical = db_physical(v);
  ASSERT_NE(physical, nullptr);
  std::multiset<std::string> numbers;
  char buffer[1024];
  char* f[8];
  for (int16_t r = db_first(v, physical); r == 1; r = db_next(v, physical))
    if (db_read(v, physical, f, buffer, sizeof buffer) == 1) numbers.insert(f[0]);
  db_closeall();
  std::filesystem::current_path(old);
  for (const std::string& n : numbers) EXPECT_EQ(numbers.count(n), 1u) << "number " << n;
}

// Verses whose topic is gone (a cut between the topic table's and the
// verse table's writes): before, importing them again skipped each as on
// file already and left them hidden from the editor for good.
TEST(Transfer, ImportBringsBackTheTopicOfVersesOnFile) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  const std::string sample = vu_diz("export " + dir.path()).out;
  ASSERT_NO_FATAL_FAILURE(delete_topic(dir.path(), "Hope"));
  ASSERT_EQ(vu_diz("check " + dir.path()).status, 1);
  CommandResult exported = vu_diz("export " + dir.path());
  write_file_bytes(dir.file("all.txt"), exported.out);
  CommandResult r = vu_diz("import " + dir.file("all.txt") + " " + dir.path());
  EXPECT_NE(r.out.find("Added 1 topics and 0 verses"), std::string::npos) << r.out;
  CommandResult check = vu_diz("check " + dir.path());
  EXPECT_EQ(check.status, 0) << check.out;
  const std::string after = vu_diz("export " + dir.path()).out;
  EXPECT_NE(after.find("Hope\t47\tRomans 15:13"), std::string::npos) << after;
  EXPECT_EQ(after, sample);
}
