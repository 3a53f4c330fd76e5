// SPDX-License-Identifier: MIT
// The write-ahead log of a lock group: the files one program changes
// together (a translation's topic and verse tables; its practice cards and
// review log) are read and written through one log beside them, and a
// change of any of them reaches the files only as part of a commit.
//
// A caller opens the group (wal_open: the files are locked, a log left by a
// program that stopped is recovered), takes a handle for each file
// (wal_attach), reads and writes them by handle (wal_read, wal_write,
// wal_set_length, wal_length) and makes what it wrote durable, all files at
// once, with wal_commit: one record and one sync of the log. wal_abort
// drops what was written since the last commit. wal_checkpoint copies the
// committed changes into the files, syncs them and empties the log;
// wal_close does that too and removes the log, leaving the files exactly as
// a program without a log would have written them.
//
// Every file access goes through the platform layer (platform/file.h,
// platform/names.h), so that the fault seam and the in-memory back end
// reach the log. The format is in wal/format.h and docs/FORMAT.md.
//
// Invariants after every call:
//  1. A file's bytes as wal_read gives them are its bytes at the last
//     checkpoint with every committed change applied in order, then every
//     change of the open transaction.
//  2. Nothing is written to a group's files except by a checkpoint, and a
//     checkpoint writes only committed changes.
//  3. A commit that wal_commit reported is durable; a change no commit
//     closes is never seen after a reopen.
#pragma once

#include <cstdint>

enum WalStatus : int16_t {
  WAL_OK = 0,
  WAL_E_ARGS = -1,         // a null pointer, an offset or length out of range, a name the log cannot hold
  WAL_E_FILE = -2,         // a file of the group is missing or cannot be opened
  WAL_E_LOCKED = -3,       // another program holds a file of the group
  WAL_E_IO = -4,           // a read, write or sync of the log or a file failed
  WAL_E_NOT_LOG = -5,      // the log's name holds something that is no log of ours
  WAL_E_VERSION = -6,      // a log of a later version
  WAL_E_DAMAGED = -7,      // a log whose header cannot be read: nothing replayed, nothing changed
  WAL_E_FOREIGN = -8,      // a log made for other files (their names or their bytes differ)
  WAL_E_FULL = -9,         // the log reached its size limit: commit before writing more
  WAL_E_TXN_FAILED = -10,  // a write of the open transaction failed: wal_abort it
  WAL_E_FAILED = -11,  // the log failed earlier (a sync or a checkpoint): close it; the next open recovers
  WAL_E_NO_MEMORY = -12,
  WAL_E_BUSY = -13,  // a checkpoint asked for while a transaction is open
};

// A short English text for a status (never null).
const char* wal_status_text(int16_t status);

struct Wal;      // an open log and its group's files
struct WalFile;  // one file of an open group; owned by its Wal

constexpr int WAL_MAX_FILES = 6;     // files in one group
constexpr int WAL_MAX_NAME = 31;     // bytes of a file's base name in the file table
constexpr int32_t WAL_SECTOR = 512;  // transactions start on a sector of the log

struct WalConfig {
  // wal_wants_checkpoint says yes once the log holds this many bytes.
  int32_t checkpoint_bytes = 256 * 1024;
  // The log never grows past this: a write that would is refused (WAL_E_FULL).
  int32_t max_bytes = 8 * 1024 * 1024;
};

// What wal_open found and did.
struct WalOpenInfo {
  bool created = false;         // no log was there: a new one was made
  int32_t recovered = 0;        // committed transactions replayed into the files
  int64_t recovered_bytes = 0;  // bytes of writes they held
  int64_t dropped_bytes = 0;    // bytes of the log after its last commit, dropped
};

// Opens the group whose files are `files` (count of them, at most
// WAL_MAX_FILES, every one existing, in the log's directory) with the log
// `log_name`: opens and locks every file exclusively, makes the log when
// there is none (written whole under a new name, then renamed in place),
// else recovers it (replays every committed transaction onto the files,
// drops the rest) and checkpoints. `info` may be null.
// On failure: a status; *out null, nothing of the group open, and no byte of
// a file changed unless a recovery's checkpoint was cut short (the log still
// holds it, and the next open does it again).
int16_t wal_open(const WalConfig& config, const char* log_name, const char* const* files, int count,
                 Wal** out, WalOpenInfo* info = nullptr);
// Checkpoints (an open transaction is dropped first), closes every handle and
// removes the log. Frees the Wal whatever happens.
// On failure: a status; the log is left for the next open to recover.
int16_t wal_close(Wal* log);
// Closes every handle and frees the Wal without writing a byte: what a
// program that stops leaves behind. For tests, and after WAL_E_FAILED.
void wal_abandon(Wal* log);

// The handle of the group's file `name` (matched by its base name, letter
// case ignored), or of file number `index` in wal_open's list.
// On failure: null.
WalFile* wal_attach(Wal* log, const char* name);
WalFile* wal_attach_index(Wal* log, int index);

// Reads up to `size` bytes at `offset` as the file now stands (invariant 1);
// *got the bytes read, short only at the file's length.
int16_t wal_read(WalFile* file, int64_t offset, void* buffer, int32_t size, int32_t* got);
// Writes into the open transaction (one is begun when none is).
// On failure: WAL_E_FULL (nothing written, the transaction goes on),
// WAL_E_TXN_FAILED or WAL_E_IO (the transaction failed: abort it), WAL_E_FAILED.
int16_t wal_write(WalFile* file, int64_t offset, const void* bytes, int32_t size);
// Cuts or extends (with zeros) the file to `length` in the open transaction.
// On failure: as wal_write.
int16_t wal_set_length(WalFile* file, int64_t length);
// The file's length as wal_read sees it.
int64_t wal_length(const WalFile* file);

// Closes the open transaction with a commit record and syncs the log: the
// only sync a change costs. With no open transaction: WAL_OK, nothing written.
// On failure: WAL_E_TXN_FAILED (abort it); WAL_E_IO when the commit record
// could not be written (the transaction failed) or the sync failed (the log
// failed: the commit may or may not last, never in part).
int16_t wal_commit(Wal* log);
// Drops the open transaction: its writes are never read again. WAL_OK also
// when none is open. On failure: WAL_E_FAILED.
int16_t wal_abort(Wal* log);
// Whether a write of the open transaction failed (wal_commit would refuse
// it: abort it to go on).
bool wal_txn_failed(const Wal* log);
// Whether a transaction is open: something was written since the last
// commit or abort.
bool wal_txn_open(const Wal* log);
// Whether the log holds at least config.checkpoint_bytes.
bool wal_wants_checkpoint(const Wal* log);
// Copies the committed changes into the files, syncs them, starts a new
// generation of the log and empties it. On failure: WAL_E_BUSY (a
// transaction is open), WAL_E_IO (the log failed: the next open does it again).
int16_t wal_checkpoint(Wal* log);

// The log's group identity: a random number made with the log and kept for
// its life, for the caller to write into its files' own marks.
uint32_t wal_group_id(const Wal* log);
// Bytes in the log now (its header included).
int64_t wal_log_bytes(const Wal* log);

// The log's name for a group named after its table file `table_file`
// ("C:\DB\QV_KJV.DB" gives "C:\DB\QV_KJV.LOG"). On failure: false (no room).
bool wal_log_name(const char* table_file, char* out, int32_t size);
