// SPDX-License-Identifier: MIT
// vu_diz rebuild after an index file is lost, cut to its header or
// overwritten, with a data file damaged in the middle or by random bursts,
// killed at random moments, on a full disk, with planted symlinks and
// special files, and with two copies of one record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "common/bytes.h"
#include "dbfiles/sample.h"
#include "dbfiles/schema.h"
#include "dbfiles/table_plan.h"
#include "platform/seam.h"
#include "recmgr/format.h"
#include "recmgr/recmgr.h"
#include "support/command.h"
#include "support/tables_in.h"
#include "support/temp_dir.h"

namespace {

CommandResult vu_diz(const std::string& args) {
  return run_shell(std::string(VU_DIZ_BIN) + " " + args);
}

// A rebuild that lost nothing and left whole tables, on a made-up table
// that breaks the verse rules (numbers of four digits, more than seven
// verses a topic): status 0, or 1 for those rules alone.
bool whole_but_for_the_rules(const CommandResult& r) {
  return r.status == 0 || (r.status == 1 && r.out.find("of the verse rules remain") != std::string::npos &&
                           r.out.find("were lost") == std::string::npos);
}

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
  size_t pos = 4 + static_cast<size_t>(get16(db.data()));
  while (pos < mid) pos += 2 + static_cast<size_t>(get16(db.data() + pos));
  for (size_t i = 0; i < 5; ++i) db[pos + i] = 0;  // a length word of 0 in the middle, and its first bytes
  write_file_bytes(dir.file("qv_kjv.db"), db);
  CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_kjv");
  // One record lost, named, and the exit status says so.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("a damaged length word (0)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("are now free space"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rebuilt from 61 records"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("lay in damaged bytes and is lost"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir.file("qv_kjv.db.bak")));
  EXPECT_EQ(read_file_bytes(dir.file("qv_kjv.db.bak")), db);
  CommandResult check = vu_diz("check " + dir.path() + " --translation KJV");
  // The verse in the damaged bytes is lost, so its topic's count changes,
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
  size_t pos = 4 + static_cast<size_t>(get16(db.data()));
  for (int i = 0; i < 2; ++i) {
    int l = get16(db.data() + pos);
    db[pos] = static_cast<char>((-l) & 0xff);
    db[pos + 1] = static_cast<char>(((-l) >> 8) & 0xff);
    pos += 2 + static_cast<size_t>(l);
  }
  write_file_bytes(dir.file("qv_kjv.db"), db);
  std::filesystem::remove(dir.file("qv_kjv.idx"));  // it would name the two records as lost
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
    write_file_bytes(dir.file("qv_kjv.db"),
                     read_file_bytes(dir.file("qv_kjv.db")) + std::string(c.tail, c.size));
    EXPECT_NE(vu_diz("check " + dir.path() + " --table qv_kjv").status, 0) << c.size;
    CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_kjv");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
    EXPECT_EQ(vu_diz("check " + dir.path() + " --table qv_kjv").status, 0) << c.size;
    EXPECT_EQ(vu_diz("export " + dir.path()).out, before) << c.size;
  }
}

namespace {

// A fresh database whose verse table holds one record of these fields,
// with `tail` then appended to its data file, rebuilt: the rebuild's
// report. The export before the tail was added is in *before.
CommandResult rebuild_after_tail(const TempDir& dir, const char* const* fields, const std::string& tail,
                                 std::string* before) {
  EXPECT_EQ(vu_diz("create " + dir.path()).status, 0);
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  DbTable* v = db_open("qv_kjv");
  DbIndex* i = db_index(v, "qv_kjv");
  EXPECT_EQ(db_add(v, i, fields), 1);
  EXPECT_EQ(db_close(v), 1);
  std::filesystem::current_path(old);
  *before = vu_diz("export " + dir.path()).out;
  write_file_bytes(dir.file("qv_kjv.db"), read_file_bytes(dir.file("qv_kjv.db")) + tail);
  return vu_diz("rebuild " + dir.path() + " --table qv_kjv");
}

}  // namespace

// A record added at the end of the file whose write was cut off in its
// first sector, after a record whose last bytes, read from its reference's
// last digit, pass for a block that ends exactly at the end of the file:
// the cut-off block is given up and the sound record before it stays.
TEST(Rebuild, ABlockCutOffAtTheEndCostsNoSoundRecordBeforeIt) {
  TempDir dir;
  // "1\0" of the reference reads as a length word of 49: the 30 bytes of
  // text and their NUL, then the cut-off block's 18 bytes.
  const char* f[] = {"2", "Hope", "Ref 1:1", "abcdefghijklmnopqrstuvwxyzabcd", nullptr};
  static const char kCut[] =
      "\xeb\xff"
      "3\0Hope\0Ref 1:1\0c";  // 21 bytes said, 16 there
  std::string before;
  CommandResult r = rebuild_after_tail(dir, f, std::string(kCut, 18), &before);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(vu_diz("check " + dir.path() + " --table qv_kjv").status, 0);
  EXPECT_EQ(vu_diz("export " + dir.path()).out, before) << r.out;
}

// A record at the end whose write never reached the disk (zeros), then a
// record added after it under a free block's length word (the first of two
// steps), 255 bytes: the zero before that word and its low byte read as a
// length word of 256 that ends where the free block does, so its high byte
// and the new record's fields passed for a record never written. The free
// block is what stands there.
TEST(Rebuild, AFreeBlockReadOneByteEarlyIsNoRecord) {
  TempDir dir;
  const char* f[] = {"2", "Hope", "Ref 1:1", "abcdefghij", nullptr};
  std::string fields = std::string("4\0Faith\0Ref 1:1\0", 16) + std::string(238, 't') + std::string(1, '\0');
  ASSERT_EQ(fields.size(), 255u);
  std::string before;
  CommandResult r = rebuild_after_tail(dir, f, std::string(40, '\0') + "\x01\xff" + fields, &before);
  EXPECT_EQ(vu_diz("check " + dir.path() + " --table qv_kjv").status, 0);
  EXPECT_EQ(vu_diz("export " + dir.path()).out, before) << r.out;
}

