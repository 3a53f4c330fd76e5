// SPDX-License-Identifier: MIT
// Fault loops over the log: every open, read, write and sync failing once
// and from then on, a write cut short as on a full disk, in a workload and
// in a recovery; then logs planted, cut short, damaged or made for other
// files. Each leaves the files as of the last acknowledged commit (or the
// commit under way, whole) or is refused with its own status, never half.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/file.h"
#include "platform/names.h"
#include "support/temp_dir.h"
#include "wal/format.h"
#include "wal_fixture.h"

namespace {

struct Outcome {
  std::vector<walt::Files> states;  // every commit tried, in order
  size_t acked = 0;                 // the last one acknowledged
  bool in_doubt = false;            // the one after it may have lasted
};

// The workload as a program runs it: a failed write drops its change and
// goes on; a failed log (a sync, a checkpoint) is left as it is.
void workload(Outcome* o) {
  std::mt19937 rng(77);
  walt::Files current = walt::initial_files();
  o->states = {current};
  Wal* log = nullptr;
  if (walt::open_group(&log) != WAL_OK) return;
  for (int t = 0; t < 6; ++t) {
    walt::Files next = current;
    bool failed = false;
    for (int c = 0; c < 3 && !failed; ++c) {
      const size_t fi = rng() % walt::kCount;
      const size_t off = rng() % (next[fi].size() + 50), n = c == 2 ? 40000 : 1 + rng() % 700;
      const std::string b = walt::random_bytes(rng, n);
      failed = wal_write(wal_attach_index(log, static_cast<int>(fi)), static_cast<int64_t>(off), b.data(),
                         static_cast<int32_t>(n)) != WAL_OK;
      walt::oracle_write(&next[fi], off, b);
    }
    if (!failed) {
      o->states.push_back(next);
      if (wal_commit(log) == WAL_OK) {
        o->acked = o->states.size() - 1;
        current = next;
      } else {
        failed = true;
        o->in_doubt = true;  // until the abort says the log is still sound
      }
    }
    if (failed && wal_abort(log) != WAL_OK) {
      wal_abandon(log);
      return;
    }
    if (o->states.size() - 1 != o->acked) o->states.pop_back();
    o->in_doubt = false;
    if (t == 2 && wal_checkpoint(log) != WAL_OK) {
      wal_abandon(log);
      return;
    }
    if (t == 3 && (wal_close(log) != WAL_OK || walt::open_group(&log) != WAL_OK)) return;
  }
  wal_close(log);
}

// With the faults gone: the group opens, shows an allowed state, and closes
// to exactly those bytes.
std::string judge(const Outcome& o) {
  pf_fault_clear();
  Wal* log = nullptr;
  const int16_t r = walt::open_group(&log);
  if (r != WAL_OK) return std::string("the next open failed: ") + wal_status_text(r);
  walt::Files seen;
  if (!walt::read_all(log, &seen)) return "cannot read";
  wal_close(log);
  const bool ok = seen == o.states[o.acked] ||
                  (o.in_doubt && o.acked + 1 < o.states.size() && seen == o.states[o.acked + 1]);
  if (!ok) return "the files are not the last acknowledged commit";
  if (walt::disk_files() != seen || walt::log_exists()) return "the close left other bytes or a log";
  return "";
}

}  // namespace

TEST(WalFault, EveryCallFailingOnceAndFromThenOn) {
  for (PfOp op : {PF_OP_OPEN, PF_OP_READ, PF_OP_WRITE, PF_OP_SYNC}) {
    walt::fresh(walt::initial_files());
    pf_stats_reset();
    Outcome clean;
    workload(&clean);
    const int64_t calls = pf_stats().calls[op];
    ASSERT_EQ(judge(clean), "");
    for (int64_t k = 0; k <= calls; ++k)
      for (int count : {1, -1}) {
        walt::fresh(walt::initial_files());
        pf_fault_fail(op, static_cast<int>(k), count);
        Outcome o;
        workload(&o);
        const std::string why = judge(o);
        EXPECT_EQ(why, "") << "op " << op << " call " << k << (count < 0 ? " and on" : " once");
      }
  }
  walt::done();
}

// A full disk: one write of the log or of a file reaches it only in part.
TEST(WalFault, WritesCutShortAsOnAFullDisk) {
  walt::fresh(walt::initial_files());
  pf_stats_reset();
  Outcome clean;
  workload(&clean);
  const int64_t writes = pf_stats().calls[PF_OP_WRITE];
  for (int64_t k = 0; k < writes; ++k)
    for (int32_t bytes : {0, 11, 700}) {
      walt::fresh(walt::initial_files());
      pf_fault_short_write(static_cast<int>(k), bytes);
      pf_fault_fail(PF_OP_WRITE, static_cast<int>(k) + 1, -1);  // and nothing more fits
      Outcome o;
      workload(&o);
      EXPECT_EQ(judge(o), "") << "write " << k << " cut to " << bytes;
    }
  walt::done();
}

