// SPDX-License-Identifier: MIT
// The power-cut loop over the log: a workload of transactions over three
// files (writes of every size, new lengths, commits, aborts, checkpoints, a
// clean close and reopen) runs on the in-memory back end with unsynced
// writes recorded. After every write the files a cut could leave are made
// with every keep pattern (torn sectors included), and recovered: the files
// must read as the last acknowledged commit, or as the commit under way when
// its record had been written, never anything else, and a clean close must
// leave exactly those bytes and no log. The writes of that recovery are
// cut points too, recovered again: the same result.
//
// DERADU_WAL_CUT_SEEDS: seeds a pattern and cut (default 1);
// DERADU_WAL_CUT_WORKLOADS: workloads (default 2); DERADU_WAL_RECUTS: cuts of
// each recovery, at random writes of it (default 1; 0: at every write).
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "wal_fixture.h"

namespace {

long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atol(v) : fallback;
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
                             {CutKeep::kTorn, false},
                             {CutKeep::kTorn, true},
                             {CutKeep::kTornPrefix, false}};

struct Point {
  MemfsSnapshot files;
  size_t acked;   // states[acked] is what the last acknowledged commit left
  bool in_doubt;  // a commit record was written and its sync had not returned
};

struct Recorded {
  std::vector<walt::Files> states;  // every committed state, in order
  std::vector<Point> points;
};

// Runs workload `seed` recorded, keeping the moment after every write.
Recorded run_recorded(uint32_t seed) {
  Recorded run;
  std::mt19937 rng(seed);
  walt::fresh(walt::initial_files());
  walt::Files current = walt::initial_files();
  run.states.push_back(current);
  bool committing = false;
  pf_memfs_on_write([&] {
    run.points.push_back({pf_memfs_snapshot(), run.states.size() - (committing ? 2 : 1), committing});
  });
  Wal* log = nullptr;
  EXPECT_EQ(walt::open_group(&log), WAL_OK);
  for (int t = 0; t < 14 && log != nullptr; ++t) {
    const int changes = 1 + static_cast<int>(rng() % 4);
    walt::Files next = current;
    for (int c = 0; c < changes; ++c) {
      const size_t fi = rng() % walt::kCount;
      WalFile* f = wal_attach_index(log, static_cast<int>(fi));
      if (rng() % 8 == 0) {
        const size_t len = rng() % (next[fi].size() + 600);
        EXPECT_EQ(wal_set_length(f, static_cast<int64_t>(len)), WAL_OK);
        next[fi].resize(len, '\0');
        continue;
      }
      const size_t off = rng() % (next[fi].size() + 100);
      const size_t n = rng() % 6 == 0 ? 20000 + rng() % 30000 : 1 + rng() % 900;
      const std::string b = walt::random_bytes(rng, n);
      EXPECT_EQ(wal_write(f, static_cast<int64_t>(off), b.data(), static_cast<int32_t>(n)), WAL_OK);
      walt::oracle_write(&next[fi], off, b);
    }
    if (rng() % 5 == 0) {
      EXPECT_EQ(wal_abort(log), WAL_OK);
      continue;
    }
    run.states.push_back(next);  // the commit under way
    committing = true;
    const int16_t r = wal_commit(log);
    committing = false;
    EXPECT_EQ(r, WAL_OK);
    if (r != WAL_OK) {
      run.states.pop_back();
    } else {
      current = next;  // the states list's last entry is acknowledged
    }
    if (t % 5 == 4) {
      EXPECT_EQ(wal_checkpoint(log), WAL_OK);
    }
    if (t == 8) {
      EXPECT_EQ(wal_close(log), WAL_OK);
      EXPECT_EQ(walt::open_group(&log), WAL_OK);
    }
  }
  EXPECT_EQ(wal_close(log), WAL_OK);
  pf_memfs_on_write(nullptr);
  walt::done();
  return run;
}

struct Tally {
  long cuts = 0, recut = 0, wrong = 0, refused = 0;
  std::string first;
  void fail(const std::string& what) {
    ++wrong;
    if (first.empty()) first = what;
  }
};

// Opens the group on `files`: the state it shows, after a clean close.
bool recover(const std::map<std::string, std::string>& files, walt::Files* seen, int16_t* status,
             std::vector<MemfsSnapshot>* recovery_points) {
  pf_memfs_enable(true);
  pf_memfs_clear();
  pf_memfs_record(false);
  for (auto& [k, v] : files) pf_memfs_put(k, v);
  pf_memfs_record(true);
  if (recovery_points != nullptr) pf_memfs_on_write([&] { recovery_points->push_back(pf_memfs_snapshot()); });
  Wal* log = nullptr;
  *status = walt::open_group(&log);
  pf_memfs_on_write(nullptr);
  if (*status != WAL_OK) return false;
  std::vector<std::string> problems;
  const bool ok = walt::read_all(log, seen) && wal_check_state(log, &problems) == 0;
  return wal_close(log) == WAL_OK && ok && walt::disk_files() == *seen && !walt::log_exists();
}

