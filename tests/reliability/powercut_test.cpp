// SPDX-License-Identifier: MIT
// The power-cut loop: the editor-like workload (adds, updates that move and
// that stay, deletes, a flush after each change, as each save does) runs on
// the in-memory file layer with unsynced writes recorded. After every write
// the files a power cut could leave are made with several keep patterns
// (everything, nothing, sector subsets in order and in any order, with and
// without the files' sizes, a prefix of the writes, torn sectors). Each is
// recovered as the programs do it: open; a refused open, or damage that
// the whole-table check finds, is repaired with the rebuild's own routine
// (the one vu_diz rebuild runs); the result must pass the check. The
// records are then compared as a multiset with what was acknowledged.
//
// DERADU_POWERCUT_WORKLOADS: workloads cut after every write (default 6);
// DERADU_POWERCUT_SEEDS: seeds per keep pattern and cut (default 1);
// DERADU_POWERCUT_FLUSH_EVERY: a flush after every n - 1 changes of those
// workloads (default 2: after each, as the editor saves);
// DERADU_POWERCUT_FIRST: the first workload's seed (default 5150);
// DERADU_POWERCUT_RANDOM: further cuts at random writes of random
// workloads, random pattern (default 400). DERADU_POWERCUT_DEBUG prints
// each loss with the unsynced writes and the rebuild's notes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/bytes.h"
#include "dbfiles/sample.h"
#include "dbfiles/table_plan.h"
#include "platform/file.h"
#include "platform/memfs.h"
#include "platform/seam.h"
#include "recmgr/check.h"
#include "recmgr/recmgr.h"
#include "reliability/recover.h"
#include "reliability/workload.h"
#include "support/temp_dir.h"

namespace {

long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atol(v) : fallback;
}

const char* kData = "qv_kjv.db";
const char* kIndex = "qv_kjv.idx";

// The moment after one write: the files as the machine holds them, and how
// far the workload had come.
struct CutPoint {
  MemfsSnapshot files;
  size_t acked, tried;
};

// Starts the in-memory back end afresh, recording, with an empty table's
// two files in it.
void fresh_table_in_memory() {
  const auto& [db, idx] = empty_table_files();
  pf_memfs_enable(false);
  pf_memfs_clear();
  pf_memfs_enable(true);
  pf_memfs_record(true);
  pf_memfs_put(kData, db);
  pf_memfs_put(kIndex, idx);
}

// Runs the workload on fresh in-memory files and keeps the state after
// every write.
std::vector<CutPoint> run_recorded(const std::vector<Change>& w) {
  fresh_table_in_memory();
  std::vector<CutPoint> points;
  size_t acked = 0, tried = 0;
  pf_memfs_on_write([&] { points.push_back({pf_memfs_snapshot(), acked, tried}); });
  DbTable* t = db_open("qv_kjv");
  DbIndex* ix = t != nullptr ? db_index(t, "qv_kjv") : nullptr;
  EXPECT_NE(ix, nullptr);
  for (size_t i = 0; i < w.size() && ix != nullptr; ++i) {
    tried = i + 1;
    int16_t r = apply_change(t, ix, w[i]);
    EXPECT_EQ(r, 1) << "change " << i << " failed with no fault: " << db_errno;
    if (r == 1 && w[i].kind == Change::kFlush) acked = i + 1;
  }
  pf_memfs_on_write(nullptr);
  db_closeall();
  pf_memfs_record(false);
  return points;
}

Outcome recover(Records* got, std::string* why, RebuildPlan* plan = nullptr) {
  return recover_table(workload_table(), got, why, plan);
}

struct Tally {
  long cuts = 0, rebuilt = 0, unrecoverable = 0;
  long lost = 0, duplicated = 0, duplicates_whole = 0, resurrected = 0, foreign = 0;
  // The rebuild's word against the records: a loss it did not report; a
  // loss it reported when every acknowledged record came back, and of
  // those, a record past the end of the data file called lost.
  long unsaid = 0, false_alarms = 0, past_end_alarms = 0;
  long past_end_not_kept = 0;  // cuts whose rebuild found an add that never reached the data file
  std::string first_unsaid, first_alarm, first_past_end_alarm;
  std::set<size_t> states;        // distinct files after a cut
  std::set<size_t> losing;        // distinct states that lost acknowledged records
  std::string first, first_loss;  // the first finding; the first loss, resurrection or unrecoverable state
  // Two whole copies of one record (a cut between placing a moved record's
  // new copy and releasing its old one) are the rebuild's to settle: it
  // keeps one, so no record is there twice. A change under way ends old or
  // new, never as a record in a state it never had.
  bool promise_kept() const { return unrecoverable + lost + resurrected + duplicated + foreign == 0; }
};

