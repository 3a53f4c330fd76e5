// SPDX-License-Identifier: MIT
// The rebuild of a cut-off session for a program whose screen owns the
// terminal: standard output and error are pointed at a temporary file for
// the rebuild's report (descriptors 1 and 2 only; the tables go through
// the platform layer as ever), then put back.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "repair/repair.h"

int rebuild_cut_off_quietly(const std::string& dir, const std::vector<std::string>& names,
                            std::string* report) {
  std::vector<const TableDef*> tables;
  for (const std::string& n : names)
    if (const TableDef* t = find_table(n)) tables.push_back(t);
  // The rebuild reports on standard output: caught in a file meanwhile.
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  int saved = capture != nullptr ? ::dup(1) : -1, saved_err = capture != nullptr ? ::dup(2) : -1;
  if (saved < 0 || saved_err < 0 || ::dup2(::fileno(capture), 1) < 0 || ::dup2(::fileno(capture), 2) < 0) {
    if (saved >= 0) ::dup2(saved, 1), ::close(saved);
    if (saved_err >= 0) ::dup2(saved_err, 2), ::close(saved_err);
    if (capture != nullptr) std::fclose(capture);
    *report = "the rebuild's report cannot be kept";
    return kExitCannotRun;
  }
  int status = rebuild_cut_off(dir, tables);
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved, 1);
  ::dup2(saved_err, 2);
  ::close(saved);
  ::close(saved_err);
  std::rewind(capture);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, capture)) > 0 && report->size() < 65536) report->append(buf, n);
  std::fclose(capture);
  return status;
}