void cut_everywhere(const Recorded& run, const std::string& label, long seeds, long recuts, Tally* tally) {
  std::mt19937_64 rng(run.points.size());
  for (size_t p = 0; p < run.points.size(); ++p) {
    const Point& at = run.points[p];
    for (const Pattern& pattern : kPatterns)
      for (long s = 0; s < seeds; ++s) {
        const std::string where = label + " write " + std::to_string(p) + " pattern " +
                                  std::to_string(static_cast<int>(pattern.keep)) +
                                  (pattern.sizes_kept ? "s" : "") + " seed " + std::to_string(s);
        const PowerCut cut{pattern.keep, p * 1000 + static_cast<uint64_t>(s), pattern.sizes_kept};
        walt::Files seen;
        int16_t status = 0;
        std::vector<MemfsSnapshot> again;
        ++tally->cuts;
        if (!recover(pf_memfs_power_cut(at.files, cut), &seen, &status, &again)) {
          ++tally->refused;
          tally->fail(where + ": recovery failed: " + wal_status_text(status));
          continue;
        }
        const bool acked = seen == run.states[at.acked];
        const bool doubt =
            at.in_doubt && at.acked + 1 < run.states.size() && seen == run.states[at.acked + 1];
        if (!acked && !doubt) {
          std::string sizes;
          for (size_t k = 0; k < seen.size(); ++k)
            sizes += " " + std::to_string(seen[k].size()) + "/" +
                     std::to_string(run.states[at.acked][k].size()) +
                     (seen[k] == run.states[at.acked][k] ? "=" : "!");
          tally->fail(where + ": the files are neither the last commit nor the one under way (acked " +
                      std::to_string(at.acked) + ", seen/acked sizes" + sizes + ")");
          continue;
        }
        // A cut during that recovery, then recovery again: the same files.
        for (size_t k = 0; k < again.size() && (recuts == 0 || k < static_cast<size_t>(recuts)); ++k) {
          const size_t q = recuts == 0 ? k : rng() % again.size();
          const Pattern& second = kPatterns[rng() % std::size(kPatterns)];
          walt::Files twice;
          ++tally->recut;
          if (!recover(pf_memfs_power_cut(again[q], {second.keep, rng(), second.sizes_kept}), &twice, &status,
                       nullptr) ||
              twice != seen)
            tally->fail(where + ": recovery cut at its write " + std::to_string(q) +
                        " and run again differs (" + wal_status_text(status) + ")");
        }
      }
  }
}

}  // namespace

TEST(WalPowerCut, EveryWriteEveryPatternAndEveryWriteOfRecovery) {
  const long seeds = env_long("DERADU_WAL_CUT_SEEDS", 1), workloads = env_long("DERADU_WAL_CUT_WORKLOADS", 2);
  const long recuts = env_long("DERADU_WAL_RECUTS", 1);
  Tally tally;
  long writes = 0;
  for (long w = 0; w < workloads; ++w) {
    const Recorded run = run_recorded(static_cast<uint32_t>(300 + w));
    ASSERT_FALSE(HasFailure());
    writes += static_cast<long>(run.points.size());
    cut_everywhere(run, "workload " + std::to_string(300 + w), seeds, recuts, &tally);
    walt::done();
  }
  std::printf("%ld workloads, %ld writes: %ld cuts, %ld cuts during recovery; %ld wrong, %ld refused\n",
              workloads, writes, tally.cuts, tally.recut, tally.wrong, tally.refused);
  EXPECT_EQ(tally.wrong, 0) << tally.first;
}

// A transaction aborted by one program, whose records reached the disk, and
// the next program's transaction at the same place with the same number: a
// cut that keeps the new commit record but not the record before it must
// not take the old, aborted record for it.
TEST(WalPowerCut, AnAbortedRecordIsNeverJoinedWithALaterCommit) {
  walt::fresh(walt::initial_files());
  Wal* log = nullptr;
  ASSERT_EQ(walt::open_group(&log), WAL_OK);
  WalFile* f = wal_attach_index(log, 0);
  ASSERT_EQ(wal_write(f, 0, std::string(512, 'c').data(), 512), WAL_OK);
  ASSERT_EQ(wal_commit(log), WAL_OK);
  ASSERT_EQ(wal_checkpoint(log), WAL_OK);  // an empty generation
  ASSERT_EQ(wal_write(f, 0, std::string(512, 'x').data(), 512), WAL_OK);
  ASSERT_EQ(wal_abort(log), WAL_OK);
  wal_abandon(log);
  pf_memfs_record(false);  // the aborted record reached the disk
  pf_memfs_record(true);
  walt::Files want = walt::initial_files();
  want[0].replace(0, 512, std::string(512, 'c'));
  ASSERT_EQ(walt::open_group(&log), WAL_OK);
  f = wal_attach_index(log, 0);
  ASSERT_EQ(wal_write(f, 0, std::string(512, 'y').data(), 512), WAL_OK);
  MemfsSnapshot at;
  pf_memfs_on_write([&] { at = pf_memfs_snapshot(); });
  ASSERT_EQ(wal_commit(log), WAL_OK);
  pf_memfs_on_write(nullptr);
  wal_abandon(log);
  // Keep every unsynced write of the log but its write record.
  const std::string key = pf_memfs_key(walt::kLog);
  MemfsFile& lf = at[key];
  ASSERT_GE(lf.log.size(), 2u);
  std::string image = lf.durable;
  bool skipped = false;
  for (const MemfsWrite& w : lf.log) {
    if (w.truncate) {
      image.resize(static_cast<size_t>(w.offset));
      continue;
    }
    if (!skipped) {  // the write record
      skipped = true;
      continue;
    }
    if (image.size() < w.offset + w.bytes.size())
      image.resize(static_cast<size_t>(w.offset) + w.bytes.size());
    image.replace(static_cast<size_t>(w.offset), w.bytes.size(), w.bytes);
  }
  pf_memfs_clear();
  for (auto& [k, v] : at) pf_memfs_put(k, k == key ? image : v.durable);
  ASSERT_EQ(walt::open_group(&log), WAL_OK);
  walt::Files seen;
  ASSERT_TRUE(walt::read_all(log, &seen));
  EXPECT_EQ(seen, want) << "the aborted write came back";
  wal_abandon(log);
  walt::done();
}