// Recovers the files a cut left and judges the records against the
// workload, into tally.
void judge_files(const std::vector<Change>& w, const CutPoint& at,
                 const std::map<std::string, std::string>& files, Tally* tally, const std::string& label) {
  size_t h = 0;
  for (auto& [k, v] : files) h = h * 1000003u ^ std::hash<std::string>()(v);
  tally->states.insert(h);
  pf_memfs_clear();
  for (auto& [k, v] : files) pf_memfs_put(k, v);
  Records got;
  std::string why;
  RebuildPlan plan;
  Outcome how = recover(&got, &why, &plan);
  ++tally->cuts;
  if (how == Outcome::kRefused || how == Outcome::kDamage) ++tally->rebuilt;
  auto first = [&](const std::string& what) {
    if (tally->first.empty()) tally->first = label + ": " + what;
  };
  if (how == Outcome::kUnrecoverable) {
    ++tally->unrecoverable;
    tally->losing.insert(h);
    first(why);
    if (tally->first_loss.empty()) tally->first_loss = label + ": " + why;
    return;
  }
  Verdict v = judge_recovered(w, at.acked, at.tried, got);
  tally->lost += v.lost > 0;
  tally->duplicated += v.duplicated > 0;
  tally->duplicates_whole += v.duplicated > 0 && v.duplicates_whole == v.duplicated;
  tally->resurrected += v.resurrected > 0;
  tally->foreign += v.foreign > 0;
  for (const std::string& n : plan.notes)
    if (n.find("never reached the data file") != std::string::npos) {
      ++tally->past_end_not_kept;
      break;
    }
  if (v.lost > 0 && !plan.lost_data) {
    ++tally->unsaid;
    if (tally->first_unsaid.empty()) tally->first_unsaid = label + ": " + v.first;
  }
  if (v.lost == 0 && plan.lost_data) {
    ++tally->false_alarms;
    if (tally->first_alarm.empty()) tally->first_alarm = label + ": " + plan.lost[0];
    for (const std::string& l : plan.lost)
      if (l.find("past the end of the data file") != std::string::npos) {
        ++tally->past_end_alarms;
        if (tally->first_past_end_alarm.empty()) tally->first_past_end_alarm = label + ": " + l;
        break;
      }
  }
  if (v.lost > 0 || v.resurrected > 0) {
    tally->losing.insert(h);
    if (tally->first_loss.empty()) tally->first_loss = label + ": " + v.first;
    if (std::getenv("DERADU_POWERCUT_DEBUG") != nullptr) {
      std::printf("loss at %s: %s\n", label.c_str(), v.first.c_str());
      for (auto& [k, f] : at.files)
        for (const MemfsWrite& x : f.log)
          std::printf("  unsynced %s: %s at %lld, %zu bytes\n", k.c_str(), x.truncate ? "truncate" : "write",
                      static_cast<long long>(x.offset), x.bytes.size());
    }
  }
  if (!v.clean())
    first(v.first + " (acked " + std::to_string(at.acked) + ", tried " + std::to_string(at.tried) + ")");
}

void one_cut(const std::vector<Change>& w, const CutPoint& at, const PowerCut& cut, Tally* tally,
             const std::string& label) {
  judge_files(w, at, pf_memfs_power_cut(at.files, cut), tally, label);
}

const char* pattern_name(CutKeep k) {
  switch (k) {
    case CutKeep::kAll:
      return "everything kept (a kill)";
    case CutKeep::kNone:
      return "nothing since the last sync";
    case CutKeep::kSectorsInOrder:
      return "sectors, in order";
    case CutKeep::kSectorsAnyOrder:
      return "sectors, any order";
    case CutKeep::kPrefix:
      return "a prefix of the writes";
    case CutKeep::kTorn:
      return "torn sectors";
    case CutKeep::kTornPrefix:
      return "torn sectors, a prefix each, in order";
  }
  return "";
}

struct Pattern {
  CutKeep keep;
  bool sizes_kept;
};
const Pattern kPatterns[] = {{CutKeep::kAll, false},
                             {CutKeep::kNone, false},
                             {CutKeep::kSectorsInOrder, false},
                             {CutKeep::kSectorsAnyOrder, false},
                             {CutKeep::kSectorsAnyOrder, true},
                             {CutKeep::kPrefix, false},
                             {CutKeep::kTorn, false}};

void report(const char* what, const Tally& t) {
  std::printf(
      "%-44s %6ld cuts %5zu states: %4ld rebuilt, %ld unrecoverable, %ld lost (%zu states), %ld duplicated "
      "(%ld of whole copies), %ld resurrected, %ld half-written unacknowledged\n",
      what, t.cuts, t.states.size(), t.rebuilt, t.unrecoverable, t.lost, t.losing.size(), t.duplicated,
      t.duplicates_whole, t.resurrected, t.foreign);
  std::printf(
      "    the rebuild: %ld losses not reported; %ld reported when none happened, %ld of them past the end; "
      "%ld adds found cut off before their record\n",
      t.unsaid, t.false_alarms, t.past_end_alarms, t.past_end_not_kept);
  if (!t.first_unsaid.empty()) std::printf("    first loss not reported: %s\n", t.first_unsaid.c_str());
  if (!t.first_alarm.empty())
    std::printf("    first loss reported when none happened: %s\n", t.first_alarm.c_str());
  if (!t.first_past_end_alarm.empty())
    std::printf("    first past the end: %s\n", t.first_past_end_alarm.c_str());
  if (!t.first.empty()) std::printf("    first: %s\n", t.first.c_str());
  if (!t.first_loss.empty()) std::printf("    first loss: %s\n", t.first_loss.c_str());
}

