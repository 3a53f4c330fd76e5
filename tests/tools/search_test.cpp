// SPDX-License-Identifier: MIT
// vu_diz search on the sample database: words, prefixes, phrases, letter
// case and punctuation, both translations, references, marking on a
// terminal and off it, control bytes from the tables, the shared lock, and
// the hidden topics list that shell completion reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "dbfiles/sample.h"
#include "recmgr/recmgr.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace {

// Each test runs the built vu_diz program through a shell and judges it by exit status and
// captured output, so argument handling is tested together with the search itself. The fixture
// gives each test its own database in a temporary directory and adds the NIV verse through the
// program's own import. Two tests also open a table inside the test process with open_verses, one
// to plant a record and one to hold the lock. Such a table must be closed with db_closeall before
// a search from the other process can succeed.
CommandResult vu_diz(const std::string& args) {
  return run_shell(std::string(VU_DIZ_BIN) + " " + args);
}

// The sample database, with one NIV topic and verse imported.
class SearchCommand : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so no test judges a search on a
  // database that was only half set up.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(make_sample_database(dir_.path(), &error)) << error;
    // The wording differs from the KJV verse ("by grace you have" against "by grace are ye
    // saved"), so a test can tell from the text alone which translation was printed.
    write_file_bytes(dir_.file("niv.txt"),
                     "topic\tnumber\treference\ttext\n"
                     "Grace\t1\tEphesians 2:8\tFor it is by grace you have been saved, through faith\n");
    ASSERT_EQ(vu_diz("import " + dir_.file("niv.txt") + " " + dir_.path() + " --translation NIV").status, 0);
  }
  CommandResult search(const std::string& args) { return vu_diz("search " + args); }
  std::string db() const { return dir_.path(); }
  TempDir dir_;
};

// Opens the KJV verse table of dir as the editor does (and so holds its lock).
DbTable* open_verses(const std::string& dir) {
  std::filesystem::path old = std::filesystem::current_path();
  // db_open gets a bare table name, so dir has to be the working directory while it runs. That
  // setting belongs to the whole process and is put back even when the open fails, or later
  // relative paths would resolve inside dir.
  std::filesystem::current_path(dir);
  DbTable* t = db_open("qv_kjv");
  std::filesystem::current_path(old);
  return t;
}

// The search resumes one byte after each hit, so overlapping hits count: "aa" is found twice in
// "aaa", at 0 and at 1.
size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(SearchCommand, WordsPrefixesAndPhrasesMatchWholeWordsIgnoringCaseAndPunctuation) {
  // Queries are pasted into a shell command, so the single quotes belong to the shell: life'
  // 'eternal arrives as one argument holding a space, and the phrase keeps its double quotes. The
  // shell passes believ* on unchanged as long as no file name in the working directory matches it.
  struct Case {
    const char* query;
    int status;
    std::vector<std::string> present, absent;
  } cases[] = {
      // Whole words: "love" is not "loved" or "loveth".
      {"love",
       0,
       {"from the [love] of God", "We [love] him, because he first loved us."},
       {"[loved]", "[loveth]"}},
      // Letter case and punctuation: "GOD;" in the text, "god" in the query.
      {"GOD", 0, {"come short of the glory of [God];"}, {}},
      {"believ*", 0, {"[believeth] on him", "ye [believe] in God, [believe] also in me."}, {}},
      // Every word must be in the verse, anywhere.
      {"life' 'eternal", 0, {"[eternal] [life]"}, {}},
      // A phrase: the words together and in order.
      {"'\"gift of God\"'", 0, {"the [gift of God] is eternal life", "it is the [gift of God]:"}, {}},
      {"'\"God of gift\"'", 1, {"No verse found."}, {}},
      {"zebra", 1, {"No verse found."}, {}},
      // Both translations by default, one when told.
      {"grace", 0, {"(NIV)", "by [grace] you have", "(KJV)", "by [grace] are ye saved"}, {}},
      {"grace --translation niv", 0, {"(NIV)"}, {"(KJV)"}},
  };
  for (const Case& c : cases) {
    CommandResult r = search(std::string(c.query) + " " + db());
    // Status 1 means that the search ran and found nothing; refused arguments and a locked
    // database give 2.
    EXPECT_EQ(r.status, c.status) << c.query << "\n" << r.out;
    for (const std::string& p : c.present)
      EXPECT_NE(r.out.find(p), std::string::npos) << c.query << ": " << p << "\n" << r.out;
    for (const std::string& a : c.absent)
      EXPECT_EQ(r.out.find(a), std::string::npos) << c.query << ": " << a << "\n" << r.out;
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << "no terminal, no escape sequences";
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no progress line in a pipe";
  }
  // "love" is in seven verses; each is printed once with topic and reference.
  CommandResult love = search("love " + db());
  EXPECT_NE(
      love.out.find(
          "Love  John 13:34  (KJV)\n    A new commandment I give unto you, That ye [love] one another;"),
      std::string::npos)
      << love.out;
  // Each printed verse has one heading ending this way, so a verse printed again for a second
  // matching word would push the count past 7.
  EXPECT_EQ(count_of(love.out, "  (KJV)\n"), 7u) << love.out;
  EXPECT_NE(love.out.find("7 verses found."), std::string::npos);
}

