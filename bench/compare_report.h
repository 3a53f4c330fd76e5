// The figures of a bench/compare run and the report made of them.
#pragma once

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
};

// results[workload][engine][N]
using Results = std::map<std::string, std::map<std::string, std::map<int, Figure>>>;

struct Meta {
  std::string machine, date, sqlite, bdb;
  int reps = 0;
  std::map<std::string, std::string> budgets;
  double editor_cpu_us = 0, editor_wall_us = 0, editor_instructions = -1;
};

constexpr int kCallgrindN = 10000;
inline const std::string kInsertRandom = "insert random", kInsertAscending = "insert ascending",
                         kLookup = "lookup random", kScan = "scan", kDelete = "delete random";
inline const std::string kAdd = "record add", kFindRead = "record find + read", kUpdate = "record update",
                         kRecDelete = "record delete";

std::string report_markdown(const Results& r, const Meta& meta, const std::vector<int>& sizes,
                            const std::string& notes);
// (file name, SVG) for each workload.
std::vector<std::pair<std::string, std::string>> report_plots(const Results& r,
                                                              const std::vector<int>& sizes);