// Runs the workload recorded and cuts it after every write with every
// pattern, `seeds` times each, into tallies (one a pattern). Returns the
// number of writes.
long cut_every_write(const std::vector<Change>& w, uint32_t wseed, const std::string& label, long seeds,
                     std::vector<Tally>* tallies) {
  std::vector<CutPoint> points = run_recorded(w);
  if (std::getenv("DERADU_POWERCUT_DEBUG") != nullptr) {
    static const char* const kinds[] = {"add", "update", "delete", "flush"};
    for (size_t i = 0; i < w.size(); ++i)
      std::printf("%s change %zu: %s %s \"%s\" (was \"%s\"), %zu bytes of text\n", label.c_str(), i,
                  kinds[w[i].kind], w[i].id.c_str(), w[i].name.c_str(), w[i].old_name.c_str(),
                  w[i].text.size());
    for (size_t p = 0; p < points.size(); ++p)
      std::printf("%s write %zu: changes acknowledged %zu, tried %zu\n", label.c_str(), p, points[p].acked,
                  points[p].tried);
  }
  for (size_t p = 0; p < points.size(); ++p)
    for (size_t i = 0; i < std::size(kPatterns); ++i)
      for (long s = 0; s < seeds; ++s) {
        PowerCut cut{kPatterns[i].keep,
                     (static_cast<uint64_t>(wseed) << 32) ^ (p * 131 + static_cast<uint64_t>(s)),
                     kPatterns[i].sizes_kept};
        one_cut(w, points[p], cut, &(*tallies)[i],
                label + " write " + std::to_string(p) + " seed " + std::to_string(s));
      }
  return static_cast<long>(points.size());
}

// Reports each pattern's tally; the promise is checked for the sector-whole
// patterns, torn sectors are measured.
void report_patterns(const std::vector<Tally>& tallies) {
  for (size_t i = 0; i < std::size(kPatterns); ++i) {
    std::string name =
        std::string(pattern_name(kPatterns[i].keep)) + (kPatterns[i].sizes_kept ? ", sizes kept" : "");
    report(name.c_str(), tallies[i]);
    if (kPatterns[i].keep == CutKeep::kTorn) continue;
    const Tally& t = tallies[i];
    EXPECT_TRUE(t.promise_kept()) << name << ": " << t.first;
    // A kill leaves at most the add it cut off past the end of the data
    // file, never acknowledged: not a loss.
    if (kPatterns[i].keep == CutKeep::kAll) {
      EXPECT_EQ(t.past_end_alarms, 0) << name << ": " << t.first_past_end_alarm;
    }
  }
}

}  // namespace

// Every write index of the standard workload, every pattern. The promise
// is checked for the sector-whole patterns; torn sectors are measured.
TEST(PowerCut, EveryWriteEveryPattern) {
  const long workloads = env_long("DERADU_POWERCUT_WORKLOADS", 6);
  const long seeds = env_long("DERADU_POWERCUT_SEEDS", 1);
  const auto flush_every = static_cast<int>(env_long("DERADU_POWERCUT_FLUSH_EVERY", 2));
  std::vector<Tally> tallies(std::size(kPatterns));
  long writes = 0;
  for (long k = 0; k < workloads; ++k) {
    const auto wseed = static_cast<uint32_t>(env_long("DERADU_POWERCUT_FIRST", 5150) + k);
    const std::vector<Change> w = make_workload(wseed, 80, flush_every);
    writes += cut_every_write(w, wseed, "workload " + std::to_string(wseed), seeds, &tallies);
  }
  pf_memfs_clear();
  pf_memfs_enable(false);
  std::printf("%ld workloads, %ld writes, each cut with every pattern %ld times\n", workloads, writes, seeds);
  report_patterns(tallies);
}

// The one-write paths (a new block within one sector written with its
// length word, a shorter record rewritten in place with its tail merged
// with the free block after it), at many alignments, cut after every write
// with every pattern. DERADU_POWERCUT_ALIGNMENTS sets how many first-record
// lengths are tried (default 6), DERADU_POWERCUT_SEEDS the seeds (default
// 2 here).
TEST(PowerCut, OneWritePathsEveryWriteEveryPattern) {
  const long alignments = env_long("DERADU_POWERCUT_ALIGNMENTS", 6);
  const long seeds = env_long("DERADU_POWERCUT_SEEDS", 2);
  std::vector<Tally> tallies(std::size(kPatterns));
  long writes = 0, workloads = 0;
  for (long a = 0; a < alignments; ++a) {
    const size_t pad = static_cast<size_t>(a * 509 / alignments);  // first records ending all over a sector
    for (size_t l : {12, 60, 150, 320}) {
      for (const std::vector<Change>& w : one_write_workloads(pad, l)) {
        const auto wseed = static_cast<uint32_t>(workloads++);
        writes += cut_every_write(w, wseed,
                                  "one-write workload " + std::to_string(wseed % 7) + " (pad " +
                                      std::to_string(pad) + ", length " + std::to_string(l) + ")",
                                  seeds, &tallies);
      }
    }
  }
  pf_memfs_clear();
  pf_memfs_enable(false);
  std::printf("%ld one-write workloads, %ld writes, each cut with every pattern %ld times\n", workloads,
              writes, seeds);
  report_patterns(tallies);
}

