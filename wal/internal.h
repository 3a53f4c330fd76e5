// SPDX-License-Identifier: MIT
// Private to the log: the open log's state, the overlay of the log's newest
// bytes over each file, and the reader's scan, shared by the writer,
// recovery, checkpoint, the checker and the dump.
//
// The overlay. Each file has two layers over its bytes on disk: `committed`
// (every commit since the last checkpoint) and `pending` (the open
// transaction). A layer maps a file range to where the log holds its newest
// bytes, and hides what lies under it from `zero_from` on (a cut length:
// bytes there read as zeros until written again). A read takes each byte from
// the pending layer, else the committed one, else the disk.
//
// Bound. A layer holds at most one extent a record fragment in the log, and
// the log never passes config.max_bytes; a commit merges the pending extents
// into the committed ones, where a range written again replaces the old
// extent, so the committed layer holds at most one extent a distinct range
// (a page written ten times is one entry). A checkpoint empties both.
//
// Invariants after every call (wal_check_state checks them):
//  1. A layer's extents do not overlap, are not empty, and end at or before
//     the file's length in that layer's view (committed_length for the
//     committed layer, length for the pending one).
//  2. Every extent's log range lies inside the log's records: committed
//     extents before committed_end, pending ones before write_pos.
//  3. committed_end and the start of the open transaction are multiples of
//     WAL_SECTOR; committed_end <= write_pos.
//  4. Nothing is pending when no transaction is open.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "wal/format.h"
#include "wal/wal.h"

struct WalExtent {
  uint32_t length;
  int64_t log_pos;  // where the log holds the range's first byte
};

struct WalLayer {
  std::map<uint32_t, WalExtent> extents;  // by file offset
  int64_t zero_from = INT64_MAX;          // bytes from here, not in an extent of this layer, read as zeros
  void clear() {
    extents.clear();
    zero_from = INT64_MAX;
  }
};

struct WalFile {
  Wal* log = nullptr;
  int index = 0;
  std::string path;  // as wal_open was given it
  std::string name;  // base name, as the file table holds it
  int fd = -1;
  int64_t disk_size = 0;  // the file's size at the last checkpoint (or recovery)
  int64_t committed_length = 0;
  int64_t length = 0;  // as wal_read sees it now
  WalLayer committed, pending;
};

struct Wal {
  WalConfig config;
  std::string name;
  int fd = -1;
  walfmt::Header header;
  int slot = 0;                                 // the header copy that is valid: generation % 2
  std::vector<WalFile> files;                   // never resized after wal_open: handles point into it
  int64_t committed_end = walfmt::kHeaderArea;  // where the next transaction begins
  int64_t write_pos = walfmt::kHeaderArea;      // where the next record goes
  int64_t log_size = walfmt::kHeaderArea;       // bytes the log file holds (as far as known)
  uint32_t last_committed = 0;                  // the last committed transaction's number
  uint32_t next_txn = 1;                        // the number of the next transaction begun
  bool open_txn = false;
  bool txn_failed = false;
  bool failed = false;
  uint32_t txn_records = 0;  // records of the open transaction so far
  int32_t commits = 0;       // committed transactions since the last checkpoint
};

// ---- Overlay (overlay.cpp)

// Puts [offset, offset + length) at log position pos over what the layer held.
void layer_put(WalLayer* layer, uint32_t offset, uint32_t length, int64_t pos);
// Cuts the layer at `length`: extents past it go, and bytes from there read as zeros.
void layer_cut(WalLayer* layer, int64_t length);
// Merges the open transaction's layer into the committed one.
void layer_merge(WalLayer* into, const WalLayer& from);
// Whether any extent of the layer meets [offset, offset + length).
bool layer_meets(const WalLayer& layer, int64_t offset, int64_t length);

// ---- Reader (reader.cpp)

struct WalPiece {  // bytes of a write as the log holds them
  uint32_t file_offset;
  int64_t log_pos;
  int32_t length;
};
struct WalRecord {  // one logical record, its fragments joined
  int64_t at = 0;   // its first fragment's position
  int64_t end = 0;  // after its last fragment
  uint32_t txn = 0;
  uint8_t kind = 0;
  uint8_t file = 0;
  uint32_t value = 0;  // write: offset; length: the new length; commit: the records before it
  int32_t bytes = 0;   // write: how many
  int fragments = 0;
  std::vector<WalPiece> pieces;
};
struct WalScanEnd {
  int64_t committed_end = walfmt::kHeaderArea;  // where a next transaction would begin
  uint32_t last_committed = 0;
  int32_t transactions = 0;
  int64_t stop = walfmt::kHeaderArea;  // where the scan stopped
  std::string why;                     // why it stopped there
  bool clean = true;                   // stopped at the file's end or unwritten bytes
};
// Reads the log `fd` of `size` bytes under header h from its first block:
// every logical record to on_record (may be null), every committed
// transaction's records, its commit last, to on_commit (may be null). Stops
// at the first record whose check, number, order or payload does not hold.
// Returns WAL_OK, or WAL_E_IO when a read failed (end then says where).
int16_t wal_scan(int fd, int64_t size, const walfmt::Header& h,
                 const std::function<void(const WalRecord&)>& on_record,
                 const std::function<void(const std::vector<WalRecord>&)>& on_commit, WalScanEnd* end);

// Reads both header copies of the log `fd`: the valid one of the higher
// generation into *h and its slot into *slot. Returns WAL_OK, WAL_E_IO,
// WAL_E_NOT_LOG (neither has the magic, or the file is shorter than a
// header), WAL_E_VERSION or WAL_E_DAMAGED.
int16_t wal_read_header(int fd, walfmt::Header* h, int* slot);

// ---- Shared steps (recover.cpp, checkpoint.cpp, writer.cpp)

// Applies a committed transaction's records to the files' committed layers.
void wal_apply_committed(Wal* log, const std::vector<WalRecord>& records);
// The file table entry of a file as it now stands on disk (its size and the
// CRCs of its first sectors). On failure: WAL_E_IO.
int16_t wal_file_entry(const WalFile& file, walfmt::FileEntry* out);
// Starts a new generation: the other header copy written with a new salt
// and the files' entries as they now stand, synced, and the log cut back to
// its header. Requires: the files hold every commit and are synced.
// On failure: WAL_E_IO, the log failed.
int16_t wal_new_generation(Wal* log);
// Steps 1 and 2 of a checkpoint: every committed change written into the
// files, and each file written synced. Requires: no open transaction.
// On failure: WAL_E_IO, the log failed.
int16_t wal_copy_out(Wal* log);
// Whether the file as found can be the one the file table entry names:
// every one of its first sectors that the generation's commits (in its
// committed layer) neither wrote nor cut holds the bytes it held when the
// generation began, and a file they did not change has the size it had.
// Returns WAL_OK, WAL_E_FOREIGN or WAL_E_IO.
int16_t wal_identity_holds(const WalFile& file, const walfmt::FileEntry& entry);
// Marks the log failed; returns status.
int16_t wal_fail(Wal* log, int16_t status);
// Random 32 bits, never 0.
uint32_t wal_random();
// The base name of a path (after its last slash or backslash).
std::string wal_base_name(const std::string& path);
// Base names compared with letter case ignored.
bool wal_same_name(const std::string& a, const std::string& b);
