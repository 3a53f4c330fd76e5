// Files by handle, DOS-style names, and the fault-injection seam.
//
// The layers above see files as small integer handles opened for reading and
// writing in binary mode. A name that starts with a drive letter and a colon
// is a DOS name: drive C: is the only drive, its root is the process's
// working directory, and each component is matched case-insensitively (an
// exact match first). A DOS name never reaches outside the working
// directory. Any other name is a host path, used as it is.
//
// Every read, write, seek, sync and open passes through the fault seam, so
// that tests can make any of them fail. The seam costs one predictable branch
// when nothing is armed.
#pragma once

#include <cstddef>
#include <cstdint>

enum PfWhence { PF_SEEK_SET = 0, PF_SEEK_END = 2 };

// Opens an existing file for reading and writing; never creates one.
// Returns a handle (>= 0), or -1.
int pf_open(const char* name);
// Opens an existing file for reading only (checkers and dumps). -1 on failure.
int pf_open_readonly(const char* name);
// Opens only regular files: a directory, a FIFO or a device is refused
// without waiting on it, and so is a file larger than PF_MAX_FILE (offsets
// are 32-bit signed).
constexpr int64_t PF_MAX_FILE = 2147483647;
// Makes a new, empty file and opens it for reading and writing. Never opens
// or follows what is already there: an existing name, a symlink included,
// fails. Returns a handle, or -1.
int pf_create_new(const char* name);
// Gives the file `from` the second name `to`, which must not exist (a hard
// link; on the in-memory back end a copy). Returns 0, or -1.
int pf_link(const char* from, const char* to);
// Renames `from` to `to` in one step, replacing what `to` names (the name
// itself, never a file a symlink there leads to). Returns 0, or -1; not on
// the in-memory back end.
int pf_rename(const char* from, const char* to);
// Removes a name (never what a symlink leads to). Returns 0, or -1.
int pf_remove(const char* name);
// Makes the directory holding `name` durable: created, renamed and removed
// names in it. Returns 0, or -1.
int pf_sync_dir(const char* name);
// The size of an open file in bytes, or -1.
int64_t pf_size(int fd);
// Gives an open file the permission bits of the file `name` (so that a
// replacement keeps them). Returns 0, or -1; 0 on the in-memory back end.
int pf_mode_like(int fd, const char* name);
// While on, every open is read-only, pf_lock takes no lock (the caller
// holds the table's lock on its own handle), and writes,
// truncations, creations, links, renames and removals fail: for checkers
// that read a table in place through the record manager without changing
// a byte of it.
void pf_set_read_only(bool on);
bool pf_read_only();
// Returns 0, or -1.
int pf_close(int fd);
// Moves to offset from the start or the end. Returns the new position, or -1.
int32_t pf_seek(int fd, int32_t offset, int whence);
// Returns the number of bytes read (short at the end of the file), or -1.
int32_t pf_read(int fd, void* buffer, int32_t size);
// Returns the number of bytes written (short when the seam cuts it), or -1.
int32_t pf_write(int fd, const void* buffer, int32_t size);
// Reads or writes at an offset in one call, as a seek to it followed by a
// read or write would, but leaving the position where it was. The fault
// seam sees a read or a write. Same results as pf_read and pf_write.
int32_t pf_read_at(int fd, int32_t offset, void* buffer, int32_t size);
int32_t pf_write_at(int fd, int32_t offset, const void* buffer, int32_t size);
// Cuts the file to size bytes (a write for the fault seam). Returns 0, or -1.
int pf_truncate(int fd, int32_t size);
// Makes the file's data durable: bytes written to it (pf_write,
// pf_write_at, pf_truncate, through any handle, also one closed since)
// after its last successful sync reach the disk. A file with nothing
// written since is not synced again; the fault seam still sees the call.
// Returns 0, or -1 (the file then stays unsynced, and the next call tries
// again).
int pf_sync(int fd);
// Whether the handle's file had bytes written since its last successful
// sync; true for a handle that pf_open did not open (its writes are not
// seen), so that it is always synced.
bool pf_unsynced(int fd);
// pf_set_durable(false) makes pf_sync succeed without reaching the disk:
// only for benchmarks set against stores that run without syncing.
void pf_set_durable(bool on);
// Takes an advisory lock on the whole file without waiting: exclusive for
// one writer, shared for readers. Held until the handle is closed. Returns
// 0, or -1 when another process holds a conflicting lock.
int pf_lock(int fd, bool exclusive);

// Maps a name to the host path that pf_open uses. For a DOS name each
// existing component is found case-insensitively; a missing last component is
// kept as written. Returns false when the name cannot be mapped (another
// drive, a component that climbs out, a component that is a symlink leading
// outside the working directory or nowhere, a result longer than size).
bool pf_map_name(const char* name, char* out, size_t size);

// The current drive, 0 for A (always 2, C:, unless a test double is set).
int pf_current_drive();
// The current directory of drive (1 for A), without drive or leading
// backslash, empty for the root. Returns false for a drive that does not exist.
bool pf_current_dir(int drive, char* out, size_t size);
// Test double: pretend the current drive is `drive` (0 for A) whose current
// directory is `dir` (as pf_current_dir reports it). Only that drive exists.
void pf_set_drive_double(int drive, const char* dir);
void pf_clear_drive_double();

// Fault seam. An armed operation lets `skip` calls succeed, then fails the
// next `count` calls (count < 0: every call from then on).
enum PfOp { PF_OP_OPEN, PF_OP_READ, PF_OP_WRITE, PF_OP_SEEK, PF_OP_SYNC, PF_OP_COUNT };
void pf_fault_fail(PfOp op, int skip, int count);
// Cuts the write after `skip` further writes short: only `bytes` of it reach
// the file, and the call reports that short count.
void pf_fault_short_write(int skip, int32_t bytes);
void pf_fault_clear();
// Faults the seam has made happen (failed calls and cut writes) since the
// last pf_fault_clear.
int64_t pf_fault_fired();
// Calls seen of each operation since the last pf_stats_reset.
struct PfStats {
  int64_t calls[PF_OP_COUNT];
  int64_t syncs;  // pf_sync calls that had written bytes to make durable
};
const PfStats& pf_stats();
void pf_stats_reset();