namespace {

// A log left with committed transactions not yet in the files: the files
// as each commit left them, the first before any.
std::vector<walt::Files> leave_a_log_states() {
  walt::fresh(walt::initial_files());
  std::vector<walt::Files> states = {walt::initial_files()};
  walt::Files want = states[0];
  Wal* log = nullptr;
  EXPECT_EQ(walt::open_group(&log), WAL_OK);
  for (int t = 0; t < 3; ++t) {  // the last file's first sectors stay as they were
    const std::string b(3000 + 20000 * t, static_cast<char>('A' + t));
    const size_t at = 100 + 1800 * static_cast<size_t>(t);
    EXPECT_EQ(wal_write(wal_attach_index(log, t), static_cast<int64_t>(at), b.data(),
                        static_cast<int32_t>(b.size())),
              WAL_OK);
    walt::oracle_write(&want[static_cast<size_t>(t)], at, b);
    EXPECT_EQ(wal_commit(log), WAL_OK);
    states.push_back(want);
  }
  EXPECT_EQ(wal_set_length(wal_attach_index(log, 0), 50), WAL_OK);
  EXPECT_EQ(wal_commit(log), WAL_OK);
  want[0].resize(50);
  states.push_back(want);
  wal_abandon(log);
  return states;
}

walt::Files leave_a_log() {
  return leave_a_log_states().back();
}

}  // namespace

// Recovery itself under every fault: it succeeds with the commits, or fails
// and the next recovery does.
TEST(WalFault, RecoveryUnderEveryFault) {
  for (PfOp op : {PF_OP_OPEN, PF_OP_READ, PF_OP_WRITE, PF_OP_SYNC}) {
    const walt::Files want = leave_a_log();
    pf_stats_reset();
    Wal* log = nullptr;
    ASSERT_EQ(walt::open_group(&log), WAL_OK);
    wal_abandon(log);
    const int64_t calls = pf_stats().calls[op];
    for (int64_t k = 0; k <= calls; ++k)
      for (int count : {1, -1}) {
        const walt::Files w = leave_a_log();
        pf_fault_fail(op, static_cast<int>(k), count);
        const int16_t r = walt::open_group(&log);
        pf_fault_clear();
        if (r == WAL_OK) {
          walt::Files seen;
          EXPECT_TRUE(walt::read_all(log, &seen));
          EXPECT_EQ(seen, w) << "op " << op << " call " << k;
          wal_abandon(log);
        } else {
          EXPECT_TRUE(r == WAL_E_IO || r == WAL_E_FILE || r == WAL_E_NOT_LOG) << wal_status_text(r);
        }
        Outcome o;
        o.states = {w};
        EXPECT_EQ(judge(o), "") << "op " << op << " call " << k << (count < 0 ? " and on" : " once");
      }
  }
  walt::done();
}

namespace {

std::string log_bytes() {
  std::string s;
  pf_memfs_get(walt::kLog, &s);
  return s;
}

}  // namespace

