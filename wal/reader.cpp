// SPDX-License-Identifier: MIT
// The reader: header copies and the scan of records, which gives only
// transactions that a commit record closes and stops at the first record
// that is torn, unwritten, stale or out of order; see internal.h.
#include <cstring>

#include "platform/file.h"
#include "wal/internal.h"

using namespace walfmt;

int16_t wal_read_header(int fd, Header* h, int* slot) {
  unsigned char copy[2][kHeaderCopy];
  HeaderState state[2];
  Header got[2];
  for (int i = 0; i < 2; ++i) {
    std::memset(copy[i], 0, kHeaderCopy);
    const int32_t n = pf_read_at(fd, i * kHeaderCopy, copy[i], kHeaderCopy);
    if (n < 0) return WAL_E_IO;
    state[i] = header_decode(copy[i], n, &got[i]);
  }
  const bool v0 = state[0] == HeaderState::kValid, v1 = state[1] == HeaderState::kValid;
  if (v0 || v1) {
    // The copy of the higher generation; generations grow by one, so the
    // other valid copy is the one before.
    const int pick = v0 && v1 ? (got[1].generation - got[0].generation < 0x80000000u ? 1 : 0) : v0 ? 0 : 1;
    *h = got[pick];
    *slot = pick;
    return WAL_OK;
  }
  if (state[0] == HeaderState::kVersion || state[1] == HeaderState::kVersion) return WAL_E_VERSION;
  if (state[0] == HeaderState::kNoMagic && state[1] == HeaderState::kNoMagic) return WAL_E_NOT_LOG;
  return WAL_E_DAMAGED;
}

