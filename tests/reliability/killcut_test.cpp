// SPDX-License-Identifier: MIT
// The kill loop over the real programs: vu_diz import (996 verses, two
// batches), import --practice (200 cards of three reviews, two batches) and
// fill, each killed by SIGKILL at its Nth positioned write (strace injects
// the signal there, counting pwrite64 calls: every write of a table file or
// of the log is one). After each kill the next programs go on as they are,
// with no rebuild and nothing repaired by hand: vu_diz check, itself killed
// once in the middle of its recovery's writes, is clean when run again (it
// recovers the log), the rows on file are whole batches of the run, none
// doubled, and the same command run again goes on where the kill stopped
// it, ending with the rows of a run never killed, compared as multisets.
// The import also runs on a disk that fills while the log grows, with a
// write failing once and with the log's syncs failing: the same promise.
// The cut points are a sample spread over all of a run's writes:
// DERADU_KILL_POINTS of them (default 4, every sync for the sync faults;
// 0: every call).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "dbfiles/schema.h"
#include "practice/store.h"
#include "recmgr/recmgr.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace {

const std::string kBin = VU_DIZ_BIN;
// (LeakSanitizer cannot run under strace.)
const std::string kTraced = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq ";

CommandResult vu_diz(const std::string& args) {
  return run_shell("VU_DIZ_BIBLE='" + std::string(FAKE_BIBLE) + "' " + kBin + " " + args);
}

