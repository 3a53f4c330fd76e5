// SPDX-License-Identifier: MIT
// The writer: the open transaction's records, its commit and its abort.
// Each logical record is one pf_write_at of its fragments (and the zeros at
// a block's end between them); the commit record is followed by the
// transaction's one sync. See internal.h for the overlay they feed.
#include <algorithm>

#include "platform/file.h"
#include "wal/internal.h"

using namespace walfmt;

int16_t wal_fail(Wal* log, int16_t status) {
  log->failed = true;
  return status;
}

namespace {

// Begins a transaction when none is open. Returns WAL_OK or why not.
int16_t usable(Wal* log) {
  if (log->failed) return WAL_E_FAILED;
  if (log->txn_failed) return WAL_E_TXN_FAILED;
  if (!log->open_txn) {
    log->open_txn = true;
    log->txn_records = 0;
    log->write_pos = log->committed_end;
  }
  return WAL_OK;
}

// Appends one logical record to the open transaction. *fragments tells the
// caller where its payload landed. On failure: WAL_E_FULL (nothing written)
// or WAL_E_IO (the transaction failed).
int16_t append(Wal* log, const std::string& payload, std::vector<Fragment>* fragments) {
  // Room is kept for the commit record: a transaction can always be closed.
  constexpr int64_t kCommitRoom = 2 * kRecordHeader + kCommitPayload;
  const bool commit = static_cast<uint8_t>(payload[0]) == kCommit;
  std::string bytes;
  const int64_t end = encode_record(log->write_pos, log->header.salt, log->next_txn,
                                    {reinterpret_cast<const unsigned char*>(payload.data()), payload.size()},
                                    &bytes, fragments);
  if (end + (commit ? 0 : kCommitRoom) > std::min<int64_t>(log->config.max_bytes, PF_MAX_FILE))
    return WAL_E_FULL;
  const auto n = static_cast<int32_t>(bytes.size());
  if (pf_write_at(log->fd, static_cast<int32_t>(log->write_pos), bytes.data(), n) != n) {
    log->txn_failed = true;
    return WAL_E_IO;
  }
  log->write_pos = end;
  log->log_size = std::max(log->log_size, end);
  ++log->txn_records;
  return WAL_OK;
}

}  // namespace

int16_t wal_write(WalFile* file, int64_t offset, const void* bytes, int32_t size) {
  if (file == nullptr || (bytes == nullptr && size > 0) || offset < 0 || size < 0 ||
      offset + size > PF_MAX_FILE)
    return WAL_E_ARGS;
  Wal* log = file->log;
  if (log->failed) return WAL_E_FAILED;
  if (log->txn_failed) return WAL_E_TXN_FAILED;
  if (size == 0) return WAL_OK;
  // Room for the whole write first, so that it goes in whole or not at all:
  // each record's head and payload head, and for every block it may reach
  // a fragment's head and a block end's padding.
  constexpr int64_t kHead = kRecordHeader, kPad = 2 * int64_t{kRecordHeader};
  const int64_t records = (size + kMaxWriteBytes - 1) / kMaxWriteBytes;
  const int64_t need = size + records * (kHead + kWriteHead) + (size / (kBlock - kPad) + 1 + records) * kPad;
  if (log->write_pos + need + kPad + kCommitPayload > std::min<int64_t>(log->config.max_bytes, PF_MAX_FILE))
    return WAL_E_FULL;
  int16_t r = usable(log);
  if (r != WAL_OK) return r;
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (int32_t done = 0; done < size;) {
    const int32_t n = std::min(size - done, kMaxWriteBytes);
    const auto at = static_cast<uint32_t>(offset + done);
    std::vector<Fragment> frags;
    r = append(log, write_payload(static_cast<uint8_t>(file->index), at, {p + done, static_cast<size_t>(n)}),
               &frags);
    if (r == WAL_E_FULL && done > 0) log->txn_failed = true;  // not whole: the room was misjudged
    if (r != WAL_OK) return r;
    for (const Fragment& f : frags) {  // the write's bytes in this fragment
      const int32_t a = std::max(f.payload_at, kWriteHead), b = f.payload_at + f.length;
      if (b > a)
        layer_put(&file->pending, at + static_cast<uint32_t>(a - kWriteHead), static_cast<uint32_t>(b - a),
                  f.at + kRecordHeader + (a - f.payload_at));
    }
    file->length = std::max<int64_t>(file->length, at + static_cast<int64_t>(n));
    done += n;
  }
  return WAL_OK;
}

int16_t wal_set_length(WalFile* file, int64_t length) {
  if (file == nullptr || length < 0 || length > PF_MAX_FILE) return WAL_E_ARGS;
  Wal* log = file->log;
  if (log->failed) return WAL_E_FAILED;
  if (log->txn_failed) return WAL_E_TXN_FAILED;
  if (length == file->length) return WAL_OK;
  int16_t r = usable(log);
  if (r != WAL_OK) return r;
  std::vector<Fragment> frags;
  r = append(log, length_payload(static_cast<uint8_t>(file->index), static_cast<uint32_t>(length)), &frags);
  if (r != WAL_OK) return r;
  // Bytes past the old length read as zeros when it grows, and those past
  // the new one go when it shrinks: either way, a cut at the shorter.
  layer_cut(&file->pending, std::min(length, file->length));
  file->length = length;
  return WAL_OK;
}

int16_t wal_commit(Wal* log) {
  if (log == nullptr) return WAL_E_ARGS;
  if (log->failed) return WAL_E_FAILED;
  if (log->txn_failed) return WAL_E_TXN_FAILED;
  if (!log->open_txn) return WAL_OK;
  std::vector<Fragment> frags;
  int16_t r = append(log, commit_payload(log->txn_records), &frags);
  if (r != WAL_OK) {
    log->txn_failed = true;
    return r;
  }
  if (pf_sync(log->fd) != 0) return wal_fail(log, WAL_E_IO);  // it may or may not last
  for (WalFile& f : log->files) {
    layer_merge(&f.committed, f.pending);
    f.pending.clear();
    f.committed_length = f.length;
  }
  log->last_committed = log->next_txn++;
  log->committed_end = sector_up(log->write_pos);
  log->write_pos = log->committed_end;
  log->open_txn = false;
  ++log->commits;
  return WAL_OK;
}

bool wal_txn_failed(const Wal* log) {
  return log != nullptr && log->open_txn && log->txn_failed;
}

bool wal_txn_open(const Wal* log) {
  return log != nullptr && log->open_txn;
}

int16_t wal_abort(Wal* log) {
  if (log == nullptr) return WAL_E_ARGS;
  if (log->failed) return WAL_E_FAILED;
  if (!log->open_txn) return WAL_OK;
  for (WalFile& f : log->files) {
    f.pending.clear();
    f.length = f.committed_length;
  }
  // Its number is used up: records of it left in the log are older than
  // any that follows, so the reader never takes them for a later one.
  ++log->next_txn;
  log->write_pos = log->committed_end;
  log->open_txn = false;
  log->txn_failed = false;
  return WAL_OK;
}

bool wal_wants_checkpoint(const Wal* log) {
  return log != nullptr && log->committed_end >= log->config.checkpoint_bytes;
}

int64_t wal_log_bytes(const Wal* log) {
  return log != nullptr ? log->write_pos : 0;
}

uint32_t wal_group_id(const Wal* log) {
  return log != nullptr ? log->header.group : 0;
}
