// SPDX-License-Identifier: MIT
// Opening a group: its files opened and locked, its log made or recovered
// (the committed transactions replayed into the overlay, the rest dropped,
// then a checkpoint), and closing it. Recovery writes only through the
// checkpoint, so a cut during it leaves what it found, or less log and the
// same files: recovering again gives the same result.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "platform/file.h"
#include "platform/names.h"
#include "wal/internal.h"

using namespace walfmt;

const char* wal_status_text(int16_t status) {
  switch (status) {
    case WAL_OK:
      return "done";
    case WAL_E_ARGS:
      return "a name, offset or length the log cannot take";
    case WAL_E_FILE:
      return "a file of the group is missing or cannot be opened";
    case WAL_E_LOCKED:
      return "the files are in use by another program";
    case WAL_E_IO:
      return "a read, write or sync of the log or its files failed";
    case WAL_E_NOT_LOG:
      return "the log's name holds a file that is no log";
    case WAL_E_VERSION:
      return "the log is of a later version";
    case WAL_E_DAMAGED:
      return "the log's header is damaged";
    case WAL_E_FOREIGN:
      return "the log was made for other files";
    case WAL_E_FULL:
      return "the log is full: commit first";
    case WAL_E_TXN_FAILED:
      return "a write of this change failed: it must be dropped";
    case WAL_E_FAILED:
      return "the log failed: close and open again to recover";
    case WAL_E_NO_MEMORY:
      return "out of memory";
    case WAL_E_BUSY:
      return "a change is under way";
    default:
      return "unknown status";
  }
}

uint32_t wal_random() {
  static std::atomic<uint64_t> count{0};
  std::random_device device;
  const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::seed_seq seq{device(), static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32),
                    static_cast<uint32_t>(count.fetch_add(1))};
  uint32_t out = 0;
  seq.generate(&out, &out + 1);
  return out != 0 ? out : 1;
}

