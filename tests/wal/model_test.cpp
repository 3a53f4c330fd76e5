// SPDX-License-Identifier: MIT
// The model test: seeded random writes, new lengths, reads, commits,
// aborts, checkpoints, clean reopens, kills and power cuts over three files,
// against an oracle of each file's committed and current bytes, with the
// state checker after every step.
//
// DERADU_WAL_STEPS (default 1500), DERADU_WAL_SEED (default 1), DERADU_WAL_SEEDS
// (default 3): seeds run from the first.
#include <gtest/gtest.h>

#include <cstdlib>

#include "wal_fixture.h"

namespace {

// A variable that is set but holds no leading number reads as 0, not as the fallback.
long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atol(v) : fallback;
}

// Every choice comes from the one generator, so a seed and step count replay the same run. The log
// must show current through reads, while the table files need match committed only after a
// checkpoint, close or recovery.
void run_model(uint32_t seed, long steps) {
  std::mt19937 rng(seed);
  walt::fresh(walt::initial_files());
  walt::Files committed = walt::initial_files(), current = committed;
  WalConfig config;
  config.checkpoint_bytes = 64 * 1024;
  Wal* log = nullptr;
  ASSERT_EQ(walt::open_group(&log, nullptr, config), WAL_OK);
  // True while the transaction holds a change; it decides whether a checkpoint must answer
  // WAL_E_BUSY.
  bool open = false;
  for (long step = 0; step < steps; ++step) {
    const std::string at = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    // Of 100 draws, 40 write, 5 set a length, 15 read, 16 commit, 5 abort, 5 checkpoint, 4 close,
    // 5 cut the power and 5 compare all files.
    const unsigned op = rng() % 100;
    const size_t fi = rng() % walt::kCount;
    // Fetched anew each step, since a close or a cut replaces the log and the old pointer goes
    // with it.
    WalFile* f = wal_attach_index(log, static_cast<int>(fi));
    std::string& cur = current[fi];
    if (op < 40) {
      // The offset can fall up to 299 bytes past the end, so some writes leave a gap.
      const size_t off = rng() % (cur.size() + 300);
      const size_t n = rng() % 10 == 0 ? 1 + rng() % 40000 : 1 + rng() % 1500;
      const std::string b = walt::random_bytes(rng, n);
      const int16_t r = wal_write(f, static_cast<int64_t>(off), b.data(), static_cast<int32_t>(n));
      ASSERT_EQ(r, WAL_OK) << at;
      walt::oracle_write(&cur, off, b);
      open = true;
    } else if (op < 45) {
      const size_t len = rng() % (cur.size() + 500);
      ASSERT_EQ(wal_set_length(f, static_cast<int64_t>(len)), WAL_OK) << at;
      // Setting the length a file already has opens no transaction, so a checkpoint right after it
      // must still succeed.
      open = open || len != cur.size();
      cur.resize(len, '\0');
    } else if (op < 60) {
      const size_t off = rng() % (cur.size() + 10);
      const size_t n = rng() % 3000;
      std::string b(n, '\0');
      int32_t got = -1;
      ASSERT_EQ(wal_read(f, static_cast<int64_t>(off), b.data(), static_cast<int32_t>(n), &got), WAL_OK)
          << at;
      // A read stops at the end of the file: 20 bytes asked at offset 95 of 100 give 5. The test
      // on off is needed because substr throws when it starts past the end.
      const std::string want = off < cur.size() ? cur.substr(off, n) : "";
      ASSERT_EQ(b.substr(0, static_cast<size_t>(got)), want) << at << " file " << fi << " offset " << off;
    } else if (op < 76) {
      ASSERT_EQ(wal_commit(log), WAL_OK) << at;
      committed = current;
      open = false;
      // Asked only after a commit, as an open transaction would make the checkpoint busy.
      if (wal_wants_checkpoint(log)) {
        ASSERT_EQ(wal_checkpoint(log), WAL_OK) << at;
      }
    } else if (op < 81) {
      ASSERT_EQ(wal_abort(log), WAL_OK) << at;
      current = committed;
      open = false;
    } else if (op < 86) {
      const int16_t r = wal_checkpoint(log);
      ASSERT_EQ(r, open ? WAL_E_BUSY : WAL_OK) << at;
      if (r == WAL_OK) {
        ASSERT_EQ(walt::disk_files(), committed) << at;
      }
    } else if (op < 90) {  // a clean close: the files as committed, no log
      ASSERT_EQ(wal_close(log), WAL_OK) << at;
      ASSERT_EQ(walt::disk_files(), committed) << at;
      ASSERT_FALSE(walt::log_exists()) << at;
      ASSERT_EQ(walt::open_group(&log, nullptr, config), WAL_OK) << at;
      // Closing drops uncommitted writes, so the oracle falls back too.
      current = committed;
      open = false;
    } else if (op < 95) {  // a kill, or a power cut of any kind
      const CutKeep kinds[] = {CutKeep::kAll, CutKeep::kNone, CutKeep::kSectorsAnyOrder, CutKeep::kTorn,
                               CutKeep::kTornPrefix};
      // Braces evaluate left to right, which keeps the order of the draws fixed for a seed.
      const PowerCut cut{kinds[rng() % 5], rng(), rng() % 2 == 0};
      // Taken before the abandon, so that nothing done while letting go of the log counts as
      // having reached the disk.
      const MemfsSnapshot snap = pf_memfs_snapshot();
      wal_abandon(log);
      pf_memfs_clear();
      for (auto& [k, v] : pf_memfs_power_cut(snap, cut)) pf_memfs_put(k, v);
      WalOpenInfo info;
      ASSERT_EQ(walt::open_group(&log, &info, config), WAL_OK) << at;
      current = committed;
      open = false;
      walt::Files seen;
      ASSERT_TRUE(walt::read_all(log, &seen)) << at;
      ASSERT_EQ(seen, committed) << at << " after a cut";
      ASSERT_EQ(walt::disk_files(), committed) << at << ": recovery checkpoints";
    } else {
      walt::Files seen;
      ASSERT_TRUE(walt::read_all(log, &seen)) << at;
      ASSERT_EQ(seen, current) << at;
    }
    std::vector<std::string> problems;
    ASSERT_EQ(wal_check_state(log, &problems), 0) << at << ": " << walt::first_problem(problems);
  }
  // Without this commit the close would drop the last open writes and the files would not match
  // current.
  ASSERT_EQ(wal_commit(log), WAL_OK);
  ASSERT_EQ(wal_close(log), WAL_OK);
  EXPECT_EQ(walt::disk_files(), current);
  walt::done();
}

}  // namespace

TEST(WalModel, RandomOperationsAgainstAnOracle) {
  const long steps = env_long("DERADU_WAL_STEPS", 1500);
  const long first = env_long("DERADU_WAL_SEED", 1), seeds = env_long("DERADU_WAL_SEEDS", 3);
  for (long s = first; s < first + seeds; ++s) {
    run_model(static_cast<uint32_t>(s), steps);
    // A failed ASSERT leaves only run_model, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
}