// The lines of `text` that start with `prefix` (all when empty), sorted:
// rows as a multiset.
std::vector<std::string> rows(const std::string& text, const std::string& prefix, bool skip_first) {
  std::vector<std::string> out;
  std::istringstream in(text);
  bool first = true;
  for (std::string line; std::getline(in, line); first = false)
    if (!(skip_first && first) && !line.empty() && line.rfind(prefix, 0) == 0) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> verses_of(const std::string& db) {
  CommandResult r = vu_diz("export " + db);
  EXPECT_EQ(r.status, 0) << r.out;
  return rows(r.out, "", true);
}

std::vector<std::string> reviews_of(const std::string& db) {
  CommandResult r = vu_diz("export " + db + " --practice");
  EXPECT_EQ(r.status, 0) << r.out;
  return rows(r.out, "log\t", false);
}

// 996 verses in 143 topics, as an import file.
std::string verse_file() {
  std::mt19937 rng(29);
  static const char* const kWords[] = {"grace", "faith", "love", "hope", "light", "word", "truth", "life"};
  std::string tsv = "topic\tnumber\treference\ttext\n";
  for (int n = 1; n <= 996; ++n) {
    const int topic = (n - 1) / 7 + 1;
    std::string text;
    for (int w = 8 + static_cast<int>(rng() % 33); w > 0; --w)
      text += std::string(text.empty() ? "" : " ") + kWords[rng() % 8];
    tsv += "Topic " + std::to_string(1000 + topic).substr(1) + "\t" + std::to_string(n) + "\tJohn " +
           std::to_string(topic) + ":" + std::to_string((n - 1) % 7 + 1) + "\t" + text + "\n";
  }
  return tsv;
}

// One program of the loop: the directory it starts from is made by
// `setup`; `command` is its vu_diz arguments after the directory's place
// is filled in; `kept` reads what a state holds as a multiset; `batch`
// tells whether a multiset is whole batches of the full run's.
struct Program {
  std::string name;
  std::function<void(const std::string& dir)> setup;
  std::function<std::string(const std::string& dir)> command;
  std::function<std::vector<std::string>(const std::string& dir)> kept;
  std::function<bool(const std::vector<std::string>& kept, const std::vector<std::string>& all)> batch;
};

// How many calls of `syscall` a whole run of the command makes.
long calls_of(const std::string& syscall, const std::string& command, const std::string& scratch,
              bool must_succeed = true) {
  const std::string counts = scratch + "/calls";
  CommandResult r =
      run_shell(kTraced + "-c -U calls,name -o " + counts + " -e trace=" + syscall + " " + command);
  if (must_succeed) {
    EXPECT_EQ(r.status, 0) << r.out;
  }
  std::istringstream in(read_file_bytes(counts));
  long calls = 0;
  std::string name;
  for (std::string line; std::getline(in, line);) {
    std::istringstream row(line);
    long n = 0;
    if (row >> n >> name && name == syscall) calls = n;
  }
  return calls;
}

// What strace does at the Nth call of `syscall`: "signal=SIGKILL" kills
// there; "error=ENOSPC" from then on fails that call and every one after (a
// full disk); "error=EIO" alone fails that call only.
struct Fault {
  std::string name, syscall, action;
  bool from_then_on;
  long points;  // cut points when the variable below is not set (0: every call)
  const char* points_variable = "DERADU_KILL_POINTS";
};
const Fault kKill{"killed", "pwrite64", "signal=SIGKILL", false, 4};

// The loop: every sampled call of a run is a fault; the run must not
// report success, and each state must check clean, hold whole batches, and
// be finished by a run again.
void kill_loop(const Program& p, const Fault& fault = kKill) {
  if (run_shell("strace -V").status != 0) GTEST_SKIP() << "strace is not installed";
  TempDir scratch;
  const std::string db = scratch.path() + "/db";
  p.setup(db);
  const long writes = calls_of(fault.syscall, p.command(db), scratch.path());
  ASSERT_GT(writes, 0);
  const std::vector<std::string> all = p.kept(db);
  ASSERT_FALSE(all.empty());
  const char* env = std::getenv(fault.points_variable);
  const long points = env != nullptr ? std::atol(env) : fault.points;
  std::vector<long> at;
  if (points <= 0 || points >= writes) {
    for (long n = 1; n <= writes; ++n) at.push_back(n);
  } else {
    for (long i = 0; i < points; ++i) at.push_back(1 + (writes - 1) * (2 * i + 1) / (2 * points));
  }
  std::map<size_t, int> states;  // rows kept -> runs that left them
  int recoveries_cut = 0;        // states whose recovery by check was killed too
  for (long n : at) {
    const std::string where = p.name + " " + fault.name + " at " + fault.syscall + " " + std::to_string(n) +
                              " of " + std::to_string(writes);
    SCOPED_TRACE(where);
    std::filesystem::remove_all(db);
    p.setup(db);
    CommandResult failed = run_shell(
        kTraced + "-o /dev/null -e trace=" + fault.syscall + " -e inject=" + fault.syscall + ":" +
        fault.action + ":when=" + std::to_string(n) + (fault.from_then_on ? "+ " : " ") + p.command(db));
    EXPECT_NE(failed.status, 0) << "the fault was reported as success: " << failed.out;
    // The recovery is cut too: check killed in the middle of its writes
    // (those of a copy of the state, counted), then run whole.
    const std::string copy = scratch.path() + "/copy";
    std::filesystem::remove_all(copy);
    std::filesystem::copy(db, copy, std::filesystem::copy_options::recursive);
    const long recovery = calls_of("pwrite64", kBin + " check " + copy, scratch.path(), false);
    std::filesystem::remove_all(copy);
    if (recovery > 0)
      run_shell(kTraced + "-o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=SIGKILL:when=" +
                std::to_string((recovery + 1) / 2) + " " + kBin + " check " + db);
    recoveries_cut += recovery > 0 ? 1 : 0;
    CommandResult check = vu_diz("check " + db);
    EXPECT_EQ(check.status, 0) << "the state needs a rebuild:\n" << check.out;
    for (const auto& e : std::filesystem::directory_iterator(db))
      EXPECT_NE(e.path().extension(), ".LOG") << e.path() << " is left after check";
    const std::vector<std::string> kept = p.kept(db);
    EXPECT_TRUE(std::includes(all.begin(), all.end(), kept.begin(), kept.end()))
        << "rows on file that the run never made, or made twice";
    EXPECT_TRUE(p.batch(kept, all)) << kept.size() << " rows kept: not whole batches";
    ++states[kept.size()];
    // Status 1 when it skips the rows on file already, as every re-run does.
    CommandResult again = run_shell(p.command(db));
    EXPECT_TRUE(again.status == 0 || (again.status == 1 && !kept.empty())) << again.out;
    EXPECT_EQ(p.kept(db), all) << "the run again did not end where a whole run ends";
    EXPECT_EQ(vu_diz("check " + db).status, 0);
  }
  std::string seen;
  for (const auto& [rows_kept, kills] : states)
    seen += " " + std::to_string(kills) + " runs left " + std::to_string(rows_kept) + " rows;";
  std::printf("%s: %ld %s calls, %s at %zu:%s %d recoveries killed midway; none needed a rebuild\n",
              p.name.c_str(), writes, fault.syscall.c_str(), fault.name.c_str(), at.size(), seen.c_str(),
              recoveries_cut);
}

// Whole batches of `size` rows (or all): what a kill may leave.
auto whole_batches(size_t size) {
  return [size](const std::vector<std::string>& kept, const std::vector<std::string>& all) {
    return kept.size() % size == 0 || kept.size() == all.size();
  };
}

}  // namespace

