// SPDX-License-Identifier: MIT
// Files by handle: open, create, read, write, seek, truncate, sync, lock
// and close, in binary mode, through small integer handles.
//
// Names given here are DOS names or host paths, mapped as platform/names.h
// says. Every open, read, write, seek and sync passes through the fault
// seam (platform/seam.h), so that tests can make any of them fail, and
// reaches the in-memory back end instead of the disk while that is on
// (platform/memfs.h).
//
// Invariants:
//  1. Only regular files of at most PF_MAX_FILE bytes are ever open.
//  2. A file is unsynced from a write or truncation through any handle on
//     it until a pf_sync through any handle on it succeeds.
//  3. In read-only mode nothing is written, created, linked, renamed or
//     removed.
#pragma once

#include <cstddef>
#include <cstdint>

enum PfWhence { PF_SEEK_SET = 0, PF_SEEK_END = 2 };

// The largest file the layer opens (offsets are 32-bit signed).
constexpr int64_t PF_MAX_FILE = 2147483647;

// Opens an existing file for reading and writing; never creates one.
// Opens only regular files: a directory, a FIFO, a device or a symlink
// (never followed: the open is O_NOFOLLOW, with a DOS name's folders walked
// one at a time, none of them a symlink) is refused without waiting on it,
// and so is a file larger than PF_MAX_FILE; the kind is told by fstat of
// the open handle, so that no change of the name between a look and the
// open can make it open something else.
// Returns a handle (>= 0). On failure: -1 (errno EINVAL for a file that is
// not regular, EFBIG for one too large).
int pf_open(const char* name);
// As pf_open, for reading only (checkers and dumps). On failure: -1.
int pf_open_readonly(const char* name);
// Makes a new, empty file and opens it for reading and writing. Never
// opens or follows what is already there: an existing name, a symlink
// included, fails. Returns a handle. On failure: -1 (errno EEXIST when the
// name is taken).
int pf_create_new(const char* name);
// The size of an open file in bytes. On failure: -1.
int64_t pf_size(int fd);
// While on, every open is read-only, pf_lock takes no lock (the caller
// holds the table's lock on its own handle), and writes, truncations,
// creations, links, renames and removals fail: for checkers that read a
// table in place through the record manager without changing a byte of it.
// Reads in the mode come through a few 4 KB windows of the files (one
// system call for many reads in file order): the caller's lock keeps
// writers out while the mode lasts.
void pf_set_read_only(bool on);
// Whether read-only mode is on.
bool pf_read_only();
// Mapped reads (on unless DERADU_READS=pread is in the environment): a
// read of a real file that lies within the bytes known to be in it is
// copied from a read-only shared mapping of the file, without a system
// call; the fault seam sees it as any read. A file cut shorter by another
// process under the mapping makes such a read fail (-1, EIO), never
// crash. Off: every read is a pread.
void pf_set_mapped_reads(bool on);
bool pf_mapped_reads();
// Closes the handle. Returns 0. On failure: -1; the handle is gone anyway.
int pf_close(int fd);
// Moves to offset from the start or the end. Returns the new position.
// On failure: -1, the position as it was.
int32_t pf_seek(int fd, int32_t offset, int whence);
// Reads at the position and moves past what it read. Returns the number of
// bytes read (short only at the end of the file). On failure: -1.
int32_t pf_read(int fd, void* buffer, int32_t size);
// Writes at the position and moves past what it wrote. Returns the number
// of bytes written (short when the seam cuts it). On failure: -1.
int32_t pf_write(int fd, const void* buffer, int32_t size);
// Reads or writes at an offset in one call, as a seek to it followed by a
// read or write would, but leaving the position where it was. The fault
// seam sees a read or a write. Same results as pf_read and pf_write.
int32_t pf_read_at(int fd, int32_t offset, void* buffer, int32_t size);
int32_t pf_write_at(int fd, int32_t offset, const void* buffer, int32_t size);
// Cuts the file to size bytes (a write for the fault seam). Returns 0.
// On failure: -1.
int pf_truncate(int fd, int32_t size);
// Makes the file's data durable: bytes written to it (pf_write,
// pf_write_at, pf_truncate, through any handle, also one closed since)
// after its last successful sync reach the disk. A file with nothing
// written since is not synced again; the fault seam still sees the call.
// Returns 0. On failure: -1; the file then stays unsynced, and the next
// call tries again.
int pf_sync(int fd);
// Whether the handle's file had bytes written since its last successful
// sync; true for a handle that pf_open did not open (its writes are not
// seen), so that it is always synced.
bool pf_unsynced(int fd);
// Takes an advisory lock on the whole file without waiting: exclusive for
// one writer, shared for readers. Held until the handle is closed. Returns
// 0 (also on the in-memory back end and in read-only mode). On failure:
// -1, when another process holds a conflicting lock.
int pf_lock(int fd, bool exclusive);