// Logs that are not this group's, or not whole: each refused with its own
// status and nothing changed, or (a tail cut off) recovered as far as it is whole.
TEST(WalFault, PlantedCutDamagedAndForeignLogs) {
  using walfmt::kHeaderCopy;
  struct Case {
    const char* what;
    int16_t status;
    std::function<void(std::string*)> change;  // of the log's bytes
  };
  const Case kCases[] = {
      {"random bytes", WAL_E_NOT_LOG, [](std::string* s) { *s = std::string(5000, 'x'); }},
      {"an empty file", WAL_E_NOT_LOG, [](std::string* s) { s->clear(); }},
      {"cut inside the first header copy", WAL_E_DAMAGED, [](std::string* s) { s->resize(300); }},
      {"both header copies damaged", WAL_E_DAMAGED,
       [](std::string* s) {
         (*s)[100] ^= 1;
         (*s)[kHeaderCopy + 100] ^= 1;
       }},
      {"a later version", WAL_E_VERSION,
       [](std::string* s) {
         for (int c = 0; c < 2; ++c) {
           auto* p = reinterpret_cast<unsigned char*>(s->data()) + c * kHeaderCopy;
           walfmt::put16(p + 4, 2);
           walfmt::put32(p + kHeaderCopy - 4, walfmt::crc32c(0, p, kHeaderCopy - 4));
         }
       }},
      {"made for another group", WAL_E_FOREIGN,
       [](std::string* s) {
         for (int c = 0; c < 2; ++c) {
           auto* p = reinterpret_cast<unsigned char*>(s->data()) + c * kHeaderCopy;
           std::memcpy(p + walfmt::kFileTable + 2 * walfmt::kFileEntry, "QV_NIV.DB", 9);
           walfmt::put32(p + kHeaderCopy - 4, walfmt::crc32c(0, p, kHeaderCopy - 4));
         }
       }},
  };
  for (const Case& c : kCases) {
    leave_a_log();
    const walt::Files before = walt::disk_files();
    std::string bytes = log_bytes();
    c.change(&bytes);
    pf_memfs_put(walt::kLog, bytes);
    Wal* log = nullptr;
    EXPECT_EQ(walt::open_group(&log), c.status) << c.what;
    EXPECT_EQ(walt::disk_files(), before) << c.what;
    EXPECT_EQ(log_bytes(), bytes) << c.what;
    WalCheckReport report;
    EXPECT_GT(wal_check_file(walt::kLog, &report), 0) << c.what;
  }
  // The same names, other files: the tables were replaced while the log
  // still held commits for the old ones.
  leave_a_log();
  pf_memfs_put(walt::kFiles[2], std::string(4000, 'z'));
  Wal* log = nullptr;
  ASSERT_EQ(walt::open_group(&log), WAL_E_FOREIGN);
  WalCheckReport report;
  EXPECT_EQ(wal_check_file(walt::kLog, &report), 1) << walt::first_problem(report.problems);
  // One header copy damaged: the other rules.
  const walt::Files want = leave_a_log();
  std::string bytes = log_bytes();
  bytes[200] ^= 1;
  pf_memfs_put(walt::kLog, bytes);
  ASSERT_EQ(walt::open_group(&log), WAL_OK);
  walt::Files seen;
  EXPECT_TRUE(walt::read_all(log, &seen));
  EXPECT_EQ(seen, want);
  wal_close(log);
  // Cut inside its records: the whole transactions before the cut, no part of the one it falls in.
  for (size_t cut : {size_t{1024}, size_t{5000}, size_t{30000}, size_t{60000}}) {
    const std::vector<walt::Files> states = leave_a_log_states();
    bytes = log_bytes();
    ASSERT_LT(cut, bytes.size());
    bytes.resize(cut);
    pf_memfs_put(walt::kLog, bytes);
    WalOpenInfo info;
    ASSERT_EQ(walt::open_group(&log, &info), WAL_OK) << cut;
    EXPECT_TRUE(walt::read_all(log, &seen));
    ASSERT_LT(static_cast<size_t>(info.recovered), states.size() - 1) << cut;
    EXPECT_EQ(seen, states[static_cast<size_t>(info.recovered)]) << cut;
    wal_close(log);
  }
  walt::done();
}

// On the disk: a directory or a symlink where the log goes is no log.
TEST(WalFault, ADirectoryOrSymlinkAtTheLogsName) {
  for (bool symlink : {false, true}) {
    TempDir dir;
    std::vector<std::string> paths;
    for (const char* n : {"A.DB", "A.IDX"}) {
      paths.push_back(dir.file(n));
      ASSERT_EQ(pf_replace_file(paths.back().c_str(), "abc", 3), 0);
    }
    const std::string log_path = dir.file("A.LOG");
    if (symlink) {
      ASSERT_EQ(::symlink(paths[0].c_str(), log_path.c_str()), 0);
    } else {
      ASSERT_EQ(pf_make_dir(log_path.c_str()), 0);
    }
    const char* files[] = {paths[0].c_str(), paths[1].c_str()};
    Wal* log = nullptr;
    EXPECT_EQ(wal_open(WalConfig{}, log_path.c_str(), files, 2, &log), WAL_E_NOT_LOG);
    EXPECT_EQ(read_file_bytes(paths[0]), "abc");
  }
}

// A log at its size limit refuses a write whole, before a byte of it is
// written; the transaction goes on, commits, and a checkpoint makes room.
TEST(WalFault, AFullLogRefusesAWriteWhole) {
  walt::fresh(walt::initial_files());
  WalConfig config;
  config.max_bytes = 40000;
  Wal* log = nullptr;
  ASSERT_EQ(walt::open_group(&log, nullptr, config), WAL_OK);
  WalFile* f = wal_attach_index(log, 2);
  walt::Files want = walt::initial_files();
  const std::string a(20000, 'a'), b(20000, 'b');
  ASSERT_EQ(wal_write(f, 0, a.data(), 20000), WAL_OK);
  walt::oracle_write(&want[2], 0, a);
  const int64_t size = wal_log_bytes(log);
  EXPECT_EQ(wal_write(f, 100, b.data(), 20000), WAL_E_FULL);
  EXPECT_EQ(wal_log_bytes(log), size);
  walt::Files seen;
  ASSERT_TRUE(walt::read_all(log, &seen));
  EXPECT_EQ(seen, want);
  std::vector<std::string> problems;
  EXPECT_EQ(wal_check_state(log, &problems), 0) << walt::first_problem(problems);
  ASSERT_EQ(wal_commit(log), WAL_OK);
  EXPECT_EQ(wal_write(f, 100, b.data(), 20000), WAL_E_FULL);
  ASSERT_EQ(wal_checkpoint(log), WAL_OK);
  ASSERT_EQ(wal_write(f, 100, b.data(), 20000), WAL_OK);
  walt::oracle_write(&want[2], 100, b);
  ASSERT_EQ(wal_commit(log), WAL_OK);
  ASSERT_EQ(wal_close(log), WAL_OK);
  EXPECT_EQ(walt::disk_files(), want);
  walt::done();
}