// Several changes a flush: the standard workloads with a flush after every
// six changes, and workloads that write into what an earlier change of the
// same flush wrote, cut after every write with every pattern. Before the
// flush nothing of them is acknowledged, but what was must stay as it was.
TEST(PowerCut, SeveralChangesAFlushEveryWriteEveryPattern) {
  const long seeds = env_long("DERADU_POWERCUT_SEEDS", 2);
  std::vector<Tally> tallies(std::size(kPatterns));
  long writes = 0, workloads = 0;
  // 5208: a cut that kept only the word a split wrote into a deleted
  // record's bytes, before an end of the file that was never written.
  // 10075 (a flush every third change): a record at the end lost, the one
  // after it kept under its free block's word of 255, which read a byte
  // early passed for a record.
  const std::pair<uint32_t, int> kWorkloads[] = {{5150u, 7}, {5151u, 7}, {5152u, 7},
                                                 {5153u, 7}, {5208u, 7}, {10075u, 3}};
  for (const auto& [wseed, flush_every] : kWorkloads) {
    writes += cut_every_write(make_workload(wseed, 80, flush_every), wseed,
                              "workload " + std::to_string(wseed), seeds, &tallies);
    ++workloads;
  }
  for (size_t pad : {0, 130, 260, 390})
    for (size_t l : {12, 60, 150, 320})
      for (const std::vector<Change>& w : batch_workloads(pad, l)) {
        const auto wseed = static_cast<uint32_t>(1000 + workloads++);
        writes += cut_every_write(
            w, wseed, "batch workload (pad " + std::to_string(pad) + ", length " + std::to_string(l) + ")",
            seeds, &tallies);
      }
  pf_memfs_clear();
  pf_memfs_enable(false);
  std::printf("%ld workloads of several changes a flush, %ld writes, each cut with every pattern %ld times\n",
              workloads, writes, seeds);
  report_patterns(tallies);
}

namespace {

// The table as one group under its write-ahead log, for the tests below.
struct UnderTheLog {
  UnderTheLog() {
    static const bool declared = [] {
      const char* tables[] = {"qv_kjv"};
      return db_group(tables, 1) == 1;
    }();
    EXPECT_TRUE(declared);
    db_use_log(true);
  }
  ~UnderTheLog() { db_use_log(false); }
  UnderTheLog(const UnderTheLog&) = delete;
  UnderTheLog& operator=(const UnderTheLog&) = delete;
};

const Pattern kLogPatterns[] = {{CutKeep::kAll, false},
                                {CutKeep::kNone, false},
                                {CutKeep::kSectorsInOrder, false},
                                {CutKeep::kSectorsAnyOrder, false},
                                {CutKeep::kSectorsAnyOrder, true},
                                {CutKeep::kPrefix, false},
                                {CutKeep::kTornPrefix, false},
                                {CutKeep::kTornPrefix, true},
                                {CutKeep::kTorn, false}};

}  // namespace

// Under the write-ahead log: the standard workloads (a flush after each
// change, and after every sixth), cut after every write with every pattern,
// torn sectors (a prefix of each sector's new bytes, in order) included.
// Every state opens as of its last commit: no acknowledged record lost,
// doubled or brought back, and none needs a rebuild. Torn sectors in any
// order (leading runs kept) are measured only: the log's promise is the
// in-order model. DERADU_LOGCUT_WORKLOADS: workloads of each kind (default 1).
TEST(PowerCut, UnderTheLogEveryWriteEveryPatternNeedsNoRebuild) {
  UnderTheLog on;
  const long workloads = env_long("DERADU_LOGCUT_WORKLOADS", 1);
  std::vector<Tally> tallies(std::size(kLogPatterns));
  long writes = 0;
  for (long k = 0; k < workloads; ++k)
    for (const int flush_every : {2, 7}) {
      const auto wseed = static_cast<uint32_t>(7300 + k * 2 + flush_every);
      const std::vector<Change> w = make_workload(wseed, 60, flush_every);
      std::vector<CutPoint> points = run_recorded(w);
      writes += static_cast<long>(points.size());
      // Between the open and the close, nothing but the log is written.
      const std::string log_key = pf_memfs_key("QV_KJV.LOG");
      long with_log = 0;
      for (const CutPoint& at : points) with_log += at.files.count(log_key) != 0 ? 1 : 0;
      EXPECT_GT(with_log, static_cast<long>(points.size()) / 2) << "the workload ran without its log";
      for (size_t p = 0; p < points.size(); ++p)
        for (size_t i = 0; i < std::size(kLogPatterns); ++i) {
          const PowerCut cut{kLogPatterns[i].keep, (static_cast<uint64_t>(wseed) << 32) ^ p,
                             kLogPatterns[i].sizes_kept};
          one_cut(w, points[p], cut, &tallies[i],
                  "workload " + std::to_string(wseed) + " write " + std::to_string(p));
          std::string left;
          EXPECT_FALSE(pf_memfs_get("QV_KJV.LOG", &left)) << "a log is left after the recovery's close";
        }
    }
  pf_memfs_clear();
  pf_memfs_enable(false);
  std::printf("under the log: %ld writes, each cut with every pattern\n", writes);
  for (size_t i = 0; i < std::size(kLogPatterns); ++i) {
    const std::string name =
        std::string(pattern_name(kLogPatterns[i].keep)) + (kLogPatterns[i].sizes_kept ? ", sizes kept" : "");
    report(name.c_str(), tallies[i]);
    if (kLogPatterns[i].keep == CutKeep::kTorn) continue;
    EXPECT_TRUE(tallies[i].promise_kept()) << name << ": " << tallies[i].first;
    EXPECT_EQ(tallies[i].rebuilt, 0) << name << ": states that needed a rebuild";
  }
}

