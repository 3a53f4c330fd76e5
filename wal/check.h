// SPDX-License-Identifier: MIT
// The log's checker and dump, for tests and for vu_diz: an open log's
// invariants, and a log file read without writing a byte of it or of its
// files. Every finding names the log and an offset: "QV_KJV.LOG offset N: ...".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wal/wal.h"

// Checks the invariants of an open log (wal/internal.h): its overlay, its
// positions and its transaction state. Appends each problem; returns how many.
int wal_check_state(const Wal* log, std::vector<std::string>* problems);

struct WalCheckReport {
  std::vector<std::string> problems;  // the log cannot be used as it is
  std::vector<std::string> notes;     // what recovery would do (a torn tail dropped, commits replayed)
  std::vector<std::string> files;     // the files its header names, in order
  int32_t transactions = 0;           // committed, not yet in the files
  int64_t committed_end = 0;
};
// Checks the log `log_name` read-only: its header copies, every record, and
// that the files its table names are there in its directory and are the
// files it was made for. Returns the number of problems (-1 when the log
// cannot be opened at all: a problem says why).
int wal_check_file(const char* log_name, WalCheckReport* report);

// Prints the log `log_name`: both header copies, then every record from the
// first block, each with its offset, transaction, kind and what it changes,
// then where and why the records end. Bytes of names are shown safely.
// On failure: false, with a line saying why in *out.
bool wal_dump_file(const char* log_name, std::string* out);
