// SPDX-License-Identifier: MIT
// The checkpoint: every committed change copied into the files, the files
// synced, then a new generation of the log (its other header copy written
// and synced); the old records stay, failing the new salt, for the next
// commits to overwrite. A cut at any point leaves
// either the old generation, whose records are all still there and are
// replayed again (physical redo: the same bytes to the same places), or the
// new one, whose files already hold everything.
#include <algorithm>
#include <vector>

#include "platform/file.h"
#include "wal/internal.h"

using namespace walfmt;

int16_t wal_file_entry(const WalFile& file, FileEntry* out) {
  const int64_t size = pf_size(file.fd);
  if (size < 0) return WAL_E_IO;
  std::vector<unsigned char> first(
      static_cast<size_t>(std::min<int64_t>(size, int64_t{kIdSectors} * WAL_SECTOR)));
  const auto n = static_cast<int32_t>(first.size());
  if (n > 0 && pf_read_at(file.fd, 0, first.data(), n) != n) return WAL_E_IO;
  out->name = file.name;
  out->size = static_cast<uint32_t>(size);
  sector_crcs(first, out->sector_crc);
  return WAL_OK;
}

namespace {

bool changed(const WalFile& f) {
  return !f.committed.extents.empty() || f.committed.zero_from != INT64_MAX ||
         f.committed_length != f.disk_size;
}

// Writes the committed layer of one file into it: the untrusted end cut off,
// every extent copied from the log, the length set. On failure: false.
bool apply_file(const Wal& log, const WalFile& f, std::vector<unsigned char>* buffer) {
  const int64_t keep = std::min(f.committed.zero_from, f.disk_size);
  const int64_t now = pf_size(f.fd);
  if (now < 0 || (now > keep && pf_truncate(f.fd, static_cast<int32_t>(keep)) != 0)) return false;
  for (const auto& [offset, e] : f.committed.extents) {
    for (uint32_t done = 0; done < e.length;) {
      const auto n =
          static_cast<int32_t>(std::min<uint32_t>(e.length - done, static_cast<uint32_t>(buffer->size())));
      if (pf_read_at(log.fd, static_cast<int32_t>(e.log_pos + done), buffer->data(), n) != n) return false;
      if (pf_write_at(f.fd, static_cast<int32_t>(offset + done), buffer->data(), n) != n) return false;
      done += static_cast<uint32_t>(n);
    }
  }
  const int64_t size = pf_size(f.fd);
  return size >= 0 &&
         (size == f.committed_length || pf_truncate(f.fd, static_cast<int32_t>(f.committed_length)) == 0);
}

}  // namespace

int16_t wal_new_generation(Wal* log) {
  Header next = log->header;
  next.generation = log->header.generation + 1;
  next.salt = wal_random();
  next.base = log->next_txn;
  for (size_t i = 0; i < log->files.size(); ++i)
    if (wal_file_entry(log->files[i], &next.files[i]) != WAL_OK) return wal_fail(log, WAL_E_IO);
  unsigned char copy[kHeaderCopy];
  header_encode(next, copy);
  const int slot = 1 - log->slot;
  if (pf_write_at(log->fd, slot * kHeaderCopy, copy, kHeaderCopy) != kHeaderCopy || pf_sync(log->fd) != 0)
    return wal_fail(log, WAL_E_IO);
  log->header = next;
  log->slot = slot;
  // The old generation's records fail the new salt's check, so they stay,
  // and the next commits overwrite them: the file keeps its length, and a
  // commit's sync carries no change of it.
  for (WalFile& f : log->files) {
    f.committed.clear();
    f.pending.clear();
    f.disk_size = f.committed_length;
    f.length = f.committed_length;
  }
  log->committed_end = log->write_pos = kHeaderArea;
  log->commits = 0;
  return WAL_OK;
}

int16_t wal_copy_out(Wal* log) {
  std::vector<unsigned char> buffer(kBlock);
  std::vector<bool> written(log->files.size(), false);
  for (size_t i = 0; i < log->files.size(); ++i) {
    if (!changed(log->files[i])) continue;
    if (!apply_file(*log, log->files[i], &buffer)) return wal_fail(log, WAL_E_IO);
    written[i] = true;
  }
  for (size_t i = 0; i < log->files.size(); ++i)
    if (written[i] && pf_sync(log->files[i].fd) != 0) return wal_fail(log, WAL_E_IO);
  return WAL_OK;
}

int16_t wal_checkpoint(Wal* log) {
  if (log == nullptr) return WAL_E_ARGS;
  if (log->failed) return WAL_E_FAILED;
  if (log->open_txn) return WAL_E_BUSY;
  if (log->commits == 0) return WAL_OK;
  const int16_t r = wal_copy_out(log);
  return r == WAL_OK ? wal_new_generation(log) : r;
}