TEST(KillLoop, ImportKilledAtItsWritesKeepsWholeBatchesAndGoesOn) {
  TempDir input;
  write_file_bytes(input.file("verses.tsv"), verse_file());
  const std::string file = input.file("verses.tsv");
  kill_loop(Program{"vu_diz import of 996 verses",
                    [](const std::string& db) { ASSERT_EQ(vu_diz("create " + db).status, 0); },
                    [file](const std::string& db) { return kBin + " import " + file + " " + db; }, verses_of,
                    whole_batches(500)});
}

// The same import where the disk fills while the log grows (every write
// from the Nth on fails with ENOSPC), a write fails once, or the log's sync
// fails from the Nth on: the import says it failed, and what lasts is whole
// batches, as after a kill.
TEST(KillLoop, ImportOnAFullDiskOrFailingSyncsKeepsWholeBatchesAndGoesOn) {
  TempDir input;
  write_file_bytes(input.file("verses.tsv"), verse_file());
  const std::string file = input.file("verses.tsv");
  const Program import{"vu_diz import of 996 verses",
                       [](const std::string& db) { ASSERT_EQ(vu_diz("create " + db).status, 0); },
                       [file](const std::string& db) { return kBin + " import " + file + " " + db; },
                       verses_of, whole_batches(500)};
  for (const Fault& f : {Fault{"on a full disk", "pwrite64", "error=ENOSPC", true, 4},
                         Fault{"a write failing once", "pwrite64", "error=EIO", false, 3},
                         Fault{"its syncs failing", "fdatasync", "error=EIO", true, 0}})
    kill_loop(import, f);
}

// One write failing once (EIO, or ENOSPC that the next write no longer
// meets) while the import adds to a database with topics and verses on
// file: the batch is dropped, and nothing of it may stay in memory to be
// committed with a later batch or the close. Every state checks clean
// without a rebuild, keeps every row that was on file, and the import run
// again completes it. DERADU_FAIL_ONCE_POINTS sets the sample (default 6
// of each fault; 0: every call).
TEST(KillLoop, ImportIntoTablesOnFileWithOneFailingWriteDropsTheBatchWhole) {
  // 700 of the verses (two batches): with the sample's they stay below the
  // highest verse number.
  std::string tsv = verse_file();
  size_t end = 0;
  for (int line = 0; line <= 700; ++line) end = tsv.find('\n', end) + 1;
  TempDir input;
  write_file_bytes(input.file("verses.tsv"), tsv.substr(0, end));
  const std::string file = input.file("verses.tsv");
  TempDir scratch;
  ASSERT_EQ(vu_diz("sample " + scratch.path() + "/sample").status, 0);
  const size_t on_file = verses_of(scratch.path() + "/sample").size();
  ASSERT_GT(on_file, 0u);
  const Program import{
      "vu_diz import of 700 verses into the sample",
      [](const std::string& db) { ASSERT_EQ(vu_diz("sample " + db).status, 0); },
      [file](const std::string& db) { return kBin + " import " + file + " " + db; }, verses_of,
      [on_file](const std::vector<std::string>& kept, const std::vector<std::string>& all) {
        return kept.size() >= on_file && ((kept.size() - on_file) % 500 == 0 || kept.size() == all.size());
      }};
  for (const Fault& f :
       {Fault{"a write failing once with EIO", "pwrite64", "error=EIO", false, 6, "DERADU_FAIL_ONCE_POINTS"},
        Fault{"a write failing once with ENOSPC", "pwrite64", "error=ENOSPC", false, 5,
              "DERADU_FAIL_ONCE_POINTS"}})
    kill_loop(import, f);
}