namespace {

// A write's piece in one sector (or a truncation), as a power cut keeps it
// whole or not at all.
struct SectorPiece {
  int64_t offset;
  std::string bytes;
  bool truncate;
};

std::vector<SectorPiece> sector_pieces(const MemfsFile& f) {
  std::vector<SectorPiece> out;
  for (const MemfsWrite& x : f.log) {
    if (x.truncate) {
      out.push_back({x.offset, "", true});
      continue;
    }
    for (int64_t at = x.offset, end = x.offset + static_cast<int64_t>(x.bytes.size()); at < end;) {
      const int64_t stop = std::min(end, (at / 512 + 1) * 512);
      out.push_back(
          {at, x.bytes.substr(static_cast<size_t>(at - x.offset), static_cast<size_t>(stop - at)), false});
      at = stop;
    }
  }
  return out;
}

// The file after a cut that kept the pieces whose bits are set in `kept`,
// applied in write order or in reverse.
std::string keep_pieces(const MemfsFile& f, const std::vector<SectorPiece>& pieces, uint32_t kept,
                        bool reverse) {
  std::string image = f.durable;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const SectorPiece& x = pieces[reverse ? pieces.size() - 1 - k : k];
    if ((kept >> (reverse ? pieces.size() - 1 - k : k) & 1u) == 0) continue;
    if (x.truncate) {
      image.resize(static_cast<size_t>(x.offset), '\0');
      continue;
    }
    const size_t end = static_cast<size_t>(x.offset) + x.bytes.size();
    if (end > image.size()) image.resize(end, '\0');
    image.replace(static_cast<size_t>(x.offset), x.bytes.size(), x.bytes);
  }
  return image;
}

}  // namespace

// The one-write workloads cut after every write with every subset of the
// data file's unsynced sector pieces (up to 2^10 of them, in write order and
// in reverse), the index file's unsynced writes all kept or all lost: no
// order of surviving writes loses, resurrects or doubles an acknowledged
// record. DERADU_POWERCUT_ALIGNMENTS as above (default 4 here).
TEST(PowerCut, OneWritePathsEverySubsetOfSectorPieces) {
  const long alignments = env_long("DERADU_POWERCUT_ALIGNMENTS", 4);
  Tally tally;
  long points_cut = 0, points_skipped = 0, workloads = 0;
  const std::string data_key = pf_memfs_key(kData), index_key = pf_memfs_key(kIndex);
  for (long a = 0; a < alignments; ++a) {
    const size_t pad = static_cast<size_t>(a * 509 / alignments);
    for (size_t l : {12, 60, 150, 320}) {
      for (const std::vector<Change>& w : one_write_workloads(pad, l)) {
        const std::string label = "one-write workload " + std::to_string(workloads++ % 7) + " (pad " +
                                  std::to_string(pad) + ", length " + std::to_string(l) + ")";
        std::vector<CutPoint> points = run_recorded(w);
        for (size_t p = 0; p < points.size(); ++p) {
          const MemfsFile& data = points[p].files.at(data_key);
          const MemfsFile& index = points[p].files.at(index_key);
          const std::vector<SectorPiece> pieces = sector_pieces(data);
          if (pieces.size() > 10) {
            ++points_skipped;
            continue;
          }
          ++points_cut;
          const std::vector<SectorPiece> index_pieces = sector_pieces(index);
          for (uint32_t kept = 0; kept < (1u << pieces.size()); ++kept)
            for (bool reverse : {false, true})
              for (bool index_kept : {false, true}) {
                std::map<std::string, std::string> files;
                files[data_key] = keep_pieces(data, pieces, kept, reverse);
                files[index_key] = index_kept ? keep_pieces(index, index_pieces, ~0u, false) : index.durable;
                judge_files(w, points[p], files, &tally,
                            label + " write " + std::to_string(p) + " pieces kept " + std::to_string(kept) +
                                (reverse ? " in reverse" : "") + (index_kept ? ", index kept" : ""));
              }
        }
      }
    }
  }
  pf_memfs_clear();
  pf_memfs_enable(false);
  std::printf("%ld one-write workloads, %ld cut points (%ld with more than 10 pieces left out)\n", workloads,
              points_cut, points_skipped);
  report("every subset of the data file's sector pieces", tally);
  EXPECT_TRUE(tally.promise_kept()) << tally.first;
}