namespace {

int le16_at(const std::string& b, size_t at) {
  return get16(b.data() + at);
}

void put16(std::string* b, size_t at, int v) {
  (*b)[at] = static_cast<char>(v & 0xff);
  (*b)[at + 1] = static_cast<char>((v >> 8) & 0xff);
}

// The records of a data file, as a multiset of their bytes (the length
// word's span), read by walking its blocks.
std::multiset<std::string> records_of(const std::string& db) {
  std::multiset<std::string> out;
  size_t pos = 4 + static_cast<size_t>(le16_at(db, 0));
  while (pos + 2 <= db.size()) {
    int l = le16_at(db, pos);
    size_t size = static_cast<size_t>(l < 0 ? -l : l);
    if (l == 0 || pos + 2 + size > db.size()) break;
    if (l > 0) out.insert(db.substr(pos + 2, size));
    pos += 2 + size;
  }
  return out;
}

// A verse table's data file of `count` random verses, every 40th followed
// by a free block of old bytes, and where each record lies.
struct VerseTable {
  std::string bytes;
  std::vector<size_t> offsets;
  std::vector<std::string> keys;  // the key of the table's own index
};

VerseTable verse_table(int count, uint32_t seed) {
  std::mt19937 rng(seed);
  VerseTable t;
  std::string names = std::string("NUMBER\0TOPIC\0REFERENCE\0TEXT\0", 29);
  t.bytes.resize(4);
  put16(&t.bytes, 0, static_cast<int>(names.size()));
  put16(&t.bytes, 2, 4);
  t.bytes += names;
  const char* words[] = {"grace", "and", "peace", "be",     "unto", "you",
                         "from",  "God", "the",   "Father", "Lord", "love"};
  for (int i = 0; i < count; ++i) {
    std::string topic = "Topic" + std::to_string(i / 7), number = std::to_string(i + 1);
    std::string text;
    size_t want = 20 + rng() % 340;
    while (text.size() < want) text += std::string(words[rng() % 12]) + " ";
    text.pop_back();
    std::string rec = number + '\0' + topic + '\0' + "Ref " + std::to_string(i % 150 + 1) + ":" +
                      std::to_string(i % 31 + 1) + '\0' + text + '\0';
    t.offsets.push_back(t.bytes.size());
    t.keys.push_back(std::string(1, '\1') + topic + '\0' + number + '\0');
    t.bytes += "xx";
    put16(&t.bytes, t.bytes.size() - 2, static_cast<int>(rec.size()));
    t.bytes += rec;
    if (i % 40 == 39) {
      std::string old(10 + rng() % 200, '\0');
      for (char& c : old) c = rng() % 3 == 0 ? '\0' : static_cast<char>('a' + rng() % 26);
      t.bytes += "xx";
      put16(&t.bytes, t.bytes.size() - 2, -static_cast<int>(old.size()));
      t.bytes += old;
    }
  }
  return t;
}

// Runs a command in the background, kills it after `micros`, reaps it.
void run_and_kill(const std::string& cmd, int micros) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  usleep(static_cast<useconds_t>(micros));
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

int env_count(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The cases on the sample: one length word set to 30000, and 50
// random bytes in the middle. Only the records the damage touches go; the
// rest are found again, the lost ones are named, and the status is 1.
TEST(Rebuild, DamageInTheMiddleLosesOnlyTheDamagedStretch) {
  struct Case {
    const char* what;
    size_t at;
    size_t length;
    const char* said;
    size_t may_go;  // records the damage may cost
  };
  const Case cases[] = {{"length word 30000", 405, 0, "kept with its length word written again", 0},
                        {"50 random bytes", 3000, 50, "is lost", 2}};
  for (const Case& c : cases) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    std::string db = read_file_bytes(dir.file("qv_kjv.db"));
    std::multiset<std::string> before = records_of(db);
    std::mt19937 rng(7);
    if (c.length == 0) put16(&db, c.at, 30000);
    for (size_t i = 0; i < c.length; ++i) db[c.at + i] = static_cast<char>(rng());
    write_file_bytes(dir.file("qv_kjv.db"), db);
    CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_kjv");
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << c.what << "\n" << r.out;
    std::multiset<std::string> after = records_of(read_file_bytes(dir.file("qv_kjv.db")));
    size_t kept = 0;
    for (const std::string& rec : after) kept += before.count(rec) != 0;
    EXPECT_GE(kept, before.size() - c.may_go) << c.what << "\n" << r.out;  // the records the damage spans
    CommandResult check = vu_diz("check " + dir.path() + " --table qv_kjv");
    EXPECT_EQ(check.out.find("IDX"), std::string::npos) << c.what << "\n" << check.out;
    EXPECT_EQ(check.out.find("offset"), std::string::npos) << c.what << "\n" << check.out;
  }
}

// Random bursts of 1 to 64 bytes in a 2,000-verse table, half the trials
// with the old index's addresses and half without: every record the burst
// does not touch is kept, and a rebuild that lost a record says so.
// DERADU_BURSTS sets the number of trials (a long run: 20000).
TEST(Rebuild, RandomBurstsKeepEveryRecordTheyDoNotTouch) {
  const int trials = env_count("DERADU_BURSTS", 200);
  VerseTable table = verse_table(2000, 11);
  const TableDef* def = find_table("qv_kjv");
  OldIndex old;
  for (size_t i = 0; i < table.offsets.size(); ++i)
    old.keys.emplace_back(table.keys[i], static_cast<int32_t>(table.offsets[i]));
  std::multiset<std::string> all = records_of(table.bytes);
  ASSERT_EQ(all.size(), 2000u);
  std::mt19937 rng(5);
  int whole[2] = {0, 0}, runs[2] = {0, 0}, silent = 0, shown = 0;
  for (int trial = 0; trial < trials; ++trial) {
    const int with_index = trial % 2;
    std::string data = table.bytes;
    size_t first = table.offsets[0];
    size_t start = first + rng() % (data.size() - first);
    size_t length = std::min<size_t>(1 + rng() % 64, data.size() - start);
    for (size_t i = 0; i < length; ++i) data[start + i] = static_cast<char>(rng());
    std::multiset<std::string> untouched;
    for (size_t i = 0; i < table.offsets.size(); ++i) {
      size_t from = table.offsets[i], to = from + 2 + static_cast<size_t>(le16_at(table.bytes, from));
      if (to <= start || from >= start + length)
        untouched.insert(table.bytes.substr(from + 2, to - from - 2));
    }
    RebuildPlan plan = plan_rebuild(&data, def->indexes, with_index ? &old : nullptr, "qv_kjv");
    ASSERT_TRUE(plan.error.empty()) << plan.error;
    std::multiset<std::string> kept = records_of(data);
    bool ok = true;
    for (auto it = untouched.begin(); it != untouched.end(); it = untouched.upper_bound(*it))
      ok = ok && kept.count(*it) >= untouched.count(*it);
    size_t original_kept = 0;
    for (auto it = kept.begin(); it != kept.end(); it = kept.upper_bound(*it))
      original_kept += std::min(kept.count(*it), all.count(*it));
    bool quiet = original_kept + static_cast<size_t>(plan.records) - kept.size() < 2000 && !plan.lost_data &&
                 static_cast<size_t>(plan.records) < 2000;
    silent += quiet;
    if ((!ok || quiet) && shown < 5) {  // what went wrong, for the log
      ++shown;
      std::printf("trial %d: %zu bytes at offset %zu%s, %d records kept%s\n", trial, length, start,
                  with_index ? " (old index)" : "", plan.records, quiet ? ", lost without a report" : "");
      for (const std::string& note : plan.notes) std::printf("  %s\n", note.c_str());
      if (std::getenv("DERADU_BURSTS_DEBUG") != nullptr) {
        for (size_t p = first; p + 2 <= data.size();) {
          int l = le16_at(data, p);
          if (p + 40000 > start && p < start + 40000)
            std::printf("   block %zu len %d (was %d)\n", p, l,
                        p + 2 <= table.bytes.size() ? le16_at(table.bytes, p) : 0);
          if (l == 0) break;
          p += 2 + static_cast<size_t>(l < 0 ? -l : l);
        }
      }
    }
    whole[with_index] += ok;
    ++runs[with_index];
  }
  double with = 100.0 * whole[1] / runs[1], without = 100.0 * whole[0] / runs[0];
  std::printf(
      "bursts: every untouched record kept in %d of %d trials with the old index (%.2f%%), %d of %d without "
      "(%.2f%%)\n",
      whole[1], runs[1], with, whole[0], runs[0], without);
  EXPECT_GE(with, 99.0);
  EXPECT_GE(without, 99.0);
  EXPECT_EQ(silent, 0) << "records discarded without a report";
}

// vu_diz rebuild killed at random moments on a table with a stray byte at
// its end (so that it rewrites the data file), each kill followed by the
// next run with no repair between: no record is lost and none doubled.
// DERADU_REBUILD_KILLS sets the number of kills (a long run: 200).
TEST(Rebuild, KilledAtRandomMomentsItLosesNothing) {
  const int kills = env_count("DERADU_REBUILD_KILLS", 12);
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  VerseTable table = verse_table(2000, 3);
  write_file_bytes(dir.file("qv_kjv.db"), table.bytes);
  std::filesystem::remove(dir.file("qv_kjv.idx"));  // it names the sample's verses, not these
  ASSERT_TRUE(whole_but_for_the_rules(vu_diz("rebuild " + dir.path() + " --table qv_kjv")));
  const std::multiset<std::string> before = records_of(table.bytes);
  write_file_bytes(dir.file("qv_kjv.db"), read_file_bytes(dir.file("qv_kjv.db")) + "\x07");
  // How long one whole run takes, on a copy.
  TempDir timing;
  for (const char* f : {"qv_kjv.db", "qv_kjv.idx"}) std::filesystem::copy_file(dir.file(f), timing.file(f));
  auto t0 = std::chrono::steady_clock::now();
  vu_diz("rebuild " + timing.path() + " --table qv_kjv");
  auto whole =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  std::mt19937 rng(9);
  const std::string cmd = std::string(VU_DIZ_BIN) + " rebuild " + dir.path() + " --table qv_kjv";
  for (int k = 0; k < kills; ++k) {
    run_and_kill(cmd, static_cast<int>(rng() % static_cast<uint32_t>(whole + 1)));
    // Whatever the kill left, the data file in place holds every record.
    std::string db = read_file_bytes(dir.file("qv_kjv.db"));
    ASSERT_EQ(records_of(db), before) << "after kill " << k;
    // A run that got through cut the stray byte off: a new one, so that
    // every run rewrites the data file.
    if (db.size() == table.bytes.size()) write_file_bytes(dir.file("qv_kjv.db"), db + "\x07");
  }
  CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_kjv");
  EXPECT_TRUE(whole_but_for_the_rules(r)) << r.out;
  EXPECT_EQ(records_of(read_file_bytes(dir.file("qv_kjv.db"))), before);
  CommandResult check = vu_diz("check " + dir.path() + " --table qv_kjv");
  EXPECT_EQ(check.out.find("IDX"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("offset"), std::string::npos) << check.out;
  // Every backup is whole: none was written over or cut.
  for (const std::string& n : names_in(dir.path())) {
    if (n.rfind("qv_kjv.db.bak", 0) != 0) continue;
    std::multiset<std::string> b = records_of(read_file_bytes(dir.file(n)));
    EXPECT_EQ(b, before) << n;
  }
  for (const std::string& n : names_in(dir.path()))
    EXPECT_EQ(n.find(".vu_diz-check"), std::string::npos) << n;
}

// create --force and rebuild never write over a backup: each gets a new
// name, and the command says which.
TEST(Rebuild, BackupsAreNeverReplaced) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  const std::string sample = read_file_bytes(dir.file("qv_kjv.db"));
  CommandResult first = vu_diz("create " + dir.path() + " --force");
  ASSERT_EQ(first.status, 0) << first.out;
  CommandResult second = vu_diz("create " + dir.path() + " --force");
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find("qv_kjv.db.bak.1"), std::string::npos) << second.out;
  EXPECT_EQ(read_file_bytes(dir.file("qv_kjv.db.bak")), sample);  // the 62 verses are still there
  EXPECT_EQ(records_of(read_file_bytes(dir.file("qv_kjv.db.bak.1"))).size(), 0u);
  // Two rebuilds that change the data file: two new backups of each file.
  for (int i = 0; i < 2; ++i) {
    write_file_bytes(dir.file("qv_kjv.db"), read_file_bytes(dir.file("qv_kjv.db")) + "\x07");
    CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_kjv");
    EXPECT_EQ(r.status, 0) << r.out;
    std::string suffix = ".bak." + std::to_string(i + 2);
    EXPECT_NE(r.out.find("kept as " + dir.file("qv_kjv.db" + suffix)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kept as " + dir.file("qv_kjv.idx" + suffix)), std::string::npos) << r.out;
  }
  EXPECT_EQ(read_file_bytes(dir.file("qv_kjv.db.bak")), sample);
}

// Symlinks planted where the rebuild makes its files lead nowhere it writes.
TEST(Rebuild, NeverWritesThroughAPlantedSymlink) {
  TempDir dir, outside;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  const std::string victims[] = {"idx.new", "db.new", "db.bak", "idx.bak"};
  for (const std::string& v : victims) {
    write_file_bytes(outside.file(v), "precious " + v);
    std::filesystem::create_symlink(outside.file(v), dir.file("qv_kjv." + v));
  }
  write_file_bytes(dir.file("qv_kjv.db"), read_file_bytes(dir.file("qv_kjv.db")) + "\x07");
  CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_kjv");
  EXPECT_EQ(r.status, 0) << r.out;
  for (const std::string& v : victims) {
    EXPECT_EQ(read_file_bytes(outside.file(v)), "precious " + v) << v;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("qv_kjv." + v))) << v;
  }
  for (const char* f : {"qv_kjv.db", "qv_kjv.idx"})
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file(f))) << f;
  EXPECT_EQ(vu_diz("check " + dir.path() + " --table qv_kjv").status, 0);
}