namespace {

// A window on the log's bytes, one block at a time.
struct BlockReader {
  int fd;
  int64_t size;
  int64_t block = -1;
  std::vector<unsigned char> bytes = std::vector<unsigned char>(kBlock);
  int32_t have = 0;
  // Makes the block holding pos current. Returns false when a read failed.
  bool load(int64_t pos) {
    const int64_t b = block_of(pos);
    if (b == block) return true;
    const int64_t at = kHeaderArea + b * kBlock;
    const int64_t want = std::min<int64_t>(kBlock, size - at);
    have = want > 0 ? pf_read_at(fd, static_cast<int32_t>(at), bytes.data(), static_cast<int32_t>(want)) : 0;
    if (have < 0 || (want > 0 && have != want)) return false;
    block = b;
    return true;
  }
  const unsigned char* at(int64_t pos) const { return bytes.data() + (pos - (kHeaderArea + block * kBlock)); }
  int64_t valid_until() const { return kHeaderArea + block * kBlock + have; }
};

bool all_zero(const unsigned char* p, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

int16_t wal_scan(int fd, int64_t size, const Header& h,
                 const std::function<void(const WalRecord&)>& on_record,
                 const std::function<void(const std::vector<WalRecord>&)>& on_commit, WalScanEnd* end) {
  BlockReader r{fd, size};
  WalScanEnd e;
  e.last_committed = h.base - 1;
  std::vector<WalRecord> txn;  // the open transaction's records, kept only for on_commit
  uint32_t txn_records = 0;    // how many it has
  uint32_t txn_number = 0;
  WalRecord rec;  // the logical record being joined
  std::string payload;
  bool joining = false;
  int64_t pos = kHeaderArea;
  auto stop = [&](const char* why, bool clean) {
    e.stop = pos;
    e.why = why;
    e.clean = clean;
  };
  for (;;) {
    if (block_end(pos) - pos < kRecordHeader) pos = block_end(pos);
    if (pos >= size) {
      stop("the end of the log", true);
      break;
    }
    if (!r.load(pos)) {
      stop("a read failed", false);
      *end = e;
      return WAL_E_IO;
    }
    if (r.valid_until() - pos < kRecordHeader) {
      stop(all_zero(r.at(pos), r.valid_until() - pos) ? "the end of the log" : "a record cut off by the end",
           all_zero(r.at(pos), r.valid_until() - pos));
      break;
    }
    const unsigned char* p = r.at(pos);
    const RecordHead head = record_head(p);
    if (head.crc == 0 && head.txn == 0 && head.length == 0 && head.type == 0) {
      stop("unwritten bytes", true);
      break;
    }
    if (head.type < kWhole || head.type > kLast || pos + kRecordHeader + head.length > block_end(pos)) {
      stop("a record header that does not hold", false);
      break;
    }
    if (pos + kRecordHeader + head.length > r.valid_until()) {
      stop("a record cut off by the end", false);
      break;
    }
    if (head.crc != record_crc(h.salt, p, head.length)) {
      stop("a record whose check fails (torn, or of an older generation)", false);
      break;
    }
    // Its transaction: the open one's number, or a new number above the last.
    const uint32_t expect = txn_records == 0 && !joining ? 0 : (joining ? rec.txn : txn_number);
    if (expect == 0 ? head.txn - e.last_committed - 1 >= 0x80000000u : head.txn != expect) {
      stop("a record of another transaction", false);
      break;
    }
    const bool starts = head.type == kWhole || head.type == kFirst;
    if (starts == joining) {
      stop("a fragment out of order", false);
      break;
    }
    if (starts) {
      rec = WalRecord{};
      rec.at = pos;
      rec.txn = head.txn;
      payload.clear();
      joining = true;
    }
    const auto from = static_cast<int32_t>(payload.size());
    payload.append(reinterpret_cast<const char*>(p + kRecordHeader), head.length);
    // The write bytes this fragment holds, as pieces of the log.
    const int64_t data_at = pos + kRecordHeader;
    pos += kRecordHeader + head.length;
    ++rec.fragments;
    if (!payload.empty() && static_cast<uint8_t>(payload[0]) == kWrite) {
      const int32_t a = std::max(from, kWriteHead), b = static_cast<int32_t>(payload.size());
      if (b > a)
        rec.pieces.push_back(WalPiece{static_cast<uint32_t>(a - kWriteHead), data_at + (a - from), b - a});
    }
    if (head.type == kFirst || head.type == kMiddle) continue;
    joining = false;
    rec.end = pos;
    // The logical record's payload.
    const auto* u = reinterpret_cast<const unsigned char*>(payload.data());
    const auto n = static_cast<int32_t>(payload.size());
    rec.kind = n > 0 ? u[0] : 0;
    bool sound = false;
    if (rec.kind == kWrite && n > kWriteHead) {
      rec.file = u[1];
      rec.value = get32(u + 2);
      rec.bytes = n - kWriteHead;
      sound = rec.file < h.files.size() && static_cast<int64_t>(rec.value) + rec.bytes <= PF_MAX_FILE;
      for (WalPiece& piece : rec.pieces) piece.file_offset += rec.value;
    } else if (rec.kind == kLength && n == kLengthPayload) {
      rec.file = u[1];
      rec.value = get32(u + 2);
      sound = rec.file < h.files.size() && static_cast<int64_t>(rec.value) <= PF_MAX_FILE;
    } else if (rec.kind == kCommit && n == kCommitPayload) {
      rec.value = get32(u + 1);
      sound = rec.value == txn_records;
    }
    if (!sound) {
      pos = rec.at;
      stop("a record whose payload does not hold", false);
      break;
    }
    if (on_record) on_record(rec);
    if (on_commit) txn.push_back(rec);
    txn_number = rec.txn;
    ++txn_records;
    if (rec.kind != kCommit) continue;
    if (on_commit) on_commit(txn);
    e.last_committed = rec.txn;
    ++e.transactions;
    txn.clear();
    txn_records = 0;
    pos = sector_up(pos);
    e.committed_end = pos;
  }
  *end = e;
  return WAL_OK;
}