TEST_F(SearchCommand, ReferencesListEveryVerseOfABookChapterOrRange) {
  CommandResult chapter = search("--reference 'Rom 8' " + db());
  EXPECT_EQ(chapter.status, 0) << chapter.out;
  EXPECT_NE(chapter.out.find("Romans 8:38"), std::string::npos) << chapter.out;
  EXPECT_NE(chapter.out.find("Romans 8:39"), std::string::npos);
  // find returns npos, the largest value, for a missing string, so this comparison proves the
  // order only together with the two presence checks above it.
  EXPECT_LT(chapter.out.find("Romans 8:38"), chapter.out.find("Romans 8:39")) << "in verse order";
  EXPECT_EQ(chapter.out.find("Romans 6:23"), std::string::npos) << chapter.out;
  EXPECT_NE(chapter.out.find("2 verses found."), std::string::npos) << chapter.out;
  CommandResult verse = search("--reference 'rom. 8:39' " + db());
  EXPECT_NE(verse.out.find("1 verse found."), std::string::npos) << verse.out;
  // The end of a range is included: 1-38 lists verse 38 and leaves out 39.
  CommandResult range = search("--reference 'Romans 8:1-38' " + db());
  EXPECT_NE(range.out.find("Romans 8:38"), std::string::npos);
  EXPECT_EQ(range.out.find("Romans 8:39"), std::string::npos) << range.out;
  CommandResult book = search("--reference Ephesians " + db());
  EXPECT_NE(book.out.find("(NIV)"), std::string::npos) << book.out;
  EXPECT_NE(book.out.find("(KJV)"), std::string::npos) << book.out;
  // A reference and words together: both must hold.
  CommandResult both = search("height --reference 'Rom 8' " + db());
  EXPECT_NE(both.out.find("1 verse found."), std::string::npos) << both.out;
  // A known book without matching verses is an empty result, status 1; an unknown book name is a
  // bad argument, status 2.
  EXPECT_EQ(search("--reference 'Rom 9' " + db()).status, 1);
  EXPECT_EQ(search("--reference 'Hezekiah 1:1' " + db()).status, 2);
}