// An index file without a catalog (create killed at its first index write)
// or whose catalog does not fit the table: the standard catalog is used,
// and the exit status is 0 only because check passes afterwards.
TEST(Rebuild, ACatalogThatDoesNotDescribeTheTableGivesWayToTheStandardOne) {
  struct Case {
    const char* what;
    std::string index;
  };
  const Case cases[] = {{"no catalog", empty_index_page()}, {"not an index file", std::string(1024, 'z')}};
  for (const Case& c : cases) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    write_file_bytes(dir.file("qv_topic.idx"), c.index);
    CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_topic");
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find("using the standard catalog"), std::string::npos) << c.what << "\n" << r.out;
    CommandResult check = vu_diz("check " + dir.path());
    EXPECT_EQ(check.status, 0) << c.what << "\n" << check.out;
  }
  // A catalog naming a field the table lacks.
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  std::vector<IndexDef> bad = {{"qv_topic", 1, {"COLOUR"}}};
  RebuildPlan none;
  for (const IndexDef& d : bad) none.entries.push_back({catalog_key(d), d.id, 1});
  write_file_bytes(dir.file("qv_topic.idx"), empty_index_page());
  ASSERT_EQ(write_entries(dir.file("qv_topic.idx").c_str(), none), 0);
  CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_topic");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("using the standard catalog"), std::string::npos) << r.out;
  EXPECT_EQ(vu_diz("check " + dir.path()).status, 0);
}