// 200 cards of three reviews each: a batch is 125 cards (500 rows of cards
// and reviews), each card with its reviews.
TEST(KillLoop, ImportPracticeKilledAtItsWritesKeepsWholeCardsAndGoesOn) {
  TempDir from;
  write_file_bytes(from.file("verses.tsv"), verse_file());
  const std::string db = from.path() + "/db";
  ASSERT_EQ(vu_diz("create " + db).status, 0);
  ASSERT_EQ(vu_diz("import " + from.file("verses.tsv") + " " + db).status, 0);
  {
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(db);
    use_table_groups();  // one sync a review, as practice saves them
    CardStore s;
    std::string error;
    bool locked;
    ASSERT_TRUE(store_open("KJV", &s, &error, &locked)) << error;
    for (int n = 1; n <= 200; ++n) {
      const std::string topic = "Topic " + std::to_string(1000 + (n - 1) / 7 + 1).substr(1),
                        number = std::to_string(n);
      CardRecord c{topic, number, fsrs::new_card(29000000), 2};
      int64_t when = 29000000 + n;
      for (fsrs::Rating r : {fsrs::Rating::Good, fsrs::Rating::Again, fsrs::Rating::Good}) {
        c.card = fsrs::review(fsrs::Params{}, c.card, when, r);
        ASSERT_TRUE(store_save_review(&s, c, LogRecord{topic, number, when, r, 2, 0, c.card}));
        when = c.card.due;
      }
    }
    ASSERT_EQ(db_closeall(), 1);
    db_use_log(false);
    std::filesystem::current_path(old);
  }
  const std::string file = from.file("practice.tsv");
  ASSERT_EQ(vu_diz("export " + db + " --practice --output " + file).status, 0);
  ASSERT_EQ(reviews_of(db).size(), 600u);
  // The verses without their practice: where each run starts.
  TempDir verses_only;
  const std::string start = verses_only.path() + "/db";
  ASSERT_EQ(vu_diz("create " + start).status, 0);
  ASSERT_EQ(vu_diz("import " + from.file("verses.tsv") + " " + start).status, 0);
  kill_loop(Program{
      "vu_diz import --practice of 200 cards and 600 reviews",
      [start](const std::string& dir) {
        std::filesystem::copy(start, dir, std::filesystem::copy_options::recursive);
      },
      [file](const std::string& dir) { return kBin + " import --practice " + file + " " + dir; }, reviews_of,
      [](const std::vector<std::string>& kept, const std::vector<std::string>& all) {
        // Whole cards: every card kept with its three reviews.
        std::map<std::string, int> per_card;
        for (const std::string& line : kept) {
          std::istringstream f(line);
          std::string kind, topic, number;
          std::getline(f, kind, '\t');
          std::getline(f, topic, '\t');
          std::getline(f, number, '\t');
          ++per_card[topic + "/" + number];
        }
        for (const auto& [card, n] : per_card)
          if (n != 3) return false;
        return kept.size() % 375 == 0 || kept.size() == all.size();
      }});
}

// Twenty verses of empty text that the stand-in Bible knows (six a topic,
// as a reference is once a topic): one batch,
// so a kill leaves every verse empty or every verse filled.
TEST(KillLoop, FillKilledAtItsWritesKeepsTheWholeBatchAndGoesOn) {
  TempDir input;
  const char* const refs[] = {"John 3:16", "Phil 4:6", "Phil 4:7", "John 3:17", "John 3:18", "Jude 1:25"};
  std::string tsv = "topic\tnumber\treference\ttext\n";
  for (int n = 1; n <= 20; ++n)
    tsv += "Hope " + std::to_string((n - 1) / 6 + 1) + "\t" + std::to_string(n) + "\t" + refs[(n - 1) % 6] +
           "\t\n";
  write_file_bytes(input.file("empty.tsv"), tsv);
  const std::string file = input.file("empty.tsv");
  setenv("VU_DIZ_BIBLE", FAKE_BIBLE, 1);
  kill_loop(Program{"vu_diz fill of 20 verses",
                    [file](const std::string& db) {
                      ASSERT_EQ(vu_diz("create " + db).status, 0);
                      ASSERT_EQ(vu_diz("import " + file + " " + db).status, 0);
                    },
                    [](const std::string& db) { return kBin + " fill " + db; },
                    [](const std::string& db) {
                      // Only the filled verses: a verse still empty is not yet the run's.
                      std::vector<std::string> filled;
                      for (const std::string& line : verses_of(db))
                        if (line.back() != '\t') filled.push_back(line);
                      return filled;
                    },
                    [](const std::vector<std::string>& kept, const std::vector<std::string>& all) {
                      return kept.empty() || kept.size() == all.size();
                    }});
}