// Verses added to the sample's verse table, flushed after each (as the
// editor saves) or after every third: an index larger than the B-tree
// library's pool, whose pages go to the disk between flushes, an add's
// keys before its record. Cut after every write with every sector-whole
// pattern: every acknowledged verse is there once, none that was not
// tried; and after a kill, which leaves at most the add under way past
// the end of the data file, the rebuild reports no loss.
TEST(PowerCut, AddsToALargeTableEveryWrite) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  // Topics of 40 letters make keys long: the prefill's index has many
  // more pages than the pool holds.
  static const char* const kTopics[] = {"Faith", "Hope", "Love", "Peace", "Zeal"};
  auto id_of = [](size_t i) { return std::to_string(700 + i); };
  auto add = [&](DbTable* table, size_t i) {
    const std::string id = id_of(i), name = kTopics[i % 5] + std::string(35, 'x'),
                      text(20 + i * 37 % 200, static_cast<char>('a' + i % 26));
    const char* f[] = {id.c_str(), name.c_str(), "Ref 1:1", text.c_str()};
    return db_add(table, nullptr, f);
  };
  const size_t kPrefill = 300, kAdds = 24;
  for (const size_t flush_every : {1, 3}) {
    pf_memfs_enable(false);
    pf_memfs_clear();
    pf_memfs_enable(true);
    pf_memfs_record(true);
    pf_memfs_put(kData, read_file_bytes(dir.file(kData)));
    pf_memfs_put(kIndex, read_file_bytes(dir.file(kIndex)));
    DbTable* t = db_open("qv_kjv");
    ASSERT_NE(t, nullptr);
    for (size_t i = 0; i < kPrefill; ++i) ASSERT_EQ(add(t, i), 1);
    ASSERT_EQ(db_flush(t), 1);
    std::vector<CutPoint> points;
    size_t acked = kPrefill, tried = kPrefill;
    pf_memfs_on_write([&] { points.push_back({pf_memfs_snapshot(), acked, tried}); });
    for (size_t i = kPrefill; i < kPrefill + kAdds; ++i) {
      tried = i + 1;
      ASSERT_EQ(add(t, i), 1);
      if ((i + 1) % flush_every != 0) continue;
      ASSERT_EQ(db_flush(t), 1);
      acked = i + 1;
    }
    pf_memfs_on_write(nullptr);
    db_closeall();
    pf_memfs_record(false);
    long cuts = 0, cut_off_adds = 0, alarms = 0;
    for (size_t p = 0; p < points.size(); ++p)
      for (const Pattern& pattern : kPatterns) {
        if (pattern.keep == CutKeep::kTorn) continue;
        const std::string label = "flush every " + std::to_string(flush_every) + " write " +
                                  std::to_string(p) + " " + pattern_name(pattern.keep) +
                                  (pattern.sizes_kept ? ", sizes kept" : "");
        pf_memfs_clear();
        for (auto& [k, v] :
             pf_memfs_power_cut(points[p].files, PowerCut{pattern.keep, p, pattern.sizes_kept}))
          pf_memfs_put(k, v);
        Records got;
        std::string why;
        RebuildPlan plan;
        ASSERT_NE(recover_table(workload_table(), &got, &why, &plan), Outcome::kUnrecoverable)
            << label << ": " << why;
        ++cuts;
        for (size_t i = 0; i < kPrefill + kAdds; ++i) {
          const size_t copies = got.count(id_of(i));
          EXPECT_GE(copies, i < points[p].acked ? 1u : 0u) << label << ": acknowledged verse " << id_of(i);
          EXPECT_LE(copies, i < points[p].tried ? 1u : 0u) << label << ": verse " << id_of(i);
        }
        for (const std::string& n : plan.notes)
          cut_off_adds += n.find("never reached the data file") != std::string::npos;
        alarms += plan.lost_data;
        if (plan.lost_data && std::getenv("DERADU_POWERCUT_DEBUG") != nullptr)
          std::printf("%s: %s\n", label.c_str(), plan.lost[0].c_str());
        if (pattern.keep == CutKeep::kAll) {
          EXPECT_FALSE(plan.lost_data) << label << ": " << plan.lost[0];
        }
      }
    std::printf(
        "flush every %zu: %zu writes, %ld cuts: %ld adds found cut off before their record, %ld "
        "rebuilds reported a loss\n",
        flush_every, points.size(), cuts, cut_off_adds, alarms);
  }
  pf_memfs_clear();
  pf_memfs_enable(false);
}

// Cuts at random writes of random workloads, a random pattern each.
TEST(PowerCut, RandomPoints) {
  const long cuts = env_long("DERADU_POWERCUT_RANDOM", 400);
  std::mt19937 rng(9001);
  Tally tally, torn;
  for (long c = 0; c < cuts;) {
    const auto wseed = static_cast<uint32_t>(rng());
    const std::vector<Change> w = make_workload(wseed, 40 + static_cast<int>(rng() % 80), 2);
    std::vector<CutPoint> points = run_recorded(w);
    for (int i = 0; i < 10 && c < cuts && !points.empty(); ++i, ++c) {
      const Pattern& p = kPatterns[rng() % std::size(kPatterns)];
      const size_t at = rng() % points.size();
      PowerCut cut{p.keep, rng(), p.sizes_kept};
      one_cut(
          w, points[at], cut, p.keep == CutKeep::kTorn ? &torn : &tally,
          "workload " + std::to_string(wseed) + " write " + std::to_string(at) + " " + pattern_name(p.keep));
    }
  }
  pf_memfs_clear();
  pf_memfs_enable(false);
  report("random cuts, sector-whole patterns", tally);
  report("random cuts, torn sectors", torn);
  EXPECT_TRUE(tally.promise_kept()) << tally.first;
}