TEST_F(SearchCommand, BadArgumentsAreRefusedWithStatusTwo) {
  // The quotes around * stop the shell from replacing it with file names, so the program itself
  // has to refuse a prefix with no letters before it.
  for (const char* args : {"", "'*'", "'\"\"'", "love nowhere", "love . extra", "love --table",
                           "love --table qv_kjv", "love --translation XX"}) {
    CommandResult r = search(args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.out;
  }
}

TEST_F(SearchCommand, OnATerminalMatchesAreBold) {
  // script runs the command on a pseudo-terminal, and its -e option passes the command's exit
  // status on. TERM is set here so that the result does not depend on the environment of the test
  // run.
  std::string cmd =
      "TERM=xterm script -qec \"" + std::string(VU_DIZ_BIN) + " search love " + db() + "\" /dev/null";
  CommandResult r = run_shell(cmd);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("from the \033[1mlove\033[0m of God"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[love]"), std::string::npos);
}

TEST_F(SearchCommand, ControlBytesFromTheTablesNeverReachTheOutput) {
  DbTable* t = open_verses(db());
  ASSERT_NE(t, nullptr);
  const char* rec[] = {"900", "Love\033]0;owned\007", "John 3:16\r",
                       ("For \033[2Jgod so \x9b"
                        "1m loved \xc2\x9b the world")};
  ASSERT_EQ(db_add(t, nullptr, rec), 1);
  ASSERT_EQ(db_closeall(), 1);
  CommandResult r = search("world " + db());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\007'), std::string::npos);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.out.find('\x9b'), std::string::npos);
  EXPECT_NE(r.out.find("Love\\x1B]0;owned\\x07  John 3:16\\x0D"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("For \\x1B[2Jgod so \\x9B1m loved \\xC2\\x9B the [world]"), std::string::npos)
      << r.out;
}

TEST_F(SearchCommand, TheDatabaseInUseIsReportedNotRead) {
  DbTable* t = open_verses(db());  // holds the table as the editor does
  ASSERT_NE(t, nullptr);
  CommandResult r = search("love " + db());
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("in use by another program"), std::string::npos) << r.out;
  db_closeall();
  // The same command succeeds once the table is closed, which shows that the lock caused the
  // refusal.
  EXPECT_EQ(search("love " + db()).status, 0);
}

TEST_F(SearchCommand, TopicsListsTheTopicNamesForCompletion) {
  CommandResult r = vu_diz("topics " + db());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Salvation\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Grace\n"), std::string::npos) << r.out;
  CommandResult kjv = vu_diz("topics " + db() + " --translation KJV");
  // Grace is a topic of the imported NIV data alone; the KJV has the word in a verse but no topic
  // of that name.
  EXPECT_EQ(kjv.out.find("Grace\n"), std::string::npos) << kjv.out;
  CommandResult help = vu_diz("--help");
  EXPECT_EQ(help.out.find("topics"), std::string::npos) << "not listed";
  EXPECT_NE(help.out.find("vu_diz search"), std::string::npos);
}

// Letter case is folded beyond ASCII (ẞ and ß as ss, Greek, decomposed
// accents from another program as composed ones), words end at dashes and
// direction controls, and the marking stands on the text's own bytes,
// with the hidden characters escaped around it.
TEST_F(SearchCommand, CaseIsFoldedBeyondAsciiAndMarkedOnTheTextAsStored) {
  DbTable* t = open_verses(db());
  ASSERT_NE(t, nullptr);
  const char* rec[] = {
      "901", "Liebe", "1 Kor 13:13",
      "Die Liebe\u2014sie ist gr\u00f6\u00dfer als GRO\u0308SSER \u2067\u03a3\u039f\u03a6\u038a\u0391\u2069"};
  ASSERT_EQ(db_add(t, nullptr, rec), 1);
  ASSERT_EQ(db_closeall(), 1);
  const std::pair<const char*, std::string> cases[] = {
      {"GR\u00d6\u1e9eER", "ist [gr\u00f6\u00dfer] als [GRO\u0308SSER] \\u{2067}"},
      {"gr\u00f6sser", "ist [gr\u00f6\u00dfer] als [GRO\u0308SSER] \\u{2067}"},
      {"gro\u0308\u00df*", "ist [gr\u00f6\u00dfer] als"},
      {"liebe", "Die [Liebe]\u2014sie"},
      {"'\"liebe sie\"'", "Die [Liebe\u2014sie] ist"},
      {"\u03c3\u03bf\u03c6\u03af\u03b1", "\\u{2067}[\u03a3\u039f\u03a6\u038a\u0391]\\u{2069}"},
  };
  for (const auto& [query, marked] : cases) {
    CommandResult r = search(std::string(query) + " --translation KJV " + db());
    EXPECT_EQ(r.status, 0) << query << "\n" << r.out;
    EXPECT_NE(r.out.find(marked), std::string::npos) << query << "\n" << r.out;
    EXPECT_NE(r.out.find("1 verse found."), std::string::npos) << query << "\n" << r.out;
    EXPECT_EQ(r.out.find("\u2067"), std::string::npos) << query << "\n" << r.out;
  }
  EXPECT_EQ(search("gr\u00f6\u00dfe --translation KJV " + db()).status, 1) << "whole words only";
}

// Plain ASCII verses are sifted on their bytes before their words are
// folded: the sieve must keep every verse the words match, at the text's
// edges, through apostrophes, digits and runs of punctuation alike.
TEST_F(SearchCommand, AsciiVersesMatchAsTheirFoldedWords) {
  DbTable* t = open_verses(db());
  ASSERT_NE(t, nullptr);
  const char* rec[] = {"902", "Edges", "Psalm 1:1", "Zion's gate,'' 7 times--Selah...THE LORD'S o'er-all"};
  ASSERT_EQ(db_add(t, nullptr, rec), 1);
  // Without an apostrophe, so that the first look before the sieve decides
  // too: its words in every case, at both ends, by control bytes and digits.
  const char* plain[] = {"903", "Plain", "Psalm 2:2", "MiXeD case\x01words9\tand x\x19y HOLY\x7fwISDOm"};
  ASSERT_EQ(db_add(t, nullptr, plain), 1);
  ASSERT_EQ(db_closeall(), 1);
  const std::pair<const char*, bool> plain_cases[] = {
      {"mixed", true},
      {"MIXED", true},
      {"case", true},
      {"words9", true},
      {"words", false},
      {"'word*'", true},
      {"and", true},
      {"x", true},
      {"y", true},
      {"x9y", false},
      {"holy", true},
      {"wisdom", true},
      {"'wis*'", true},
      {"wisdoms", false},
      {"'\"holy wisdom\"'", true},
      {"mixe", false},
      {"'\"case words9\"'", true},
  };
  for (const auto& [query, found] : plain_cases) {
    CommandResult r = search(std::string(query) + " --translation KJV " + db());
    EXPECT_EQ(r.out.find("Plain  Psalm 2:2") != std::string::npos, found) << query << "\n" << r.out;
  }
  // Each query as the shell gets it; whether it finds this verse.
  const std::pair<const char*, bool> cases[] = {
      {"zions", true},
      {"zion", false},
      {"\"ZION'S\"", true},
      {"'zio*'", true},
      {"all", true},
      {"'al*'", true},
      {"oer", true},
      {"\"o'er\"", true},
      {"er", false},
      {"7", true},
      {"selah", true},
      {"lords", true},
      {"'\"the lords\"'", true},
      {"'\"lords the\"'", false},
      {"'gate times'", true},
      {"\"z\u00efon's\"", false},
      {"'\"times selah\"'", true},
      {"'\"gate 7\"'", true},
  };
  for (const auto& [query, found] : cases) {
    CommandResult r = search(std::string(query) + " --translation KJV " + db());
    EXPECT_EQ(r.out.find("Edges  Psalm 1:1") != std::string::npos, found) << query << "\n" << r.out;
  }
}
