// SPDX-License-Identifier: MIT
// The practice tables in vu_diz: create and sample make them, check reports
// a card and log that disagree and rebuild puts them right, export and
// import --practice round trip exactly, and a database made before practice
// existed still checks and rebuilds clean.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "dbfiles/practice_tables.h"
#include "dbfiles/sample.h"
#include "dbfiles/schema.h"
#include "practice/store.h"
#include "support/command.h"
#include "support/tables_in.h"
#include "support/temp_dir.h"
#include "verse/schema.h"

namespace {

// The arguments are pasted into one shell command line, so a test can add a redirect such as
// </dev/null, and a path must hold nothing the shell would split or expand.
CommandResult vu_diz(const std::string& args) {
  return run_shell(std::string(VU_DIZ_BIN) + " " + args);
}

// Runs `body` on the KJV practice tables of dir, opened and closed again.
void with_store(const std::string& dir, const std::function<void(CardStore*)>& body) {
  in_tables_of(dir, [&] {
    CardStore s;
    std::string error;
    bool locked;
    ASSERT_TRUE(store_open("KJV", &s, &error, &locked)) << error;
    body(&s);
  });
}

// Reviews the first three sample verses in dir and leaves the tables
// closed; with leave_orphan, the first also gets a review its card never
// had.
void practise(const std::string& dir, bool leave_orphan) {
  with_store(dir, [&](CardStore* s) {
    int64_t now = 29000000;
    const char* numbers[] = {"1", "2", "3"};
    for (const char* n : numbers) {
      CardRecord c{"Salvation", n, fsrs::new_card(now), 2};
      c.card = fsrs::review(fsrs::Params{}, c.card, now, fsrs::Rating::Good);
      ASSERT_TRUE(store_save_review(s, c, LogRecord{"Salvation", n, now, fsrs::Rating::Good, 2, 1, c.card}));
      if (leave_orphan) {
        fsrs::Card next = fsrs::review(fsrs::Params{}, c.card, c.card.due, fsrs::Rating::Easy);
        std::vector<std::string> f =
            encode_log(LogRecord{"Salvation", n, c.card.due, fsrs::Rating::Easy, 2, 0, next});
        std::vector<const char*> p;
        for (const std::string& x : f) p.push_back(x.c_str());
        ASSERT_EQ(db_add(s->log, nullptr, p.data()), 1);
        leave_orphan = false;
      }
    }
  });
}

// The sample database in dir, practised there as practise() does.
void practised_sample(const std::string& dir, bool leave_orphan = false) {
  std::string error;
  ASSERT_TRUE(make_sample_database(dir, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(practise(dir, leave_orphan));
}

// A practised sample database in from, a fresh one in to, and from's
// practice export, in *out and in to/p.tsv.
void export_practised(const TempDir& from, const TempDir& to, CommandResult* out) {
  ASSERT_NO_FATAL_FAILURE(practised_sample(from.path()));
  std::string error;
  ASSERT_TRUE(make_sample_database(to.path(), &error)) << error;
  *out = vu_diz("export " + from.path() + " --practice");
  ASSERT_EQ(out->status, 0) << out->out;
  write_file_bytes(to.file("p.tsv"), out->out);
}

TEST(PracticeTools, CreateAndSampleMakeThePracticeTables) {
  TempDir a, b;
  ASSERT_EQ(vu_diz("create " + a.path()).status, 0);
  std::string error;
  ASSERT_TRUE(make_sample_database(b.path(), &error)) << error;
  // One loop covers both commands: data files are looked for in the directory made by create,
  // index files in the one made by sample.
  for (const TableDef& t : practice_tables()) {
    EXPECT_TRUE(std::filesystem::exists(data_path(a.path(), t))) << t.name;
    EXPECT_TRUE(std::filesystem::exists(index_path(b.path(), t))) << t.name;
  }
  // create refuses when only a practice table is in the way.
  TempDir c;
  // The log table of one translation is all this directory holds, so the refusal must come from
  // looking at the practice tables as well, and it has to name the file in the way.
  ASSERT_TRUE(create_table(c.path(), practice_log_table("NIV"), &error)) << error;
  CommandResult r = vu_diz("create " + c.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("qv_nivlg.db"), std::string::npos) << r.out;
}

TEST(PracticeTools, CheckReportsDisagreementAndRebuildMendsIt) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(practised_sample(dir.path(), true));
  CommandResult r = vu_diz("check " + dir.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("qv_kjvcd: verse 1 (Salvation): its card says 1 review, its log holds 2; the card "
                       "follows the log"),
            std::string::npos)
      << r.out;
  r = vu_diz("rebuild " + dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("qv_kjvlg: rebuilt"), std::string::npos) << r.out;
  r = vu_diz("check " + dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "No problems found in 8 tables.\n");
}

// The summary counts every table with a problem once: a card that disagrees
// with its log counts for the card table, beside a problem of a verse table.
TEST(PracticeTools, CheckCountsTheCardTableBesideAVerseTable) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(practised_sample(dir.path(), true));
  ASSERT_NO_FATAL_FAILURE(in_tables_of(dir.path(), [] {
    DbTable* topics = db_open(kNiv.topic_table);
    ASSERT_NE(topics, nullptr);
    const TopicValues bad = topic_record("Hope", "x");
    EXPECT_EQ(db_add(topics, nullptr, bad.data()), 1);
  }));
  CommandResult r = vu_diz("check " + dir.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("qv_topnv.db: topic \"Hope\" has the number \"x\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("qv_kjvcd: verse 1 (Salvation)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 problems found in 2 of 8 tables."), std::string::npos) << r.out;
}

// Two cards of one verse, as a rebuild leaves them after a kill between a
// moved card's new copy and the old one's release: check reports them, and
// rebuild keeps the copy that agrees with the log, whichever lies first.
TEST(PracticeTools, TwoCardsOfOneVerseLeaveTheOneThatAgreesWithTheLog) {
  for (bool stale_first : {false, true}) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(practised_sample(dir.path()));
    CardRecord first, second;
    ASSERT_NO_FATAL_FAILURE(with_store(dir.path(), [&](CardStore* s) {
      ASSERT_EQ(store_find_card(s, "Salvation", "1", &first), 1);
      second = first;
      second.card = fsrs::review(fsrs::Params{}, first.card, first.card.due, fsrs::Rating::Easy);
      ASSERT_TRUE(store_save_review(
          s, second, LogRecord{"Salvation", "1", first.card.due, fsrs::Rating::Easy, 2, 0, second.card}));
      // The copy added last lies after the other in the file and the index.
      std::vector<std::string> in_place = encode_card(stale_first ? first : second),
                               added = encode_card(stale_first ? second : first);
      std::vector<const char*> p;
      for (const std::string& x : in_place) p.push_back(x.c_str());
      CardRecord at;
      ASSERT_EQ(store_find_card(s, "Salvation", "1", &at), 1);
      ASSERT_EQ(db_update(s->cards, s->by_verse, p.data()), 1);
      p.clear();
      for (const std::string& x : added) p.push_back(x.c_str());
      ASSERT_EQ(db_add(s->cards, nullptr, p.data()), 1);
    }));
    std::string what = stale_first ? "stale copy first" : "stale copy last";
    CommandResult r = vu_diz("check " + dir.path());
    EXPECT_EQ(r.status, 1) << what << ": " << r.out;
    EXPECT_NE(r.out.find("qv_kjvcd: verse 1 (Salvation): 2 cards; one kept"), std::string::npos)
        << what << ": " << r.out;
    r = vu_diz("rebuild " + dir.path());
    EXPECT_EQ(r.status, 0) << what << ": " << r.out;
    std::string said = r.out;
    r = vu_diz("check " + dir.path());
    EXPECT_EQ(r.out, "No problems found in 8 tables.\n") << what << ": " << said;
    with_store(dir.path(), [&](CardStore* s) {
      int cards = 0;
      for (int16_t k = db_first(s->cards, s->by_verse); k == 1; k = db_next(s->cards, s->by_verse)) cards++;
      EXPECT_EQ(cards, 3) << what;
      CardRecord kept;
      ASSERT_EQ(store_find_card(s, "Salvation", "1", &kept), 1);
      EXPECT_EQ(encode_card(kept), encode_card(second)) << what << ": " << said;
    });
  }
}

TEST(PracticeTools, DamagedRecordsAreReportedSafelyAndRebuildMendsThem) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(practised_sample(dir.path()));
  // A card that is not ours (a control byte in its topic, a state that does
  // not exist), and the card of verse 2 lost while its review stays.
  ASSERT_NO_FATAL_FAILURE(with_store(dir.path(), [](CardStore* s) {
    const char* bad[] = {"Fa\x1bth", "40", "dormant", "1", "1", "2025-01-01T00:00Z", "", "1", "0", "1",
                         "0",        "0",  "",        "",  ""};
    ASSERT_EQ(db_add(s->cards, nullptr, bad), 1);
    const char* two[] = {"Salvation", "2"};
    ASSERT_EQ(db_find(s->cards, s->by_verse, two), DB_EXACT);
    ASSERT_EQ(db_delete(s->cards, s->by_verse), 1);
  }));
  CommandResult r = vu_diz("check " + dir.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("qv_kjvcd: the card of verse 40 (Fa\\x1Bth) cannot be read"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("qv_kjvcd: verse 2 (Salvation): 1 review(s) without a card"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // A card taken out is said with 1, the card data file copied aside first.
  r = vu_diz("rebuild " + dir.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("qv_kjvcd: the card data file is kept as " + dir.file("qv_kjvcd.db.bak")),
            std::string::npos)
      << r.out;
  r = vu_diz("check " + dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  CommandResult out = vu_diz("export " + dir.path() + " --practice");
  EXPECT_NE(out.out.find("card\tSalvation\t2\tlearning"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("Fa"), std::string::npos) << out.out;
}

TEST(PracticeTools, ExportAndImportRoundTripExactly) {
  TempDir from, to;
  CommandResult out;
  ASSERT_NO_FATAL_FAILURE(export_practised(from, to, &out));
  EXPECT_EQ(std::count(out.out.begin(), out.out.end(), '\n'), 7);  // header, three cards, three reviews
  CommandResult dry = vu_diz("import " + to.file("p.tsv") + " " + to.path() + " --practice --dry-run");
  EXPECT_EQ(dry.out, "Would add 3 cards and 3 reviews, 0 lines skipped.\n");
  EXPECT_EQ(vu_diz("export " + to.path() + " --practice").out, "deradu practice\tv1\n");
  CommandResult in = vu_diz("import " + to.file("p.tsv") + " " + to.path() + " --practice");
  EXPECT_EQ(in.status, 0) << in.out;
  EXPECT_EQ(in.out, "Added 3 cards and 3 reviews, 0 lines skipped.\n");
  EXPECT_EQ(vu_diz("export " + to.path() + " --practice").out, out.out);
  // Again: every card is on file already with every review, so nothing is
  // added and nothing is held twice.
  in = vu_diz("import " + to.file("p.tsv") + " " + to.path() + " --practice");
  EXPECT_EQ(in.status, 0) << in.out;
  EXPECT_NE(in.out.find("Added 0 cards and 0 reviews, 0 lines skipped."), std::string::npos) << in.out;
  EXPECT_EQ(vu_diz("export " + to.path() + " --practice").out, out.out);
  // Damaged lines are reported, never stored.
  write_file_bytes(to.file("bad.tsv"),
                   "deradu practice\tv1\ncard\tFaith\t1\treview\n"
                   "card\tFa\x01th\t1\treview\t1.00000000\t5.00000000\t2025-01-01T00:00Z\t2025-01-01T00:"
                   "00Z\t1\t0\t1\t0\t1\n"
                   "log\tFaith\t1\n\n");
  in = vu_diz("import " + to.file("bad.tsv") + " " + to.path() + " --practice");
  EXPECT_NE(in.out.find("Added 0 cards and 0 reviews, 3 lines skipped."), std::string::npos) << in.out;
  EXPECT_EQ(vu_diz("check " + to.path()).status, 0);
}

// The words missed of a review line must be ascending, distinct positions
// within its verse: any other is refused, naming the line, and its card
// with it; a fine one is kept.
TEST(PracticeTools, ImportRefusesWordsMissedOutsideTheVerseOrOutOfOrder) {
  TempDir from;
  std::string error;
  ASSERT_NO_FATAL_FAILURE(practised_sample(from.path()));
  CommandResult out = vu_diz("export " + from.path() + " --practice");
  ASSERT_EQ(out.status, 0) << out.out;
  std::vector<std::string> lines;
  std::istringstream in(out.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  size_t first_log = 0;
  while (first_log < lines.size() && lines[first_log].rfind("log\t", 0) != 0) first_log++;
  ASSERT_LT(first_log, lines.size());
  struct Case {
    const char* missed;
    bool kept;
  } cases[] = {{"9999", false}, {"2147483648", false}, {"3,1", false}, {"0,0,0,1", false},
               {"2,2", false},  {"1,", false},         {"0,3", true},  {"", true}};
  for (const Case& c : cases) {
    TempDir to;
    ASSERT_TRUE(make_sample_database(to.path(), &error)) << error;
    std::string file;
    for (size_t i = 0; i < lines.size(); i++) {
      std::string line = lines[i];
      if (i == first_log) line = line.substr(0, line.rfind('\t') + 1) + c.missed;
      file += line + "\n";
    }
    write_file_bytes(to.file("p.tsv"), file);
    CommandResult r = vu_diz("import --practice " + to.file("p.tsv") + " " + to.path());
    if (c.kept) {
      EXPECT_NE(r.out.find("Added 3 cards and 3 reviews, 0 lines skipped."), std::string::npos) << c.missed;
    } else {
      EXPECT_NE(r.out.find("p.tsv:" + std::to_string(first_log + 1) + ": the words missed"),
                std::string::npos)
          << c.missed << ": " << r.out;
      // Its card then disagrees with the reviews left, so it is refused too.
      EXPECT_NE(r.out.find("Added 2 cards and 2 reviews, 2 lines skipped."), std::string::npos)
          << c.missed << ": " << r.out;
    }
    // Nothing half-imported is left behind: the tables check clean.
    CommandResult checked = vu_diz("check " + to.path());
    EXPECT_EQ(checked.status, 0) << c.missed << checked.out;
  }
}

// Import refuses, and creates nothing, when given a directory for its file
// or a directory without a verse database.
TEST(PracticeTools, ImportRefusesADirectoryOrAPlaceWithoutVerses) {
  TempDir db, empty;
  ASSERT_NO_FATAL_FAILURE(practised_sample(db.path()));
  CommandResult out = vu_diz("export " + db.path() + " --practice");
  ASSERT_EQ(out.status, 0) << out.out;
  write_file_bytes(empty.file("p.tsv"), out.out);
  // The file forgotten: the database's directory is taken as the file.
  CommandResult r = run_shell("cd " + empty.path() + " && " + VU_DIZ_BIN + " import --practice " + db.path());
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("is a directory"), std::string::npos) << r.out;
  // No verse database where it would import.
  r = vu_diz("import --practice " + empty.file("p.tsv") + " " + empty.path());
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("no verse database"), std::string::npos) << r.out;
  r = vu_diz("import --practice " + empty.file("p.tsv") + " " + empty.path() + " --dry-run");
  EXPECT_EQ(r.status, 2) << r.out;
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(empty.path()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"p.tsv"});
}

// A topic counts its characters, not its bytes, on the way back in as
// everywhere else: the cards of a topic of 15 Greek letters and blanks
// (28 bytes) come back.
TEST(PracticeTools, ImportTakesBackTheCardsOfATopicBeyondAsciiLetters) {
  TempDir from, to;
  std::string error;
  ASSERT_TRUE(make_sample_database(from.path(), &error)) << error;
  ASSERT_TRUE(make_sample_database(to.path(), &error)) << error;
  const std::string topic =
      "\u0395\u03bb\u03c0\u03af\u03b4\u03b1 \u03ba\u03b1\u03b9 \u03c7\u03b1\u03c1\u03ac";
  ASSERT_EQ(topic.size(), 28u);
  ASSERT_NO_FATAL_FAILURE(with_store(from.path(), [&](CardStore* s) {
    int64_t now = 29000000;
    CardRecord c{topic, "1", fsrs::new_card(now), 2};
    c.card = fsrs::review(fsrs::Params{}, c.card, now, fsrs::Rating::Good);
    ASSERT_TRUE(store_save_review(s, c, LogRecord{topic, "1", now, fsrs::Rating::Good, 2, 0, c.card}));
  }));
  CommandResult out = vu_diz("export " + from.path() + " --practice");
  ASSERT_EQ(out.status, 0) << out.out;
  write_file_bytes(to.file("p.tsv"), out.out);
  CommandResult in = vu_diz("import " + to.file("p.tsv") + " " + to.path() + " --practice");
  EXPECT_EQ(in.out, "Added 1 cards and 1 reviews, 0 lines skipped.\n");
  EXPECT_EQ(vu_diz("export " + to.path() + " --practice").out, out.out);
}

TEST(PracticeTools, ADatabaseWithoutPracticeTablesStillChecksAndRebuilds) {
  TempDir dir;
  std::string error;
  for (const TableDef& t : verse_tables()) ASSERT_TRUE(create_table(dir.path(), t, &error)) << error;
  CommandResult r = vu_diz("check " + dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  // Practice tables that do not exist are neither reported as a problem nor counted, so the total
  // is 4 instead of 8.
  EXPECT_EQ(r.out, "No problems found in 4 tables.\n");
  EXPECT_EQ(vu_diz("rebuild " + dir.path()).status, 0);
  EXPECT_EQ(vu_diz("export " + dir.path() + " --practice").out, "deradu practice\tv1\n");
  // By now check, rebuild and export have all run, and none of them may have created the card
  // table on the way.
  EXPECT_FALSE(std::filesystem::exists(dir.file("qv_kjvcd.db")));
}

TEST(PracticeTools, HelpAndTheManualSayTheSame) {
  std::string manual = read_file_bytes(std::string(SOURCE_DIR) + "/docs/vu_diz.md");
  for (const char* c : {"schedule", "practice"}) {
    EXPECT_NE(vu_diz("--help").out.find(std::string("vu_diz ") + c), std::string::npos) << c;
    CommandResult h = vu_diz(std::string("help ") + c);
    EXPECT_EQ(h.status, 0) << c;
    // The last character, the closing line break, is cut off, and the rest of the help text must
    // stand in the manual word for word.
    EXPECT_NE(manual.find(h.out.substr(0, h.out.size() - 1)), std::string::npos)
        << c << " differs in docs/vu_diz.md";
  }
  // Practice refuses what it cannot use before it touches the terminal.
  TempDir dir;
  // Each entry is refused for its own reason: a count that is no number, a negative count, a
  // retention of 2, an unknown translation and an unknown option. Status 2 sets these apart from
  // the 1 that check returns for problems found.
  for (const char* bad : {"--new x", "--new -1", "--retention 2", "--translation ESV", "--frobnicate 1"})
    EXPECT_EQ(vu_diz("practice " + dir.path() + " " + bad + " </dev/null").status, 2) << bad;
  EXPECT_EQ(vu_diz("practice " + dir.file("missing") + " </dev/null").status, 2);
}

// A session killed in a save leaves a table whose index does not match its
// data file: import and fill rebuild it themselves (the rebuild's report
// and backups), then do their work; import --practice refuses a card that
// disagrees with its reviews, naming its line.
TEST(PracticeTools, ImportRebuildsATableCutOffInASaveAndRefusesCardsThatDisagree) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(3);
    DbTable* t = db_open("qv_kjv");
    const char* v[] = {"90", "Faith", "Hebrews 11:6", "But without faith it is impossible to please him."};
    if (t == nullptr || db_add(t, nullptr, v) != 1) _exit(4);
    _exit(0);  // no flush, no close: as a kill -9 in the save
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string tsv = dir.path() + "/add.tsv";
  {
    std::ofstream out(tsv);
    out << "topic\tnumber\treference\ttext\nFaith\t91\tHebrews 11:1\tNow faith is the substance of things "
           "hoped for.\n";
  }
  CommandResult r = vu_diz("import " + tsv + " " + dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("A session was cut off while saving"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the old file is kept as"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Added 0 topics and 1 verses"), std::string::npos) << r.out;
  EXPECT_EQ(vu_diz("check " + dir.path()).status, 0);
  CommandResult out = vu_diz("export " + dir.path());
  EXPECT_NE(out.out.find("Hebrews 11:6"), std::string::npos) << out.out;  // the killed save's verse
  EXPECT_NE(out.out.find("Hebrews 11:1"), std::string::npos) << out.out;
  // A card whose reviews in the file end otherwise is refused by its line.
  const std::string cards = dir.path() + "/cards.tsv";
  {
    std::ofstream c(cards);
    c << "deradu practice\tv1\n"
      << "card\tFaith\t7\treview\t3.00000000\t5.00000000\t2025-03-05T01:00Z\t2025-03-01T01:00Z\t2\t0\t1\t0\t4"
         "\t\t\t\n"
      << "log\tFaith\t7\t2025-03-01T01:00Z\tgood\t1\t0\t4\treview\t3.00000000\t5.00000000\t2025-03-05T01:"
         "00Z\t0\t1\t0\n";
  }
  r = vu_diz("import --practice " + cards + " " + dir.path());
  EXPECT_EQ(r.status, 1) << r.out;  // a line skipped is a part not done
  EXPECT_NE(r.out.find("cards.tsv:2: the card of verse 7 (Faith) says 2 reviews, the file holds 1"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Added 0 cards and 0 reviews"), std::string::npos) << r.out;
  // A card whose count and last review agree with its log but whose
  // schedule is one no review gave (stability, due time, lapses) is refused
  // too: it would hide the verse or bring it back by made-up numbers.
  const std::string log_line =
      "log\tFaith\t7\t2025-03-01T01:00Z\tgood\t1\t0\t4\treview\t3.00000000\t5.00000000\t2025-03-05T01:"
      "00Z\t0\t1\t0\n";
  struct Case {
    const char *what, *card;
    bool kept;
  };
  for (const Case& c : {
           Case{"as its review left it",
                "card\tFaith\t7\treview\t3.00000000\t5.00000000\t2025-03-05T01:00Z\t2025-03-01T01:"
                "00Z\t1\t0\t1\t0\t4",
                true},
           Case{"stability",
                "card\tFaith\t7\treview\t999.00000000\t5.00000000\t2025-03-05T01:00Z\t2025-03-01T01:"
                "00Z\t1\t0\t1\t0\t4",
                false},
           Case{"due",
                "card\tFaith\t7\treview\t3.00000000\t5.00000000\t9999-12-31T00:00Z\t2025-03-01T01:"
                "00Z\t1\t0\t1\t0\t4",
                false},
           Case{"lapses",
                "card\tFaith\t7\treview\t3.00000000\t5.00000000\t2025-03-05T01:00Z\t2025-03-01T01:"
                "00Z\t1\t77\t1\t0\t4",
                false},
       }) {
    TempDir fresh;
    ASSERT_TRUE(make_sample_database(fresh.path(), &error)) << error;
    {
      std::ofstream f(cards);
      f << "deradu practice\tv1\n" << c.card << "\t\t\t\n" << log_line;
    }
    r = vu_diz("import --practice " + cards + " " + fresh.path());
    if (c.kept) {
      EXPECT_EQ(r.status, 0) << c.what << ": " << r.out;
      EXPECT_NE(r.out.find("Added 1 cards and 1 reviews"), std::string::npos) << c.what << ": " << r.out;
    } else {
      EXPECT_EQ(r.status, 1) << c.what << ": " << r.out;
      EXPECT_NE(
          r.out.find("cards.tsv:2: the card of verse 7 (Faith) has a schedule its last review did not give"),
          std::string::npos)
          << c.what << ": " << r.out;
    }
    EXPECT_EQ(vu_diz("check " + fresh.path()).status, 0) << c.what;
  }
}

// export --practice of a directory that holds no database (a mistyped
// name) refuses as the verse export does, rather than write an empty
// history that looks like a backup.
TEST(PracticeTools, ExportPracticeOfNoDatabaseRefuses) {
  TempDir empty;
  CommandResult r = vu_diz("export " + empty.path() + " --practice");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("is missing"), std::string::npos) << r.out;
  EXPECT_EQ(vu_diz("export " + empty.path() + "/none --practice").status, 2);
}

// An import --practice cut off in its save (no flush, no close) leaves the
// practice tables stale: the next import rebuilds them itself, keeps what
// the cut-off one wrote, and adds the file.
TEST(PracticeTools, ImportPracticeRebuildsTablesAnImportCutOff) {
  TempDir from, to;
  CommandResult out;
  ASSERT_NO_FATAL_FAILURE(export_practised(from, to, &out));
  std::string error;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (chdir(to.path().c_str()) != 0) _exit(3);
    CardStore s;
    bool locked;
    if (!store_open("KJV", &s, &error, &locked)) _exit(4);
    CardRecord c{"Faith", "9", fsrs::new_card(29000000), 2};
    std::vector<std::string> f = encode_card(c);
    std::vector<const char*> p;
    for (const std::string& x : f) p.push_back(x.c_str());
    if (db_add(s.cards, nullptr, p.data()) != 1) _exit(5);
    _exit(0);  // no flush, no close: as a kill -9 in the save
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  CommandResult in = vu_diz("import --practice " + to.file("p.tsv") + " " + to.path());
  EXPECT_EQ(in.status, 0) << in.out;
  EXPECT_NE(in.out.find("A session was cut off while saving"), std::string::npos) << in.out;
  EXPECT_NE(in.out.find("Added 3 cards and 3 reviews, 0 lines skipped."), std::string::npos) << in.out;
  EXPECT_EQ(in.out.find("record manager error"), std::string::npos) << in.out;
  EXPECT_EQ(vu_diz("check " + to.path()).status, 0);
}

// An input without line ends is read no further than its first overlong
// line: /dev/zero ends at once, and the cards before such a line stay.
TEST(PracticeTools, ImportPracticeStopsAtALineLongerThanAnyRecord) {
  TempDir to;
  std::string error;
  ASSERT_TRUE(make_sample_database(to.path(), &error)) << error;
  CommandResult zero = vu_diz("import --practice /dev/zero " + to.path());
  EXPECT_EQ(zero.status, 2) << zero.out;
  EXPECT_NE(zero.out.find("/dev/zero:1: longer than any practice record can be"), std::string::npos)
      << zero.out;
  write_file_bytes(to.file("long.tsv"), "deradu practice\tv1\ncard\tFaith\t1\t" + std::string(100000, 'x'));
  CommandResult in = vu_diz("import --practice " + to.file("long.tsv") + " " + to.path());
  EXPECT_EQ(in.status, 1) << in.out;
  EXPECT_NE(in.out.find("long.tsv:2: longer than any practice record can be"), std::string::npos) << in.out;
  EXPECT_EQ(vu_diz("check " + to.path()).status, 0);
}

}  // namespace

namespace {

// A review log made before MISSED existed: checked clean, exported, rebuilt
// and written into without losing a review; an export line of that layout
// imports; the map of words missed goes through export and import.
TEST(PracticeTools, AnOlderReviewLogLosesNoReview) {
  TempDir dir, other;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  ASSERT_TRUE(make_sample_database(other.path(), &error)) << error;
  for (const TableDef* t : {&practice_log_table("KJV")}) {
    std::filesystem::remove(data_path(dir.path(), *t));
    std::filesystem::remove(index_path(dir.path(), *t));
  }
  TableDef older = practice_log_table("KJV");
  older.fields.pop_back();
  ASSERT_TRUE(create_table(dir.path(), older, &error)) << error;
  practise(dir.path(), false);
  CommandResult check = vu_diz("check " + dir.path());
  EXPECT_EQ(check.status, 0) << check.out;
  CommandResult exported = vu_diz("export " + dir.path() + " --practice");
  ASSERT_EQ(exported.status, 0);
  size_t logs = 0;
  for (size_t at = exported.out.find("\nlog\t"); at != std::string::npos;
       at = exported.out.find("\nlog\t", at + 1))
    logs++;
  EXPECT_EQ(logs, 3u) << exported.out;
  CommandResult rebuilt = vu_diz("rebuild " + dir.path());
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.out;
  EXPECT_EQ(vu_diz("check " + dir.path()).status, 0);
  EXPECT_EQ(vu_diz("export " + dir.path() + " --practice").out, exported.out);
  // The same file with its log lines in the older layout (no last field)
  // imports every review.
  std::string old_layout;
  std::istringstream lines(exported.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("log\t", 0) == 0) line = line.substr(0, line.rfind('\t'));
    old_layout += line + "\n";
  }
  const std::string file = other.path() + "/old.txt";
  {
    std::ofstream out(file);
    out << old_layout;
  }
  CommandResult imported = vu_diz("import --practice " + file + " " + other.path());
  EXPECT_EQ(imported.status, 0) << imported.out;
  EXPECT_NE(imported.out.find("Added 3 cards and 3 reviews, 0 lines skipped."), std::string::npos)
      << imported.out;
  EXPECT_EQ(vu_diz("export " + other.path() + " --practice").out, exported.out);
}

}  // namespace

namespace {

// The review lines of an export, sorted: the reviews as a multiset.
std::vector<std::string> review_lines(const std::string& exported) {
  std::vector<std::string> out;
  std::istringstream in(exported);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("log\t", 0) == 0) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// An import --practice cut off after a card and some of its reviews (what
// the rebuild that follows leaves: the card following the reviews it has)
// is finished by running it again: the reviews the table lacks are added,
// none twice; a card with a review of its own that the file lacks keeps
// its schedule and its lines are skipped, naming the line.
TEST(PracticeTools, ImportPracticeRunAgainAddsTheReviewsACutOffImportLeftOut) {
  TempDir from, to;
  std::string error;
  ASSERT_TRUE(make_sample_database(from.path(), &error)) << error;
  ASSERT_TRUE(make_sample_database(to.path(), &error)) << error;
  const int64_t now = 29000000;
  with_store(from.path(), [&](CardStore* s) {
    for (const char* n : {"1", "2"}) {
      CardRecord c{"Salvation", n, fsrs::new_card(now), 2};
      int64_t at = now;
      for (fsrs::Rating r : {fsrs::Rating::Good, fsrs::Rating::Good, fsrs::Rating::Easy}) {
        c.card = fsrs::review(fsrs::Params{}, c.card, at, r);
        ASSERT_TRUE(store_save_review(s, c, LogRecord{"Salvation", n, at, r, 2, 0, c.card}));
        at = c.card.due;
      }
    }
  });
  const std::string file = from.file("p.tsv");
  CommandResult exported = vu_diz("export " + from.path() + " --practice --output " + file);
  ASSERT_EQ(exported.status, 0) << exported.out;
  const std::string whole = vu_diz("export " + from.path() + " --practice").out;
  ASSERT_EQ(vu_diz("import --practice " + file + " " + to.path()).status, 0);
  // The cut: verse 1 lost its last two reviews, verse 2 its last one; the
  // reconcile keeps each card, ahead of its log, as it is.
  with_store(to.path(), [&](CardStore* s) {
    for (const auto& [n, lose] : {std::pair{"1", 2}, std::pair{"2", 1}})
      for (int k = 0; k < lose; k++) {
        std::vector<LogRecord> l;
        ASSERT_TRUE(store_card_history(s, "Salvation", n, &l));
        std::vector<std::string> lf = encode_log(l.back());
        const char* key[] = {lf[log_field::kTopic].c_str(), lf[log_field::kNumber].c_str(),
                             lf[log_field::kTime].c_str(), lf[log_field::kReps].c_str()};
        ASSERT_EQ(db_find(s->log, s->log_by_card, key), DB_EXACT);
        ASSERT_EQ(db_delete(s->log, s->log_by_card), 1);
      }
    std::vector<std::string> notes, kept;
    ASSERT_TRUE(store_reconcile(s, true, &notes, &kept));
    EXPECT_TRUE(notes.empty()) << notes.front();
    EXPECT_EQ(kept.size(), 2u);
  });
  CommandResult again = vu_diz("import --practice " + file + " " + to.path());
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("Added 0 cards and 3 reviews, 0 lines skipped."), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Completed 2 card(s)"), std::string::npos) << again.out;
  EXPECT_EQ(vu_diz("export " + to.path() + " --practice").out, whole);
  EXPECT_EQ(vu_diz("check " + to.path()).status, 0);
  // Once more: all there, nothing added, nothing skipped.
  again = vu_diz("import --practice " + file + " " + to.path());
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("Added 0 cards and 0 reviews, 0 lines skipped."), std::string::npos) << again.out;
  EXPECT_EQ(vu_diz("export " + to.path() + " --practice").out, whole);
  // A review made here that the file lacks: that card is left as it is.
  with_store(to.path(), [&](CardStore* s) {
    CardRecord c;
    ASSERT_EQ(store_find_card(s, "Salvation", "2", &c), 1);
    int64_t at = c.card.due;
    c.card = fsrs::review(fsrs::Params{}, c.card, at, fsrs::Rating::Hard);
    ASSERT_TRUE(store_save_review(s, c, LogRecord{"Salvation", "2", at, fsrs::Rating::Hard, 2, 0, c.card}));
  });
  const std::string mine = vu_diz("export " + to.path() + " --practice").out;
  again = vu_diz("import --practice " + file + " " + to.path());
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_NE(again.out.find("verse 2 (Salvation) has a card already, with reviews this file does not hold"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(review_lines(vu_diz("export " + to.path() + " --practice").out), review_lines(mine));
}

// Text of a card from a hostile table never leaves export as control
// bytes: such a field is written with them as \\xHH, its line named (exit
// 1), and that file imports again; a file that carries control bytes in a
// card's reference is refused by its line.
TEST(PracticeTools, ExportPracticeEscapesControlBytesAndImportRefusesThem) {
  TempDir from, to;
  std::string error;
  ASSERT_TRUE(make_sample_database(from.path(), &error)) << error;
  ASSERT_TRUE(make_sample_database(to.path(), &error)) << error;
  const std::string hostile = "John 3:16\x1b[2J\x1b]0;pwn\x07";
  with_store(from.path(), [&](CardStore* s) {
    const int64_t now = 29000000;
    CardRecord c{"Salvation", "1", fsrs::new_card(now), 2};
    c.card = fsrs::review(fsrs::Params{}, c.card, now, fsrs::Rating::Good);
    c.reference = hostile;
    c.digest = text_digest("x");
    ASSERT_TRUE(store_save_review(s, c, LogRecord{"Salvation", "1", now, fsrs::Rating::Good, 2, 0, c.card}));
  });
  const std::string file = to.file("p.tsv");
  CommandResult out = vu_diz("export " + from.path() + " --practice --output " + file);
  EXPECT_EQ(out.status, 1) << out.out;
  EXPECT_NE(out.out.find("line 2: control bytes or bytes that are not UTF-8, written as \\xHH"),
            std::string::npos)
      << out.out;
  CommandResult shown = vu_diz("export " + from.path() + " --practice");
  for (unsigned char c : shown.out) EXPECT_TRUE(c >= 32 || c == '\t' || c == '\n') << int{c};
  EXPECT_NE(shown.out.find("John 3:16\\x1B[2J\\x1B]0;pwn\\x07"), std::string::npos) << shown.out;
  CommandResult in = vu_diz("import --practice " + file + " " + to.path());
  EXPECT_EQ(in.status, 0) << in.out;
  EXPECT_NE(in.out.find("Added 1 cards and 1 reviews, 0 lines skipped."), std::string::npos) << in.out;
  // The raw bytes, as a hostile file would carry them.
  std::string raw = vu_diz("export " + to.path() + " --practice").out;
  size_t at = raw.find("John 3:16\\x1B[2J\\x1B]0;pwn\\x07");
  ASSERT_NE(at, std::string::npos) << raw;
  raw.replace(at, std::string("John 3:16\\x1B[2J\\x1B]0;pwn\\x07").size(), hostile);
  TempDir third;
  ASSERT_TRUE(make_sample_database(third.path(), &error)) << error;
  write_file_bytes(third.file("raw.tsv"), raw);
  in = vu_diz("import --practice " + third.file("raw.tsv") + " " + third.path());
  EXPECT_EQ(in.status, 1) << in.out;
  EXPECT_NE(in.out.find("raw.tsv:2: the card's reference or digest holds what no verse can"),
            std::string::npos)
      << in.out;
  EXPECT_NE(in.out.find("Added 0 cards and 0 reviews"), std::string::npos) << in.out;
}

// A card table of the first format (12 fields) that practice never opened
// (NIV, while practice ran on KJV) is one the programs read: check finds
// nothing wrong, rebuild leaves every card, and the first open brings it to
// the present format with the card kept.
TEST(PracticeTools, AFirstFormatCardTableNeverOpenedChecksAndRebuildsClean) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  const TableDef& ct = practice_card_table("NIV");
  std::filesystem::remove(data_path(dir.path(), ct));
  std::filesystem::remove(index_path(dir.path(), ct));
  TableDef first = ct;
  first.fields.resize(card_field::kFirstCount);
  ASSERT_TRUE(create_table(dir.path(), first, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(in_tables_of(dir.path(), [&] {
    DbTable* t = db_open(ct.name.c_str());
    ASSERT_NE(t, nullptr);
    const char* v[] = {"Faith", "1", "new", "0.00000000", "0.00000000", "2025-03-05T01:00Z", "", "0",
                       "0",     "4", "0",   "0",          nullptr};
    ASSERT_EQ(db_add(t, nullptr, v), 1);
    ASSERT_EQ(db_close(t), 1);
  }));
  CommandResult check = vu_diz("check " + dir.path());
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out.find("fields, expected"), std::string::npos) << check.out;
  CommandResult rebuilt = vu_diz("rebuild " + dir.path() + " --translation NIV");
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.out;
  check = vu_diz("check " + dir.path());
  EXPECT_EQ(check.status, 0) << check.out;
  CommandResult out = vu_diz("export " + dir.path() + " --practice --translation NIV");
  EXPECT_EQ(out.status, 0) << out.out;
  EXPECT_NE(out.out.find("card\tFaith\t1\tnew\t"), std::string::npos) << out.out;
  EXPECT_EQ(vu_diz("check " + dir.path()).status, 0);
}

// import --practice killed at its writes (strace stops it there), then run
// again with no repair by hand: the write-ahead log brings the tables back
// to their last commit, so no kill leaves anything for a rebuild (and were
// one needed, the next run would say so and rebuild first); that run ends
// clean with every review of the file once. Every third write unless
// DERADU_IMPORT_KILL_STRIDE says otherwise (1: every write).
TEST(PracticeTools, ImportPracticeKilledAtItsWritesIsFinishedByTheNextRun) {
  if (run_shell("strace -V").status != 0) GTEST_SKIP() << "strace is not installed";
  const char* stride_env = std::getenv("DERADU_IMPORT_KILL_STRIDE");
  const int stride = stride_env != nullptr && std::atoi(stride_env) > 0 ? std::atoi(stride_env) : 5;
  TempDir from;
  std::string error;
  ASSERT_TRUE(make_sample_database(from.path(), &error)) << error;
  with_store(from.path(), [&](CardStore* s) {
    for (const char* n : {"1", "2", "3"}) {
      CardRecord c{"Salvation", n, fsrs::new_card(29000000), 2};
      int64_t at = 29000000;
      for (fsrs::Rating r : {fsrs::Rating::Good, fsrs::Rating::Again, fsrs::Rating::Good}) {
        c.card = fsrs::review(fsrs::Params{}, c.card, at, r);
        ASSERT_TRUE(store_save_review(s, c, LogRecord{"Salvation", n, at, r, 2, 0, c.card}));
        at = c.card.due;
      }
    }
  });
  const std::string file = from.file("p.tsv");
  ASSERT_EQ(vu_diz("export " + from.path() + " --practice --output " + file).status, 0);
  const std::vector<std::string> want = review_lines(vu_diz("export " + from.path() + " --practice").out);
  ASSERT_EQ(want.size(), 9u);
  const std::string calls = "pwrite64,write,fdatasync,fsync,rename,link,unlink,ftruncate";
  bool finished = false;
  int points = 0, repaired = 0;
  for (int at = 1; at < 400 && !finished; at += stride) {
    TempDir to;
    ASSERT_TRUE(make_sample_database(to.path(), &error)) << error;
    const std::string import = std::string(VU_DIZ_BIN) + " import --practice " + file + " " + to.path();
    // (The leak checker of a sanitized build cannot run under strace.)
    CommandResult killed =
        run_shell("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=" + calls +
                  " -e inject=" + calls + ":signal=SIGKILL:when=" + std::to_string(at) + " " + import);
    finished = killed.status == 0;
    points += finished ? 0 : 1;
    CommandResult left = vu_diz("check " + to.path() + " --translation KJV");
    CommandResult again = run_shell(import);
    const std::string where = "killed at write " + std::to_string(at) + ":\n" + left.out + again.out;
    EXPECT_EQ(again.status, 0) << where;
    if (left.status != 0 && !finished) {
      EXPECT_NE(again.out.find("A session was cut off while saving"), std::string::npos) << where;
    }
    repaired += again.out.find("A session was cut off while saving") != std::string::npos ? 1 : 0;
    EXPECT_EQ(review_lines(vu_diz("export " + to.path() + " --practice").out), want) << where;
    CommandResult check = vu_diz("check " + to.path());
    EXPECT_EQ(check.status, 0) << where << check.out;
  }
  EXPECT_TRUE(finished) << "the import was killed at every write tried";
  EXPECT_EQ(repaired, 0) << "under the log no kill should leave the tables for a rebuild";
  std::printf("import --practice: killed at %d of its writes, %d repaired by the next run\n", points,
              repaired);
}

}  // namespace

namespace {

// The card lines of dir's practice export, in its order.
std::vector<std::string> all_cards(const std::string& dir) {
  std::vector<std::string> out;
  std::istringstream in(vu_diz("export " + dir + " --practice").out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("card\t", 0) == 0) out.push_back(line);
  return out;
}

// The backups of the card data file in dir.
std::vector<std::string> card_backups(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("qv_kjvcd.db.bak", 0) == 0) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The log is the damaged side: its data file cut to nothing, or a card's
// last review gone. Each card is then ahead of its log and is the only
// record of its schedule: it stays as it is (never removed, never rewound),
// through the rebuild and every one after it.
TEST(PracticeTools, ACardWhoseLogLostReviewsIsKeptAsItIs) {
  struct Case {
    const char* what;
    bool cut_log_file;  // else the last review of verse 1 is deleted
    int first_status;   // the first rebuild: the cut loses every review
  };
  for (const Case& k : {Case{"log data file cut to 0", true, 1}, Case{"last review deleted", false, 0}}) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(practised_sample(dir.path()));
    // Verse 1 is reviewed twice, so that a rewind would show.
    ASSERT_NO_FATAL_FAILURE(with_store(dir.path(), [](CardStore* s) {
      CardRecord c;
      ASSERT_EQ(store_find_card(s, "Salvation", "1", &c), 1);
      int64_t at = c.card.due;
      c.card = fsrs::review(fsrs::Params{}, c.card, at, fsrs::Rating::Easy);
      ASSERT_TRUE(store_save_review(s, c, LogRecord{"Salvation", "1", at, fsrs::Rating::Easy, 2, 0, c.card}));
    }));
    const std::vector<std::string> before = all_cards(dir.path());
    ASSERT_EQ(before.size(), 3u) << k.what;
    if (k.cut_log_file) {
      write_file_bytes(data_path(dir.path(), practice_log_table("KJV")), "");
    } else {
      ASSERT_NO_FATAL_FAILURE(with_store(dir.path(), [](CardStore* s) {
        std::vector<LogRecord> l;
        ASSERT_TRUE(store_card_history(s, "Salvation", "1", &l));
        ASSERT_EQ(l.size(), 2u);
        std::vector<std::string> lf = encode_log(l.back());
        const char* key[] = {lf[log_field::kTopic].c_str(), lf[log_field::kNumber].c_str(),
                             lf[log_field::kTime].c_str(), lf[log_field::kReps].c_str()};
        ASSERT_EQ(db_find(s->log, s->log_by_card, key), DB_EXACT);
        ASSERT_EQ(db_delete(s->log, s->log_by_card), 1);
      }));
    }
    for (int run = 0; run < 2; run++) {
      CommandResult r = vu_diz("rebuild " + dir.path());
      EXPECT_EQ(r.status, run == 0 ? k.first_status : 0) << k.what << " run " << run << ": " << r.out;
      EXPECT_EQ(r.out.find("the card follows the log"), std::string::npos) << k.what << ": " << r.out;
      if (k.cut_log_file && run == 0) {
        EXPECT_NE(
            r.out.find("qv_kjvcd: verse 1 (Salvation): its card says 2 reviews, its log holds 0; its log "
                       "lost reviews, and the card is kept as it is"),
            std::string::npos)
            << r.out;
      }
      EXPECT_EQ(all_cards(dir.path()), before) << k.what << " run " << run << ": " << r.out;
      r = vu_diz("check " + dir.path());
      EXPECT_EQ(r.status, 0) << k.what << " run " << run << ": " << r.out;
    }
    EXPECT_TRUE(card_backups(dir.path()).empty()) << k.what;  // no card was changed
  }
}

// A card record whose bytes were damaged but whose fields still split as
// the table's: the rebuild keeps the table's records as they are, so the
// practice match takes the card out (the card data file copied aside
// first), names it, and makes it again from its review; the next rebuild
// and check are clean.
TEST(PracticeTools, ACardWhoseFieldsDoNotReadIsMadeAgainFromItsReviews) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(practised_sample(dir.path()));
  const std::vector<std::string> before = all_cards(dir.path());
  const std::string db = data_path(dir.path(), practice_card_table("KJV"));
  std::string bytes = read_file_bytes(db);
  const std::string key(
      "Salvation\0"
      "1\0",
      12);
  size_t at = bytes.find(key);
  ASSERT_NE(at, std::string::npos);
  // Every byte of the next three fields (state, stability, difficulty or
  // as the table orders them) becomes 0xFF; their NULs stay.
  at += key.size();
  for (int fields = 0; fields < 3 && at < bytes.size(); at++)
    if (bytes[at] == '\0')
      fields++;
    else
      bytes[at] = '\xff';
  write_file_bytes(db, bytes);
  CommandResult r = vu_diz("check " + dir.path());
  ASSERT_EQ(r.status, 1) << r.out;
  ASSERT_NE(r.out.find("qv_kjvcd: the card of verse 1 (Salvation) cannot be read"), std::string::npos)
      << r.out;
  r = vu_diz("rebuild " + dir.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("qv_kjvcd: the card of verse 1 (Salvation) cannot be read; removed"),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find("qv_kjvcd: verse 1 (Salvation): 1 review(s) without a card; the card is made from them"),
      std::string::npos)
      << r.out;
  // The damaged card is kept in a copy of the card data file made before it.
  const std::vector<std::string> kept = card_backups(dir.path());
  ASSERT_FALSE(kept.empty()) << r.out;
  bool holds_it = false;
  for (const std::string& b : kept)
    holds_it = holds_it || read_file_bytes(b).find(key + "\xff") != std::string::npos;
  EXPECT_TRUE(holds_it) << r.out;
  EXPECT_NE(r.out.find(kept.back()), std::string::npos) << r.out;
  r = vu_diz("check " + dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  r = vu_diz("rebuild " + dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  // Made again from its only review, the card is as it was.
  EXPECT_EQ(all_cards(dir.path()), before);
}
