// SPDX-License-Identifier: MIT
// The figures of a bench/compare run and the report made of them.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct Figure {
  double ops_per_sec = 0;
  double reads_per_op = 0, writes_per_op = 0;
  double instr_per_op = -1;           // -1: not measured
  double user_us = 0, system_us = 0;  // CPU time per operation in user space and in the kernel (medians)
  int height = 0;                     // levels of the tree, for lookups of our library
  std::vector<double> rep_wall;       // seconds of each repetition, in order, for paired ratios
  // From bench/pool_sim at 5 buffers (ours-5 only; -1: not simulated): the
  // pool's pins and page reads per operation, and the reads of the same pin sequence
  // under least-recently-used reuse and under the clairvoyant optimum.
  double pool_pins = -1, pool_reads = -1, lru_reads = -1, opt_reads = -1;
};

// results[workload][engine][N]
using Results = std::map<std::string, std::map<std::string, std::map<int, Figure>>>;

struct Meta {
  std::string machine, date, sqlite, bdb;
  int reps = 0;
  std::map<std::string, std::string> budgets;
  double editor_cpu_us = 0, editor_wall_us = 0, editor_instructions = -1;
  // The durable editor session, ours and SQLite's (see DurableSide).
  struct DurableSide {
    std::vector<double> wall, cpu;  // seconds of each repetition, in order
    double syncs = -1;              // sync system calls in one session (strace), -1: not counted
    double fixed_syncs = -1;        // those of a session without saves: its open, walk and close
    double platform_syncs = -1;     // ours: syncs the platform layer made in one session
  };
  int durable_saves = 0;
  DurableSide durable_ours, durable_sqlite, durable_wal;  // SQLite: rollback journal, write-ahead log
  double sync_latency_us = -1;  // one 512-byte write and fdatasync on the session's disk, median
  std::map<int, int> durable_syncs_per_save;  // ours: saves by the syncs each made
  std::string sync_counter;                   // how the syncs were counted
  // The import of import_verses verses into an empty database: vu_diz
  // import against SQLite (synchronous=FULL, write-ahead log and rollback
  // journal), each a process timed alike; syncs counted as for the session.
  int import_verses = 0;
  DurableSide import_ours, import_sqlite, import_wal;
  // bench/commands_bench: (command, N) -> its "result" line's figures
  // (verses or rows, ours, SQLite's, LIKE's, paired ratio to SQLite, to LIKE),
  // in seconds, or instructions for "search-instructions" and
  // "export-instructions"; its own text, as printed.
  std::map<std::pair<std::string, int>, std::vector<double>> commands;
  std::string commands_text;
  // bench/practice_bench's start at 10,000 cards: ms a start, page reads.
  double practice_ms = -1, practice_reads = -1;
};

constexpr int kCallgrindN = 10000;
constexpr int kGoalN = 100000;  // the goals' N, but for the ascending insert
constexpr int kAscendingGoalN = 1000000;
inline const std::string kInsertRandom = "insert random", kInsertAscending = "insert ascending",
                         kLookup = "lookup random", kScan = "scan", kDelete = "delete random";
inline const std::string kAdd = "record add", kFindRead = "record find + read", kUpdate = "record update",
                         kUpdateSame = "record update same length", kUpdateLonger = "record update longer",
                         kRecDelete = "record delete";

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// The median of the per-repetition ratios theirs[i] / ours[i] of two
// time series measured side by side (0 when there is none).
inline double paired_ratio(const std::vector<double>& ours, const std::vector<double>& theirs) {
  std::vector<double> q;
  for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
    if (ours[i] > 0) q.push_back(theirs[i] / ours[i]);
  return median(q);
}

std::string report_markdown(const Results& r, const Meta& meta, const std::vector<int>& sizes,
                            const std::string& notes);
// (file name, SVG) for each workload.
std::vector<std::pair<std::string, std::string>> report_plots(const Results& r,
                                                              const std::vector<int>& sizes);
