// SPDX-License-Identifier: MIT
// Platform handles routed through a log; the rules are in route.h.
#include "wal/route.h"

#include <strings.h>

#include "platform/file.h"
#include "wal/internal.h"

namespace {

// Slots point straight at elements of a log's files, so wal_route_remove has to run before those
// elements are moved or freed. Removal leaves gaps, which is why lookups scan the whole table.
WalFile* g_routes[kWalRoutes] = {};
int g_routed = 0;  // slots in use: none, and no handle needs a look

}  // namespace

bool wal_route_add(Wal* log) {
  if (log == nullptr) return false;
  int free_slots = 0;
  // Counting first makes the add all or nothing: with 22 of the 24 slots taken, a log of three
  // files is refused before any slot changes.
  for (WalFile* r : g_routes) free_slots += r == nullptr ? 1 : 0;
  if (free_slots < static_cast<int>(log->files.size())) return false;
  for (WalFile& f : log->files) {
    for (WalFile*& r : g_routes) {
      if (r == nullptr) {
        r = &f;
        ++g_routed;
        break;
      }
    }
  }
  return true;
}

void wal_route_remove(const Wal* log) {
  // The count drops with each cleared slot, since wal_routed skips its scan once it reaches 0.
  for (WalFile*& r : g_routes)
    if (r != nullptr && r->log == log) r = nullptr, --g_routed;
}

WalFile* wal_routed(int fd) {
  if (fd < 0 || g_routed == 0) return nullptr;
  for (WalFile* r : g_routes)
    if (r != nullptr && r->fd == fd) return r;
  return nullptr;
}

WalFile* wal_routed_path(const char* path) {
  if (path == nullptr) return nullptr;
  for (WalFile* r : g_routes)
    if (r != nullptr && strcasecmp(r->path.c_str(), path) == 0) return r;
  return nullptr;
}

int wal_file_handle(const WalFile* file) {
  return file == nullptr ? -1 : file->fd;
}

int32_t wio_read_at(int fd, int32_t offset, void* buffer, int32_t size) {
  WalFile* f = wal_routed(fd);
  if (f == nullptr) return pf_read_at(fd, offset, buffer, size);
  int32_t got = 0;
  // A short read is no error: 100 bytes left of 512 asked for returns 100.
  return wal_read(f, offset, buffer, size, &got) == WAL_OK ? got : -1;
}

int32_t wio_write_at(int fd, int32_t offset, const void* buffer, int32_t size) {
  WalFile* f = wal_routed(fd);
  if (f == nullptr) return pf_write_at(fd, offset, buffer, size);
  return wal_write(f, offset, buffer, size) == WAL_OK ? size : -1;
}

int32_t wio_end(int fd) {
  WalFile* f = wal_routed(fd);
  if (f == nullptr) return pf_seek(fd, 0, PF_SEEK_END);
  const int64_t n = wal_length(f);
  // A length beyond 32 bits becomes -1 instead of being narrowed to a wrong value.
  return n < 0 || n > INT32_MAX ? -1 : static_cast<int32_t>(n);
}

int wio_truncate(int fd, int32_t size) {
  WalFile* f = wal_routed(fd);
  if (f == nullptr) return pf_truncate(fd, size);
  return wal_set_length(f, size) == WAL_OK ? 0 : -1;
}

int wio_sync(int fd) {
  return wal_routed(fd) != nullptr ? 0 : pf_sync(fd);
}

bool wio_unsynced(int fd) {
  return wal_routed(fd) == nullptr && pf_unsynced(fd);
}

int wio_close(int fd) {
  // After this 0 the handle is still open and routed; once wal_route_remove has run, the same call
  // would reach pf_close.
  return wal_routed(fd) != nullptr ? 0 : pf_close(fd);
}