// Two copies of one verse (an update cut off between its new copy and the
// old one's release): the one the old index names stays, else the later.
TEST(Rebuild, OfTwoCopiesOfARecordOneStays) {
  for (bool with_index : {true, false}) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    std::string db = read_file_bytes(dir.file("qv_kjv.db"));
    size_t first = 4 + static_cast<size_t>(le16_at(db, 0));
    int l = le16_at(db, first);
    std::string rec = db.substr(first + 2, static_cast<size_t>(l));
    std::string changed = rec;
    changed[changed.size() - 2] = changed[changed.size() - 2] == 'x' ? 'y' : 'x';  // the new text
    std::string block = "xx" + changed;
    put16(&block, 0, l);
    write_file_bytes(dir.file("qv_kjv.db"), db + block);
    if (!with_index) std::filesystem::remove(dir.file("qv_kjv.idx"));
    CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_kjv");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(with_index ? "which the old index names" : "the later one"), std::string::npos)
        << r.out;
    std::multiset<std::string> after = records_of(read_file_bytes(dir.file("qv_kjv.db")));
    EXPECT_EQ(after.count(rec), with_index ? 1u : 0u);
    EXPECT_EQ(after.count(changed), with_index ? 0u : 1u);
    EXPECT_EQ(vu_diz("check " + dir.path() + " --table qv_kjv").status, 0);
  }
}

// Two verses under one number but different topics (a digit of one
// number damaged) are two verses, not two copies: before, Romans 8:39 was
// freed as "a second copy" and the rebuild exited 0. Both stay, the one
// the old index does not name under its number gets a free one, and the
// report names both.
TEST(Rebuild, TwoVersesUnderOneNumberAreBothKept) {
  for (bool with_index : {true, false}) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    std::string db = read_file_bytes(dir.file("qv_kjv.db"));
    const std::string was("10\0Assurance\0Romans 8:39", 25);
    const size_t at = db.find(was);
    ASSERT_NE(at, std::string::npos);
    db[at + 1] = '1';  // now number 11, which Hebrews 11:1 has
    write_file_bytes(dir.file("qv_kjv.db"), db);
    EXPECT_EQ(vu_diz("check " + dir.path() + " --table qv_kjv").status, 1);
    if (!with_index) std::filesystem::remove(dir.file("qv_kjv.idx"));
    CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_kjv");
    EXPECT_NE(r.out.find("shares NUMBER \"11\" with the record at offset"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Assurance"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Faith"), std::string::npos) << r.out;
    const std::string out = vu_diz("export " + dir.path()).out;
    EXPECT_NE(out.find("Romans 8:39"), std::string::npos) << with_index << "\n" << r.out;
    EXPECT_NE(out.find("Hebrews 11:1"), std::string::npos) << with_index << "\n" << r.out;
    // The old index names Hebrews 11:1 under 11; without it the first in
    // the file keeps the number.
    if (with_index) {
      EXPECT_NE(out.find("Faith\t11\tHebrews 11:1"), std::string::npos) << out;
    }
    CommandResult check = vu_diz("check " + dir.path());
    EXPECT_EQ(check.status, 0) << with_index << "\n" << check.out;
  }
}