// fill with one write failing once (EIO): a verse it says "filled" is on
// file, its count is of the verses on file, and a verse whose save failed
// is said "filled, not saved". DERADU_FAIL_ONCE_POINTS sets the sample
// (default 4; 0: every call).
TEST(KillLoop, FillSaysFilledOnlyOfVersesItSaved) {
  if (run_shell("strace -V").status != 0) GTEST_SKIP() << "strace is not installed";
  TempDir scratch;
  const char* const refs[] = {"John 3:16", "Phil 4:6", "Phil 4:7", "John 3:17", "John 3:18", "Jude 1:25"};
  std::string tsv = "topic\tnumber\treference\ttext\n";
  for (int n = 1; n <= 30; ++n)
    tsv += "Hope " + std::to_string((n - 1) / 6 + 1) + "\t" + std::to_string(n) + "\t" + refs[(n - 1) % 6] +
           "\t\n";
  write_file_bytes(scratch.file("empty.tsv"), tsv);
  const std::string db = scratch.path() + "/db";
  auto setup = [&] {
    std::filesystem::remove_all(db);
    ASSERT_EQ(vu_diz("create " + db).status, 0);
    ASSERT_EQ(vu_diz("import " + scratch.file("empty.tsv") + " " + db).status, 0);
  };
  // The numbers of the verses whose text is on file.
  auto filled_on_file = [&] {
    std::set<std::string> out;
    for (const std::string& line : verses_of(db)) {
      std::istringstream f(line);
      std::string topic, number;
      std::getline(f, topic, '\t');
      std::getline(f, number, '\t');
      if (line.back() != '\t') out.insert(number);
    }
    return out;
  };
  setup();
  setenv("VU_DIZ_BIBLE", FAKE_BIBLE, 1);
  const std::string fill = kBin + " fill " + db;
  const long writes = calls_of("pwrite64", fill, scratch.path());
  ASSERT_GT(writes, 0);
  const char* env = std::getenv("DERADU_FAIL_ONCE_POINTS");
  const long points = env != nullptr ? std::atol(env) : 4;
  std::vector<long> at;
  for (long i = 0; i < (points <= 0 || points >= writes ? writes : points); ++i)
    at.push_back(points <= 0 || points >= writes ? i + 1 : 1 + (writes - 1) * (2 * i + 1) / (2 * points));
  for (long n : at) {
    SCOPED_TRACE("fill with pwrite64 " + std::to_string(n) + " of " + std::to_string(writes) + " failing");
    setup();
    CommandResult r = run_shell(
        kTraced + "-o /dev/null -e trace=pwrite64 -e inject=pwrite64:error=EIO:when=" + std::to_string(n) +
        " " + fill);
    std::set<std::string> said;
    int not_saved = 0, count = -1;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
      const size_t open = line.find(" (");
      if (line.rfind("verse ", 0) == 0 && line.size() > 8 &&
          line.compare(line.size() - 8, 8, ": filled") == 0)
        said.insert(line.substr(6, open - 6));
      if (line.find(": filled, not saved") != std::string::npos) ++not_saved;
      if (line.find(" verses filled, ") != std::string::npos) count = std::atoi(line.c_str());
    }
    const std::set<std::string> kept = filled_on_file();
    EXPECT_EQ(said, kept) << r.out;
    EXPECT_EQ(count, static_cast<int>(kept.size())) << r.out;
    // Verses not saved are never reported as success (a close that failed
    // after the last save may fail the run too).
    if (not_saved > 0 || kept.size() < 30) {
      EXPECT_NE(r.status, 0) << r.out;
    }
    EXPECT_EQ(vu_diz("check " + db).status, 0);
    CommandResult again = run_shell(fill);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(filled_on_file().size(), 30u);
  }
}
