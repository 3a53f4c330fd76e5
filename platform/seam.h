// SPDX-License-Identifier: MIT
// The file layer's test seam: fault injection, call counts, the durability
// switch for benchmarks, and the drive double. The in-memory back end that
// the seam can put under every file call is in platform/memfs.h.
//
// Every open, read, write, seek and sync of platform/file.h and every name
// change of platform/names.h passes through the seam, which counts it and,
// when armed, makes it fail. Nothing armed costs one predictable branch.
#pragma once

#include <cstdint>

// The kinds of call the seam counts and can fail. PF_OP_WRITE covers
// pf_write, pf_write_at, pf_truncate and the name changes pf_link,
// pf_rename and pf_remove; PF_OP_SYNC covers pf_sync and pf_sync_dir;
// PF_OP_OPEN covers pf_open, pf_open_readonly and pf_create_new.
enum PfOp { PF_OP_OPEN, PF_OP_READ, PF_OP_WRITE, PF_OP_SEEK, PF_OP_SYNC, PF_OP_COUNT };

// Arms op: the next `skip` calls succeed, then the next `count` calls fail
// (count < 0: every call from then on). Replaces what op had armed.
void pf_fault_fail(PfOp op, int skip, int count);
// Cuts the write after `skip` further writes short: only `bytes` of it
// reach the file, and the call reports that short count.
void pf_fault_short_write(int skip, int32_t bytes);
// Disarms everything and sets pf_fault_fired back to 0.
void pf_fault_clear();
// Faults the seam has made happen (failed calls and cut writes) since the
// last pf_fault_clear.
int64_t pf_fault_fired();

// Calls pause(name) in every open and creation of a file by name
// (pf_open, pf_open_readonly, pf_create_new) once its folders are walked
// and just before its last component is opened, so that a test can change
// what the name names at that moment and make a race certain. Null: none.
void pf_set_open_pause(void (*pause)(const char* name));

// Calls seen of each operation since the last pf_stats_reset.
struct PfStats {
  int64_t calls[PF_OP_COUNT];
  int64_t syncs;         // pf_sync calls that had written bytes to make durable
  int64_t mapped_reads;  // reads copied from a mapping, without a system call
};
const PfStats& pf_stats();
void pf_stats_reset();

// pf_set_durable(false) makes pf_sync and pf_sync_dir succeed without
// reaching the disk: only for benchmarks set against stores that run
// without syncing, and for fault loops that test calls, not the disk. A
// file synced so stays unsynced, so that switching back on syncs it.
void pf_set_durable(bool on);

// Drive double: pretend the current drive is `drive` (0 for A) whose
// current directory is `dir` (as pf_current_dir reports it); only that
// drive exists. pf_clear_drive_double goes back to drive C: at the
// working directory.
void pf_set_drive_double(int drive, const char* dir);
void pf_clear_drive_double();