// Whole tables are not yet a sound database: before, a rebuild exited 0
// while check still failed on the verse rules (a text the form cannot hold).
TEST(Rebuild, ItsStatusHoldsTheVerseRulesToo) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  ASSERT_NO_FATAL_FAILURE(add_verses(dir.path(), {{"99", "Hope", "Psalm 1:1", std::string(600, 'x')}}));
  std::filesystem::remove(dir.file("qv_kjv.idx"));
  CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_kjv");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("still to mend"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("verse 99 (Psalm 1:1): the text does not fit the form"), std::string::npos) << r.out;
  EXPECT_EQ(vu_diz("check " + dir.path()).status, 1);
}

// Verses whose topic is gone (a cut between the topic table's and the
// verse table's writes): before, the rebuild exited 0 while check stayed
// at 1 and the verses stayed hidden from the editor. Their topic is made
// again from their topic field, and said.
TEST(Rebuild, VersesWithoutTheirTopicGetItBack) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  const std::string before = vu_diz("export " + dir.path()).out;
  ASSERT_NO_FATAL_FAILURE(delete_topic(dir.path(), "Hope"));
  ASSERT_EQ(vu_diz("check " + dir.path()).status, 1);
  CommandResult r = vu_diz("rebuild " + dir.path() + " --translation KJV");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("the topic \"Hope\" of 4 verses was missing"), std::string::npos) << r.out;
  CommandResult check = vu_diz("check " + dir.path());
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(vu_diz("export " + dir.path()).out, before);
}

// FIFOs, a link to /dev/zero and a sparse file past 2 GB: refused at once,
// never read without end.
TEST(Rebuild, SpecialAndOversizedFilesAreRefusedWithoutHanging) {
  struct Case {
    const char* what;
    const char* file;
    void (*plant)(const std::string& path);
  };
  const Case cases[] = {
      {"a FIFO as the data file", "qv_kjv.db",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"a FIFO as the index file", "qv_kjv.idx",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"/dev/zero as the data file", "qv_kjv.db",
       [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"a sparse data file of 2.1 GB", "qv_kjv.db",
       [](const std::string& p) {
         int fd = open(p.c_str(), O_RDWR | O_CREAT, 0644);
         ASSERT_EQ(ftruncate(fd, 2100000000LL + 50000000LL), 0);
         close(fd);
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    std::filesystem::remove(dir.file(c.file));
    c.plant(dir.file(c.file));
    for (const char* sub : {"check", "dump", "rebuild"}) {  // rebuild last: it replaces a FIFO index file
      CommandResult r = run_shell("timeout 20 " + std::string(VU_DIZ_BIN) + " " + sub + " " + dir.path() +
                                  " --table qv_kjv");
      EXPECT_NE(r.status, 124) << c.what << ": " << sub << " hangs";
      if (std::string(sub) == "rebuild" && std::string(c.file) == "qv_kjv.db") {
        EXPECT_EQ(r.status, 2) << c.what << ": " << sub << "\n" << r.out;
      } else if (std::string(sub) == "check") {
        EXPECT_NE(r.status, 0) << c.what << ": " << sub << "\n" << r.out;
      }
    }
  }
}

// A full disk (the file size limit makes every write past it fail) stops
// the rebuild with an error, and every earlier file stays as it was.
TEST(Rebuild, AFullDiskFailsTheRebuildAndChangesNothing) {
  struct Case {
    bool stray_byte;  // the data file is rewritten too
    int limit_kb;
  };
  for (const Case c : {Case{true, 1}, Case{true, 8}, Case{false, 1}, Case{false, 2}}) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    if (c.stray_byte)
      write_file_bytes(dir.file("qv_kjv.db"), read_file_bytes(dir.file("qv_kjv.db")) + "\x07");
    write_file_bytes(dir.file("qv_kjv.db.bak"), "an earlier backup");
    std::map<std::string, std::string> before;
    for (const std::string& n : names_in(dir.path())) before[n] = read_file_bytes(dir.file(n));
    CommandResult r = run_shell("trap '' XFSZ; ulimit -f " + std::to_string(c.limit_kb) + "; " + VU_DIZ_BIN +
                                " rebuild " + dir.path() + " --table qv_kjv");
    EXPECT_EQ(r.status, 2) << c.limit_kb << "\n" << r.out;
    EXPECT_NE(r.out.find("nothing was replaced"), std::string::npos) << c.limit_kb << "\n" << r.out;
    std::vector<std::string> names = names_in(dir.path());
    EXPECT_EQ(names.size(), before.size()) << c.limit_kb << "\n" << r.out;
    for (const std::string& n : names) {
      ASSERT_EQ(before.count(n), 1u) << n << " is new";
      EXPECT_TRUE(read_file_bytes(dir.file(n)) == before[n]) << n << " changed";
    }
  }
}

// A replaced file keeps the permissions of the one it replaces.
TEST(Rebuild, ReplacedFilesKeepTheirPermissions) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  write_file_bytes(dir.file("qv_kjv.db"), read_file_bytes(dir.file("qv_kjv.db")) + "\x07");
  ASSERT_EQ(chmod(dir.file("qv_kjv.db").c_str(), 0640), 0);
  ASSERT_EQ(chmod(dir.file("qv_kjv.idx").c_str(), 0600), 0);
  CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_kjv");
  EXPECT_EQ(r.status, 0) << r.out;
  struct stat db, idx;
  ASSERT_EQ(stat(dir.file("qv_kjv.db").c_str(), &db), 0);
  ASSERT_EQ(stat(dir.file("qv_kjv.idx").c_str(), &idx), 0);
  EXPECT_EQ(db.st_mode & 0777, 0640u);
  EXPECT_EQ(idx.st_mode & 0777, 0600u);
}

// A rebuild that loses a record, killed at each of its renames (strace
// stops it there), then run again with no repair between: whenever the data
// file in place has lost a record, some run named it, and the last run's
// status says so unless an earlier run had already named it.
TEST(Rebuild, KilledAtEachRenameALossIsNeverForgotten) {
  if (run_shell("strace -V").status != 0) GTEST_SKIP() << "strace is not installed";
  for (int at = 1; at <= 3; ++at) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    std::string db = read_file_bytes(dir.file("qv_kjv.db"));
    const std::multiset<std::string> before = records_of(db);
    db[405] = 0x30;  // a length word of 30000 and NULs in its fields: one verse is lost
    db[406] = 0x75;
    for (size_t i = 407; i < 412; ++i) db[i] = 0;
    write_file_bytes(dir.file("qv_kjv.db"), db);
    const std::string rebuild = std::string(VU_DIZ_BIN) + " rebuild " + dir.path() + " --table qv_kjv";
    CommandResult killed = run_shell(
        "strace -f -qq -o /dev/null -e trace=rename,renameat,renameat2 -e inject=rename,"
        "renameat,renameat2:signal=SIGKILL:when=" +
        std::to_string(at) + " " + rebuild);
    CommandResult again = run_shell(rebuild);
    std::multiset<std::string> after = records_of(read_file_bytes(dir.file("qv_kjv.db")));
    if (after == before) continue;
    bool named_before = killed.out.find("is lost") != std::string::npos;
    bool named_again = again.out.find("is lost") != std::string::npos;
    EXPECT_TRUE(named_before || named_again) << "killed at rename " << at << ":\n" << killed.out << again.out;
    if (!named_before) {
      EXPECT_EQ(again.status, 1) << "killed at rename " << at << ":\n" << again.out;
    }
  }
}