// The back end itself: what a cut may keep of two unsynced writes.
TEST(PowerCut, BackEndKeepsSectorsWholeOrNot) {
  pf_memfs_clear();
  pf_memfs_enable(true);
  pf_memfs_record(true);
  pf_memfs_put("f", std::string(1024, 'a'));
  int fd = pf_open("f");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pf_write_at(fd, 500, std::string(24, 'b').data(), 24), 24);  // crosses the sector at 512
  ASSERT_EQ(pf_sync(fd), 0);
  ASSERT_EQ(pf_write_at(fd, 0, std::string(1024, 'c').data(), 1024), 1024);
  ASSERT_EQ(pf_write_at(fd, 1024, "dd", 2), 2);  // past the end
  MemfsSnapshot at = pf_memfs_snapshot();
  pf_close(fd);
  const std::string synced = std::string(500, 'a') + std::string(24, 'b') + std::string(500, 'a');
  EXPECT_EQ(pf_memfs_power_cut(at, {CutKeep::kNone, 1})[pf_memfs_key("f")], synced);
  EXPECT_EQ(pf_memfs_power_cut(at, {CutKeep::kAll, 1})[pf_memfs_key("f")], std::string(1024, 'c') + "dd");
  std::set<std::string> seen;
  for (uint64_t seed = 0; seed < 200; ++seed) {
    std::string f = pf_memfs_power_cut(at, {CutKeep::kSectorsAnyOrder, seed})[pf_memfs_key("f")];
    ASSERT_TRUE(f.size() == 1024 || f.size() == 1026) << seed;
    for (size_t s = 0; s < 1024; s += 512) {  // each sector is its old or its new bytes
      std::string sector = f.substr(s, 512);
      EXPECT_TRUE(sector == synced.substr(s, 512) || sector == std::string(512, 'c')) << seed;
    }
    seen.insert(f);
    std::string sized = pf_memfs_power_cut(at, {CutKeep::kNone, seed, true})[pf_memfs_key("f")];
    EXPECT_EQ(sized, synced + std::string(2, '\0'));
  }
  EXPECT_EQ(seen.size(), 8u);  // two sectors and the tail, each kept or not
  bool torn = false;
  for (uint64_t seed = 0; seed < 200 && !torn; ++seed) {
    std::string f = pf_memfs_power_cut(at, {CutKeep::kTorn, seed})[pf_memfs_key("f")];
    std::string first = f.substr(0, 500);
    torn = first.find('a') != std::string::npos && first.find('c') != std::string::npos;
  }
  EXPECT_TRUE(torn) << "a torn cut keeps part of a sector";
  // Repeatable from the seed.
  EXPECT_EQ(pf_memfs_power_cut(at, {CutKeep::kTorn, 42})[pf_memfs_key("f")],
            pf_memfs_power_cut(at, {CutKeep::kTorn, 42})[pf_memfs_key("f")]);
  pf_memfs_clear();
  pf_memfs_record(false);
  pf_memfs_enable(false);
}