std::string wal_base_name(const std::string& path) {
  const size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

bool wal_same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool wal_log_name(const char* table_file, char* out, int32_t size) {
  if (table_file == nullptr || out == nullptr || size <= 0) return false;
  std::string s = table_file;
  const size_t base = s.find_last_of("/\\");
  const size_t dot = s.find_last_of('.');
  if (dot != std::string::npos && (base == std::string::npos || dot > base)) s.resize(dot);
  bool lower = false;
  for (size_t i = base == std::string::npos ? 0 : base + 1; i < s.size(); ++i)
    lower = lower || (s[i] >= 'a' && s[i] <= 'z');
  s += lower ? ".log" : ".LOG";
  if (s.size() + 1 > static_cast<size_t>(size)) return false;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

void wal_apply_committed(Wal* log, const std::vector<WalRecord>& records) {
  for (const WalRecord& r : records) {
    if (r.kind == kCommit) continue;
    WalFile& f = log->files[r.file];
    if (r.kind == kWrite) {
      for (const WalPiece& p : r.pieces)
        layer_put(&f.committed, p.file_offset, static_cast<uint32_t>(p.length), p.log_pos);
      f.committed_length = std::max<int64_t>(f.committed_length, static_cast<int64_t>(r.value) + r.bytes);
    } else {
      layer_cut(&f.committed, std::min<int64_t>(r.value, f.committed_length));
      f.committed_length = r.value;
    }
  }
  ++log->commits;
}

namespace {

void close_all(Wal* log) {
  if (log->fd >= 0) pf_close(log->fd);
  for (WalFile& f : log->files)
    if (f.fd >= 0) pf_close(f.fd);
  delete log;
}

int16_t give_up(Wal* log, int16_t status) {
  close_all(log);
  return status;
}

}  // namespace

int16_t wal_identity_holds(const WalFile& f, const FileEntry& e) {
  const int64_t size = pf_size(f.fd);
  if (size < 0) return WAL_E_IO;
  const bool untouched = f.committed.extents.empty() && f.committed.zero_from == INT64_MAX &&
                         f.committed_length == static_cast<int64_t>(e.size);
  if (untouched && size != static_cast<int64_t>(e.size)) return WAL_E_FOREIGN;
  // Between checkpoints only a copy-out writes the file: it cuts it to the
  // trusted start of its end, then writes committed bytes below the
  // committed length, then sets that length. A file longer than both its
  // length at the generation's start and its committed length, or shorter
  // than that cut, is another file (a table put back from elsewhere, whose
  // records a replay would overwrite and cut off).
  const int64_t start = e.size;
  if (size > std::max(start, f.committed_length) || size < std::min(start, f.committed.zero_from))
    return WAL_E_FOREIGN;
  unsigned char sector[WAL_SECTOR];
  for (int s = 0; s < kIdSectors; ++s) {
    const int64_t at = static_cast<int64_t>(s) * WAL_SECTOR;
    const int64_t end = std::min<int64_t>(at + WAL_SECTOR, e.size);
    if (end <= at || end > f.committed.zero_from || layer_meets(f.committed, at, WAL_SECTOR)) continue;
    const auto n = static_cast<int32_t>(end - at);
    const int32_t got = pf_read_at(f.fd, static_cast<int32_t>(at), sector, n);
    if (got < 0) return WAL_E_IO;
    if (got != n) return WAL_E_FOREIGN;  // shorter than it was
    if (crc32c(0, sector, static_cast<size_t>(n)) != e.sector_crc[s]) return WAL_E_FOREIGN;
  }
  return WAL_OK;
}

namespace {

int16_t make_log(Wal* log) {
  Header& h = log->header;
  h.group = wal_random();
  h.generation = 1;
  h.salt = wal_random();
  h.base = 1;
  h.files.resize(log->files.size());
  for (size_t i = 0; i < log->files.size(); ++i)
    if (wal_file_entry(log->files[i], &h.files[i]) != WAL_OK) return WAL_E_IO;
  // The log is made as long as it grows before a checkpoint, its records
  // zeros (no record: the scan stops there), so that a commit overwrites
  // bytes the file has and its sync carries no change of the file's length.
  const int64_t room = std::min<int64_t>(kHeaderArea + log->config.checkpoint_bytes, log->config.max_bytes);
  std::vector<unsigned char> bytes(static_cast<size_t>(room), 0);
  header_encode(h, bytes.data());
  std::memcpy(bytes.data() + kHeaderCopy, bytes.data(), kHeaderCopy);  // both copies valid
  if (pf_replace_file(log->name.c_str(), reinterpret_cast<const char*>(bytes.data()), room) != 0)
    return WAL_E_IO;
  log->fd = pf_open(log->name.c_str());
  if (log->fd < 0) return WAL_E_IO;
  log->slot = 1;
  return WAL_OK;
}

int16_t recover_log(Wal* log, WalOpenInfo* info) {
  log->fd = pf_open(log->name.c_str());
  if (log->fd < 0) return pf_kind(log->name.c_str()) == PF_KIND_REGULAR ? WAL_E_IO : WAL_E_NOT_LOG;
  int16_t r = wal_read_header(log->fd, &log->header, &log->slot);
  if (r != WAL_OK) return r;
  const Header& h = log->header;
  if (h.files.size() != log->files.size()) return WAL_E_FOREIGN;
  for (size_t i = 0; i < h.files.size(); ++i) {
    if (!wal_same_name(h.files[i].name, log->files[i].name)) return WAL_E_FOREIGN;
    log->files[i].disk_size = log->files[i].committed_length = h.files[i].size;
  }
  const int64_t size = pf_size(log->fd);
  if (size < 0) return WAL_E_IO;
  WalScanEnd end;
  // The log never grows past max_bytes: nothing there is read (a longer
  // file's rest was never written by a log of this program).
  r = wal_scan(
      log->fd, std::min<int64_t>(size, log->config.max_bytes), h, nullptr,
      [&](const std::vector<WalRecord>& t) { wal_apply_committed(log, t); }, &end);
  if (r != WAL_OK) return r;
  bool stale = false;  // files changed since, under a log with nothing to replay
  for (size_t i = 0; i < h.files.size(); ++i) {
    r = wal_identity_holds(log->files[i], h.files[i]);
    if (r == WAL_E_FOREIGN && end.transactions == 0)
      stale = true;
    else if (r != WAL_OK)
      return r;
  }
  if (stale) {  // nothing would be replayed: the log starts again on the files as they are
    for (WalFile& f : log->files) {
      f.disk_size = f.committed_length = pf_size(f.fd);
      if (f.disk_size < 0) return WAL_E_IO;
    }
  }
  for (WalFile& f : log->files) f.length = f.committed_length;
  log->last_committed = end.last_committed;
  log->next_txn = end.last_committed + 1;
  log->committed_end = log->write_pos = end.committed_end;
  log->log_size = size;
  if (info != nullptr) {
    info->recovered = end.transactions;
    for (const WalFile& f : log->files)
      for (const auto& [off, e] : f.committed.extents) info->recovered_bytes += e.length;
    info->dropped_bytes = size > end.committed_end ? size - end.committed_end : 0;
  }
  // Bytes after the last commit may be records of transactions that were
  // aborted or cut off, numbered as the next ones will be: a new salt makes
  // sure no later transaction is ever joined with them.
  if (stale || (end.transactions == 0 && size > end.committed_end)) return wal_new_generation(log);
  return wal_checkpoint(log);
}

}  // namespace

int16_t wal_open(const WalConfig& config, const char* log_name, const char* const* files, int count,
                 Wal** out, WalOpenInfo* info) {
  if (out == nullptr) return WAL_E_ARGS;
  *out = nullptr;
  if (info != nullptr) *info = WalOpenInfo{};
  if (log_name == nullptr || files == nullptr || count < 1 || count > WAL_MAX_FILES ||
      config.checkpoint_bytes <= 0 || config.max_bytes < kHeaderArea + kBlock)
    return WAL_E_ARGS;
  const std::string log_path = log_name;
  const std::string dir = log_path.substr(0, log_path.size() - wal_base_name(log_path).size());
  for (int i = 0; i < count; ++i) {
    if (files[i] == nullptr) return WAL_E_ARGS;
    const std::string p = files[i], base = wal_base_name(p);
    if (!name_allowed(base) || !wal_same_name(p.substr(0, p.size() - base.size()), dir) ||
        wal_same_name(base, wal_base_name(log_path)))
      return WAL_E_ARGS;
    for (int k = 0; k < i; ++k)
      if (wal_same_name(base, wal_base_name(files[k]))) return WAL_E_ARGS;
  }
  Wal* log = new (std::nothrow) Wal;
  if (log == nullptr) return WAL_E_NO_MEMORY;
  log->config = config;
  log->name = log_path;
  log->files.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    WalFile& f = log->files[static_cast<size_t>(i)];
    f.log = log;
    f.index = i;
    f.path = files[i];
    f.name = wal_base_name(f.path);
    f.fd = pf_open(files[i]);
    if (f.fd < 0) return give_up(log, WAL_E_FILE);
    if (pf_lock(f.fd, true) != 0) return give_up(log, WAL_E_LOCKED);
    f.disk_size = f.committed_length = f.length = pf_size(f.fd);
    if (f.disk_size < 0) return give_up(log, WAL_E_IO);
  }
  int16_t r = WAL_OK;
  switch (pf_kind(log_name)) {
    case PF_KIND_NONE:
      r = make_log(log);
      if (info != nullptr) info->created = true;
      break;
    case PF_KIND_REGULAR:
      r = recover_log(log, info);
      break;
    case PF_KIND_OTHER:
      r = WAL_E_NOT_LOG;
      break;
  }
  if (r != WAL_OK) return give_up(log, r);
  *out = log;
  return WAL_OK;
}

int16_t wal_close(Wal* log) {
  if (log == nullptr) return WAL_E_ARGS;
  int16_t r = log->failed ? static_cast<int16_t>(WAL_E_FAILED) : wal_abort(log);
  // The files take every commit and are synced; no new generation is begun,
  // for the log is removed next (its sync would be the only one it bought).
  if (r == WAL_OK && log->commits > 0) r = wal_copy_out(log);
  if (r == WAL_OK) {
    // The files hold everything and are synced: the log has no more use. A
    // removal that does not last leaves the generation just copied out,
    // whose replay by the next open writes the bytes the files hold already
    // (or an empty generation, which it drops).
    pf_close(log->fd);
    log->fd = -1;
    if (pf_remove(log->name.c_str()) == 0) pf_sync_dir(log->name.c_str());
  }
  close_all(log);
  return r;
}

void wal_abandon(Wal* log) {
  if (log != nullptr) close_all(log);
}

WalFile* wal_attach(Wal* log, const char* name) {
  if (log == nullptr || name == nullptr) return nullptr;
  const std::string base = wal_base_name(name);
  for (WalFile& f : log->files)
    if (wal_same_name(f.name, base)) return &f;
  return nullptr;
}

WalFile* wal_attach_index(Wal* log, int index) {
  if (log == nullptr || index < 0 || static_cast<size_t>(index) >= log->files.size()) return nullptr;
  return &log->files[static_cast<size_t>(index)];
}
