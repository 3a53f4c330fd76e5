// SPDX-License-Identifier: MIT
// The rebuild of a cut-off session for a program whose screen owns the
// terminal: the rebuild reports into a stream in memory, which becomes the
// report, instead of onto standard output and error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "repair/repair.h"

int rebuild_cut_off_quietly(const std::string& dir, const std::vector<std::string>& names,
                            std::string* report) {
  std::vector<const TableDef*> tables;
  for (const std::string& n : names)
    if (const TableDef* t = find_table(n)) tables.push_back(t);
  char* bytes = nullptr;
  size_t size = 0;
  FILE* kept = open_memstream(&bytes, &size);
  if (kept == nullptr) {
    *report = "the rebuild's report cannot be kept";
    return kExitCannotRun;
  }
  // One stream for both, so that the report keeps the order things were said in.
  const int status = rebuild_cut_off(dir, tables, ReportTo{kept, kept});
  std::fclose(kept);
  constexpr size_t kReportLimit = 65536;
  report->append(bytes, size < kReportLimit ? size : kReportLimit);
  std::free(bytes);
  return status;
}
