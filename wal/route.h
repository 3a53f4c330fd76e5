// SPDX-License-Identifier: MIT
// Platform handles routed through a log: the B-tree library's pool and the
// record manager's data file name a file by its platform handle, and while
// that handle belongs to an open log's file (wal_route_add) every read,
// write, length and truncation through these calls goes through the log
// (wal_read, wal_write, wal_length, wal_set_length). Any other handle goes
// straight to the platform layer, as before.
//
// Invariants:
//  1. A handle is routed from wal_route_add of its log until
//     wal_route_remove; a routed handle is never closed or synced through
//     these calls (the log owns it, and wal_commit is its only sync).
//  2. At most kWalRoutes handles are routed at once.
#pragma once

#include <cstdint>

#include "wal/wal.h"

constexpr int kWalRoutes = 4 * WAL_MAX_FILES;

// Routes every file of the log. On failure: false (no room), nothing routed.
bool wal_route_add(Wal* log);
// Stops routing the log's files. Never fails.
void wal_route_remove(const Wal* log);
// The routed file of a platform handle, or null.
WalFile* wal_routed(int fd);
// The routed file whose path (as wal_open was given it) is `path`, letter
// case ignored, or null.
WalFile* wal_routed_path(const char* path);
// The platform handle of an open log's file (for routing and as a key of
// caches; never for writing to it).
int wal_file_handle(const WalFile* file);

// As pf_read_at, pf_write_at, pf_seek(fd, 0, PF_SEEK_END), pf_truncate,
// pf_sync, pf_unsynced and pf_close, through the log for a routed handle:
// a write there goes into the open transaction (all of it or, on failure,
// -1 and the transaction failed), a sync and a close do nothing (0), and
// a routed handle is never unsynced (its durability is the commit's).
int32_t wio_read_at(int fd, int32_t offset, void* buffer, int32_t size);
int32_t wio_write_at(int fd, int32_t offset, const void* buffer, int32_t size);
int32_t wio_end(int fd);
int wio_truncate(int fd, int32_t size);
int wio_sync(int fd);
bool wio_unsynced(int fd);
int wio_close(int fd);