// A data file cut off at a block boundary shows no damage of its own, but
// the old index still names the records that were after the cut: each is
// named as lost, and the status is 1, never "rebuilt" with 0.
TEST(Rebuild, RecordsCutOffWithTheEndOfTheFileAreNamedAsLost) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  std::string db = read_file_bytes(dir.file("qv_topic.db"));
  size_t pos = 4 + static_cast<size_t>(get16(db.data()));
  for (int i = 0; i < 4; ++i) pos += 2 + static_cast<size_t>(get16(db.data() + pos));
  const size_t kept = records_of(db.substr(0, pos)).size(), all = records_of(db).size();
  ASSERT_LT(kept, all);
  write_file_bytes(dir.file("qv_topic.db"), db.substr(0, pos));  // the last topics are gone
  CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_topic");
  EXPECT_EQ(r.status, 1) << r.out;
  size_t named = 0;
  for (size_t at = r.out.find("past the end of the data file"); at != std::string::npos;
       at = r.out.find("past the end of the data file", at + 1))
    ++named;
  EXPECT_EQ(named, all - kept) << r.out;
}

// An add at the end of the data file puts its keys in the index first and
// its record last; killed between the two, the index (its mark saying a
// change was under way) names a record past the end. The open mark gives
// the data file's length as of the last flush: an add past it was never
// acknowledged, so it is said, not called a loss, and the status is 0; an
// add before it was flushed ("Record written"), so a data file cut there
// lost it, and the status is 1.
TEST(Rebuild, AnAddCutOffPastTheLastFlushIsNoLossAndBeforeItIsOne) {
  struct Case {
    const char* what;
    bool flushed;  // the add's own flush: the mark's length takes the record in
  };
  for (const Case c : {Case{"an add never flushed", false}, Case{"a flushed add", true}}) {
    TempDir dir, copy;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    const std::string before = read_file_bytes(dir.file("qv_topic.db"));
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    DbTable* t = db_open("qv_topic");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(db_flush(t), 1);  // nothing changed yet
    const char* zeal[] = {"Zeal", "98", "", nullptr};
    ASSERT_EQ(db_add(t, nullptr, zeal), 1);
    ASSERT_EQ(db_flush(t), 1);  // the keys on the disk, the mark still open
    ASSERT_GT(read_file_bytes(dir.file("qv_topic.db")).size(), before.size());  // added at the end
    std::string idx = read_file_bytes(dir.file("qv_topic.idx"));
    int32_t length = 0;
    ASSERT_EQ(fmt_mark_state(reinterpret_cast<const unsigned char*>(idx.data()) + kMarkOffset, &length),
              kMarkOpen);
    EXPECT_EQ(static_cast<size_t>(length), read_file_bytes(dir.file("qv_topic.db")).size()) << c.what;
    if (!c.flushed) {  // as the last flush before the add left it; the keys went out with a page
      unsigned char mark[kMarkBytes];
      fmt_mark_make(mark, kMarkOpen, static_cast<int32_t>(before.size()));
      idx.replace(kMarkOffset, kMarkBytes, reinterpret_cast<const char*>(mark), kMarkBytes);
    }
    write_file_bytes(copy.file("qv_topic.db"), before);  // the record's bytes never reached the disk
    write_file_bytes(copy.file("qv_topic.idx"), idx);
    db_closeall();
    std::filesystem::current_path(old);
    CommandResult r = vu_diz("rebuild " + copy.path() + " --table qv_topic");
    if (c.flushed) {
      EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
      EXPECT_NE(r.out.find("Zeal\" lay past the end of the data file"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("never reached"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
      EXPECT_NE(r.out.find("Zeal\" was being added and never reached the data file"), std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find("lost"), std::string::npos) << r.out;
    }
    EXPECT_EQ(vu_diz("check " + copy.path() + " --table qv_topic").status, 0) << c.what;
  }
}

// Topics added and flushed (acknowledged) by a session whose mark is still
// open, then the data file loses its end at a block boundary (outside
// damage). An add killed before its record leaves one record past the end,
// where the file ends, and no free block there: more than that is a cut
// end, and each acknowledged record in it is named as lost, status 1.
TEST(Rebuild, UnderAnOpenMarkACutOffEndIsStillALoss) {
  struct Case {
    const char* what;
    bool delete_last;  // the last topic added is deleted again: a free block at the end
    int blocks_cut;    // from the end of the data file
    size_t records_cut;
  };
  for (const Case c : {Case{"the two topics added", false, 2, 2}, Case{"four topics", false, 4, 4},
                       Case{"a topic added and the free block after it", true, 2, 1}}) {
    TempDir dir, copy;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    DbTable* t = db_open("qv_topic");
    DbIndex* by_name = db_index(t, "qv_topic");
    const char* zeal[] = {"Zeal", "98", "", nullptr};
    const char* zion[] = {"Zion", "99", "", nullptr};
    ASSERT_EQ(db_add(t, nullptr, zeal), 1);
    ASSERT_EQ(db_add(t, nullptr, zion), 1);
    if (c.delete_last) {
      ASSERT_EQ(db_find(t, by_name, zion), DB_EXACT);
      ASSERT_EQ(db_delete(t, by_name), 1);
    }
    ASSERT_EQ(db_flush(t), 1);  // acknowledged; the mark stays open
    const std::string db = read_file_bytes(dir.file("qv_topic.db"));
    std::vector<size_t> starts;
    for (size_t pos = 4 + static_cast<size_t>(le16_at(db, 0)); pos + 2 <= db.size();
         pos += 2 + static_cast<size_t>(std::abs(le16_at(db, pos))))
      starts.push_back(pos);
    ASSERT_GT(starts.size(), static_cast<size_t>(c.blocks_cut));
    const std::string cut = db.substr(0, starts[starts.size() - static_cast<size_t>(c.blocks_cut)]);
    ASSERT_EQ(records_of(db).size() - records_of(cut).size(), c.records_cut) << c.what;
    write_file_bytes(copy.file("qv_topic.db"), cut);
    write_file_bytes(copy.file("qv_topic.idx"), read_file_bytes(dir.file("qv_topic.idx")));
    db_closeall();
    std::filesystem::current_path(old);
    CommandResult r = vu_diz("rebuild " + copy.path() + " --table qv_topic");
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
    EXPECT_EQ(r.out.find("never reached the data file"), std::string::npos) << c.what << "\n" << r.out;
    size_t named = 0;
    for (size_t at = r.out.find("past the end of the data file"); at != std::string::npos;
         at = r.out.find("past the end of the data file", at + 1))
      ++named;
    EXPECT_EQ(named, c.records_cut) << c.what << "\n" << r.out;
  }
}

// A moving update whose release of the old copy (merged into the free block
// before it) reached the disk, but whose index did not: the old index names
// the old copy inside a free block. The record is kept in its new place, so
// nothing is lost and the rebuild says so with status 0.
TEST(Rebuild, AnOldCopyMergedIntoFreeSpaceIsNoLoss) {
  TempDir dir;
  ASSERT_EQ(vu_diz("create " + dir.path()).status, 0);
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    DbTable* t = db_open("qv_topic");
    const char* topic[] = {"Hope", "1", "", nullptr};
    ASSERT_EQ(db_add(t, nullptr, topic), 1);
    ASSERT_EQ(db_close(t), 1);
    DbTable* v = db_open("qv_kjv");
    DbIndex* i = db_index(v, "qv_kjv");
    for (const char* n : {"1", "2", "3"}) {
      const char* f[] = {n, "Hope", "Ps 42:11", "Hope thou in God.", nullptr};
      ASSERT_EQ(db_add(v, i, f), 1);
    }
    const char* first[] = {"Hope", "1", "", nullptr};
    ASSERT_EQ(db_find(v, i, first), DB_EXACT);
    ASSERT_EQ(db_delete(v, i), 1);
    ASSERT_EQ(db_flush(v), 1);
    const char* second[] = {"Hope", "2", "", nullptr};
    ASSERT_EQ(db_find(v, i, second), DB_EXACT);
    const char* longer[] = {"2", "Hope", "Ps 42:11", "Hope thou in God: for I shall yet praise him.",
                            nullptr};
    ASSERT_EQ(db_update(v, i, longer), 1);
    pf_fault_fail(PF_OP_WRITE, 0, -1);  // killed before the index reaches the disk
    db_closeall();
    pf_fault_clear();
  }
  std::filesystem::current_path(old);
  CommandResult r = vu_diz("rebuild " + dir.path() + " --translation KJV");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("an older copy of the record kept under the same key"), std::string::npos) << r.out;
  EXPECT_EQ(
      vu_diz("export " + dir.path()).out,
      "topic\tnumber\treference\ttext\nHope\t2\tPs 42:11\tHope thou in God: for I shall yet praise him.\n"
      "Hope\t3\tPs 42:11\tHope thou in God.\n");
  EXPECT_EQ(vu_diz("check " + dir.path()).status, 0);
}

// A damaged header of a table the programs know is written again from its
// fields, said, and the records behind it are found: four zero bytes over
// N and F of the sample's verses, a name written over, and both, cost no
// verse; an empty table's header comes back too.
TEST(Rebuild, ADamagedHeaderOfAKnownTableIsWrittenAgain) {
  struct Case {
    const char* what;
    const char* table;
    size_t at;
    std::string bytes;
  };
  const Case cases[] = {{"N and F zeroed", "qv_kjv", 0, std::string(4, '\0')},
                        {"a field name overwritten", "qv_kjv", 7, "XXXXXX"},
                        {"the whole header zeroed", "qv_kjv", 0, std::string(32, '\0')},
                        {"an empty table's N and F", "qv_kjvlg", 0, std::string(4, '\xff')}};
  for (const Case& c : cases) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    const std::string before = vu_diz("export " + dir.path()).out;
    const std::string file = dir.file(std::string(c.table) + ".db");
    std::string db = read_file_bytes(file);
    const std::string sound = db;
    db.replace(c.at, c.bytes.size(), c.bytes);
    write_file_bytes(file, db);
    CommandResult r = vu_diz("rebuild " + dir.path());
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find("header was damaged"), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_EQ(read_file_bytes(file), sound) << c.what;
    EXPECT_EQ(vu_diz("export " + dir.path()).out, before) << c.what;
    EXPECT_EQ(vu_diz("check " + dir.path()).status, 0) << c.what;
  }
}