// A kill at each write of a moving update (every later write fails, and
// nothing is flushed), and power cuts at the same moments: after recovery the record is there once, in its
// old state or its new, never missing, and the other records are untouched. Two whole copies are what the
// rebuild settles, by keeping the one the old index names, also when the update changed the record's key
// (its topic) and the copies stand under two keys. With `reuse`, record 3 first moves away unflushed and the
// new copy takes its old block, which the old index still names, as record 3's: the copy is no second
// record (none given a new number), and record 3 is in its old state or its new.
TEST(PowerCut, KillAtEachWriteOfAMovingUpdate) {
  const std::string moved_text(400, 'm');  // record 3's unflushed longer text, with reuse
  for (const auto& [new_topic, reuse] : {std::pair{"Hope", false}, std::pair{"Love", false},
                                         std::pair{"Hope", true}, std::pair{"Love", true}}) {
    const std::string old_text(150, 'o');
    const std::string new_text(reuse ? 100 : 700, 'n');  // spans sectors, or fits record 3's old block
    bool reached_end = false;
    for (int n = 0; n < 40 && !reached_end; ++n) {
      fresh_table_in_memory();
      DbTable* t = db_open("qv_kjv");
      DbIndex* ix = t != nullptr ? db_index(t, "qv_kjv") : nullptr;
      ASSERT_NE(ix, nullptr);
      // With reuse record 3 is placed before record 2, whose update then
      // cannot grow into the block 3 left.
      for (const char* id :
           reuse ? std::vector<const char*>{"1", "3", "2"} : std::vector<const char*>{"1", "2", "3"}) {
        const char* f[] = {id, "Hope", "Ref 1:1", old_text.c_str()};
        ASSERT_EQ(db_add(t, nullptr, f), 1);
      }
      ASSERT_EQ(db_flush(t), 1);
      if (reuse) {
        const char* key3[] = {"Hope", "3", "", nullptr};
        ASSERT_EQ(db_find(t, ix, key3), DB_EXACT);
        const char* f3[] = {"3", "Hope", "Ref 1:1", moved_text.c_str()};
        ASSERT_EQ(db_update(t, ix, f3), 1);
      }
      const char* key[] = {"Hope", "2", "", nullptr};
      ASSERT_EQ(db_find(t, ix, key), DB_EXACT);
      pf_fault_fail(PF_OP_WRITE, n, -1);  // the program dies at its nth write from here
      const char* f[] = {"2", new_topic, "Ref 1:1", new_text.c_str()};
      reached_end = db_update(t, ix, f) == 1;
      MemfsSnapshot at = pf_memfs_snapshot();
      db_closeall();
      pf_fault_clear();
      for (uint64_t cut = 0; cut < 8; ++cut) {  // a kill, then power cuts at the same moment
        const CutKeep keep = cut == 0 ? CutKeep::kAll : cut == 1 ? CutKeep::kNone : CutKeep::kSectorsAnyOrder;
        pf_memfs_clear();
        for (auto& [k, v] : pf_memfs_power_cut(at, {keep, cut})) pf_memfs_put(k, v);
        Records got;
        std::string why;
        ASSERT_NE(recover(&got, &why), Outcome::kUnrecoverable) << new_topic << " write " << n << ": " << why;
        const std::string ctx = std::string(new_topic) + (reuse ? " into a freed block" : "") + " write " +
                                std::to_string(n) + " cut " + std::to_string(cut);
        for (const auto& [id, rec] : got)
          EXPECT_TRUE(id == "1" || id == "2" || id == "3")
              << ctx << ": record " << id << " was never written";
        for (const char* id : {"1", "3"}) {
          ASSERT_EQ(got.count(id), 1u) << ctx;
          const std::string& text = got.find(id)->second.second;
          EXPECT_TRUE(text == old_text || (reuse && id == std::string("3") && text == moved_text)) << ctx;
        }
        const size_t copies = got.count("2");
        EXPECT_GE(copies, 1u) << ctx << ": the record is lost, old and new";
        EXPECT_LE(copies, 1u) << ctx;
        for (auto [a, b] = got.equal_range("2"); a != b; ++a)
          EXPECT_TRUE(a->second == std::make_pair(std::string("Hope"), old_text) ||
                      a->second == std::make_pair(std::string(new_topic), new_text))
              << ctx << ": " << a->second.second.size() << " bytes of text";
      }
    }
    EXPECT_TRUE(reached_end) << new_topic << (reuse ? " into a freed block" : "");
  }
  pf_memfs_record(false);
  pf_memfs_clear();
  pf_memfs_enable(false);
}

// No block the record manager places starts one byte before a sector
// boundary, where its length word would lie across two sectors: adds at the
// end and into split free blocks of every length around such a boundary.
TEST(PowerCut, NoLengthWordAcrossASectorBoundary) {
  const auto& [db, idx] = empty_table_files();
  for (int len = 1; len < 600; len += 1) {
    pf_memfs_enable(false);
    pf_memfs_clear();
    pf_memfs_enable(true);
    pf_memfs_put(kData, db);
    pf_memfs_put(kIndex, idx);
    DbTable* t = db_open("qv_kjv");
    DbIndex* ix = t != nullptr ? db_index(t, "qv_kjv") : nullptr;
    ASSERT_NE(ix, nullptr);
    const std::string big(700, 'b'), text(static_cast<size_t>(len), 't');
    const char* a[] = {"1", "Hope", "R", big.c_str()};
    const char* b[] = {"2", "Hope", "R", text.c_str()};
    const char* c[] = {"3", "Hope", "R", "x"};
    ASSERT_EQ(db_add(t, nullptr, c), 1);
    ASSERT_EQ(db_add(t, nullptr, a), 1);
    ASSERT_EQ(db_add(t, nullptr, b), 1);  // at the end
    const char* key[] = {"Hope", "1", "", nullptr};
    ASSERT_EQ(db_find(t, ix, key), DB_EXACT);
    ASSERT_EQ(db_delete(t, ix), 1);
    const char* d[] = {"4", "Hope", "R", text.c_str()};
    ASSERT_EQ(db_add(t, nullptr, d), 1);  // into the big free block, split
    std::vector<std::string> problems;
    EXPECT_EQ(db_check(t, &problems), 0) << len << ": " << (problems.empty() ? "" : problems[0]);
    db_closeall();
    std::string data;
    ASSERT_TRUE(pf_memfs_get(kData, &data));
    size_t at = 4 + static_cast<size_t>(get16(data.data()));
    while (at + 2 <= data.size()) {
      EXPECT_NE(at % 512, 511u) << "text of " << len << ": a block at " << at;
      auto l = get16(data.data() + at);
      at += static_cast<size_t>(l < 0 ? -l : l) + 2;
    }
  }
  pf_memfs_clear();
  pf_memfs_enable(false);
}