// With no index file at all, the free blocks a session's deletes and
// updates left (a record's bytes under a free length word, two merged,
// the rest of one split by an add) are no loss: the rebuild says what it
// sees there and, nothing being lost, exits 0 with every verse kept.
TEST(Rebuild, WithoutAnyIndexFileTheFreeBlocksOfDeletesAreNoLoss) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    DbTable* t = db_open("qv_kjv");
    DbIndex* i = db_index(t, "qv_kjv");
    for (const char* n : {"21", "22", "23", "40"}) {  // neighbours merged, and one alone
      const char* topic = std::string(n) == "40" ? "Strength" : "Love";
      const char* key[] = {topic, n, nullptr};
      ASSERT_EQ(db_find(t, i, key), DB_EXACT) << n;
      ASSERT_EQ(db_delete(t, i), 1) << n;
      ASSERT_EQ(db_flush(t), 1);
    }
    const char* added[] = {"63", "Love", "1 John 4:7", "Beloved, let us love one another.", nullptr};
    ASSERT_EQ(db_add(t, i, added), 1);  // into the front of the merged block
    ASSERT_EQ(db_close(t), 1);
  }
  std::filesystem::current_path(old);
  const std::string before = vu_diz("export " + dir.path()).out;
  std::filesystem::remove(dir.file("qv_kjv.idx"));
  CommandResult r = vu_diz("rebuild " + dir.path() + " --translation KJV");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("lost"), std::string::npos) << r.out;
  EXPECT_EQ(vu_diz("export " + dir.path()).out, before);
  EXPECT_EQ(vu_diz("check " + dir.path()).status, 0);
}

// A damaged length word alone costs no record: two bytes of Assurance 6's
// word, a word of 0, and one that runs past the end, each before fields
// that are exactly the table's four and end where the next block begins.
// The record is kept with its word written again and named (the damage may
// have reached its text), the status is 1 and the old data file is kept.
TEST(Rebuild, ARecordWithADamagedLengthWordButWholeFieldsIsKept) {
  struct Case {
    const char* what;
    int word;
  };
  for (const Case c : {Case{"two bytes damaged", 0x5a7e}, Case{"zero", 0}, Case{"past the end", 30000},
                       Case{"negative", -7}}) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    const std::string before = vu_diz("export " + dir.path()).out;
    std::string db = read_file_bytes(dir.file("qv_kjv.db"));
    const size_t at = db.find(std::string("6\0Assurance\0", 12)) - 2;
    const std::string sound = db;
    put16(&db, at, c.word);
    write_file_bytes(dir.file("qv_kjv.db"), db);
    CommandResult r = vu_diz("rebuild " + dir.path() + " --table qv_kjv");
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find("TOPIC \"Assurance\", NUMBER \"6\" had a damaged length word"), std::string::npos)
        << c.what << "\n"
        << r.out;
    EXPECT_EQ(read_file_bytes(dir.file("qv_kjv.db")), sound) << c.what;
    EXPECT_EQ(read_file_bytes(dir.file("qv_kjv.db.bak")), db) << c.what;
    EXPECT_EQ(vu_diz("export " + dir.path()).out, before) << c.what;
    EXPECT_EQ(vu_diz("check " + dir.path()).status, 0) << c.what;
  }
}

// A 4 KiB block of the data file put back from earlier in a session (a
// write the disk lost) under an index closed cleanly: the verse added into
// a deleted verse's place is gone, the deleted one back. The rebuild holds
// every key of the old index against the record at its address: the added
// verse is named, as is every record in that stretch, the status is 1 and
// the old files are kept.
TEST(Rebuild, AStaleBlockOfTheDataFileIsHeldAgainstTheOldIndex) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  const std::string earlier = read_file_bytes(dir.file("qv_kjv.db"));
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    DbTable* t = db_open("qv_kjv");
    DbIndex* i = db_index(t, "qv_kjv");
    const char* love[] = {"Love", "21", nullptr};
    ASSERT_EQ(db_find(t, i, love), DB_EXACT);
    ASSERT_EQ(db_delete(t, i), 1);
    ASSERT_EQ(db_flush(t), 1);
    const char* added[] = {"63", "Love", "1 John 4:7", "Beloved, let us love one another.", nullptr};
    ASSERT_EQ(db_add(t, i, added), 1);
    ASSERT_EQ(db_flush(t), 1);
    ASSERT_EQ(db_close(t), 1);
  }
  std::filesystem::current_path(old);
  ASSERT_EQ(vu_diz("check " + dir.path()).status, 0);
  std::string db = read_file_bytes(dir.file("qv_kjv.db"));
  const size_t at = db.find("63\0Love\0", 0, 8);
  ASSERT_NE(at, std::string::npos);
  ASSERT_LT(at, 4096u);  // the add took the deleted verse's place, in the first block
  db.replace(0, 4096, earlier.substr(0, 4096));
  write_file_bytes(dir.file("qv_kjv.db"), db);
  const std::string idx = read_file_bytes(dir.file("qv_kjv.idx"));
  CommandResult r = vu_diz("rebuild " + dir.path() + " --translation KJV");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("TOPIC \"Love\", NUMBER \"63\" here, and it is nowhere in the data file"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("(the record with TOPIC \"Love\", NUMBER \"21\" is here)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("TOPIC \"Salvation\", NUMBER \"1\" lies in a 4 KiB stretch"), std::string::npos)
      << r.out;
  EXPECT_EQ(read_file_bytes(dir.file("qv_kjv.idx.bak")), idx);
}
