// SPDX-License-Identifier: MIT
// Names of files: DOS names and their mapping to host paths, the current
// drive and directory, changes of names in a directory (links, renames,
// removals, directory syncs), and the safe replacement of a file's bytes.
//
// A name that starts with a drive letter and a colon is a DOS name: drive
// C: is the only drive, its root is the process's working directory, and
// each component is matched case-insensitively (an exact match first). A
// DOS name never reaches outside the working directory. Any other name is
// a host path, used as it is. On the in-memory back end (platform/memfs.h)
// names are matched without regard to case, and a name change is durable
// at once.
//
// Every name change passes through the fault seam as a write, every
// directory sync as a sync (platform/seam.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Maps a name to the host path that pf_open uses. For a DOS name each
// existing component is found case-insensitively; a missing last component
// is kept as written; the result is a path from "." ("./QV_KJV.DB").
// On failure: false, when the name cannot be mapped (another drive, a
// component that climbs out, a component that is a symlink leading outside
// the working directory or nowhere, a result longer than size).
bool pf_map_name(const char* name, char* out, size_t size);
// As pf_map_name, with the DOS name's root at directory `dir` instead of
// the working directory: the result starts with dir and a slash.
// On failure: false, as pf_map_name, with dir in place of the working
// directory.
bool pf_map_name_in(const char* dir, const char* name, char* out, size_t size);

// What a name names, without following a symlink there.
enum PfKind { PF_KIND_NONE, PF_KIND_REGULAR, PF_KIND_OTHER };
// PF_KIND_NONE when nothing has the name (or it cannot be mapped),
// PF_KIND_REGULAR for a regular file, PF_KIND_OTHER for anything else (a
// directory, a symlink, dangling or not, a FIFO, a device). Every file of
// the in-memory back end is regular.
PfKind pf_kind(const char* name);

// What a file is, as fstat tells it of a descriptor.
struct PfFileInfo {
  uint64_t dev = 0, ino = 0;  // the file's identity
  uint32_t mode = 0;          // type and permission bits, as st_mode
  uint32_t uid = 0, gid = 0;  // owner and group
  uint32_t links = 0;         // names the file has (hard links)
  PfKind kind = PF_KIND_NONE;
};
// What `name` names, from a descriptor that is opened on it without
// following a symlink there and without opening it for reading or writing
// (so that neither a FIFO nor a device is touched). Returns 0.
// On failure: -1, errno ENOENT when nothing has the name. The in-memory
// back end reports a regular file of mode 0644, owned by this process.
int pf_name_info(const char* name, PfFileInfo* info);
// What the open handle's file is. Returns 0. On failure: -1.
int pf_fd_info(int fd, PfFileInfo* info);
// Gives the open file fd what a replacement of the file `like` keeps: its
// owner and group (both when this process runs as root; else the group
// when this user may give it, and when not, no group permission bits) and
// its permission bits less set-user-ID, set-group-ID, sticky and the
// world-write bit. Returns 0, or 1 when a world-write bit was dropped (so
// that the caller can warn). On failure: -1 (read-only mode, or the owner
// cannot be given); 0 on the in-memory back end.
int pf_take_over(int fd, const PfFileInfo& like);

// What keeps the file `name` (mapped as pf_map_name maps it, never
// followed) from being one of this program's files, for a message: "is
// missing", "is a symlink (never followed)", "is a FIFO", "is a
// directory", "is a device or socket", "is larger than any table can be",
// "is owned by another user (uid N) and cannot be opened (REASON)", or
// "cannot be opened (REASON)" when it cannot be opened for reading (and,
// with for_writing, writing). Empty when it is a regular file that can be.
// A look, not a call the seam counts; "" on the in-memory back end.
std::string pf_file_problem(const char* name, bool for_writing);

// The current drive, 0 for A (always 2, C:, unless a drive double is set).
int pf_current_drive();
// The current directory of drive (1 for A), without drive or leading
// backslash, empty for the root.
// On failure: false, for a drive that does not exist or a short buffer.
bool pf_current_dir(int drive, char* out, size_t size);

// Gives the file `from` the second name `to` (a hard link; on the
// in-memory back end a copy, durable at once).
// Requires: `to` names nothing. Returns 0; on failure -1, nothing changed.
int pf_link(const char* from, const char* to);
// Renames `from` to `to` in one step, replacing what `to` names (the name
// itself, never a file a symlink there leads to). Handles open on `from`
// follow the file. Returns 0; on failure -1, both names as they were.
int pf_rename(const char* from, const char* to);
// As pf_rename, for a file that replaces another: when `to` names a
// regular file, `from` is first given what pf_take_over keeps of it (owner,
// group, safe permission bits), and *world_write_dropped, when given, says
// whether a world-write bit was dropped. Returns 0; on failure -1, both
// names as they were (also when the owner cannot be given).
int pf_rename_keeping(const char* from, const char* to, bool* world_write_dropped = nullptr);
// Removes a name (never what a symlink leads to). Returns 0; on failure -1.
int pf_remove(const char* name);
// Removes the name `leaf` from the directory `dir`, a host path whose last
// component is opened without following a symlink, so that a directory
// swapped for a symlink never leads the removal elsewhere (never what a
// symlink named leaf leads to either). A write for the fault seam.
// Returns 0; on failure -1 (ELOOP or ENOTDIR when dir is a symlink).
int pf_remove_in(const char* dir, const char* leaf);
// Makes the directory holding `name` durable: created, renamed and removed
// names in it. Returns 0; on failure -1 (0 on the in-memory back end).
int pf_sync_dir(const char* name);
// Takes an exclusive lock on the directory `dir` (not a name in it) that
// lasts until pf_unlock_dir. Returns the lock's handle (>= 0); -1 when
// another process holds it; -2 when the directory cannot be opened (also
// on the in-memory back end, which one process owns).
int pf_lock_dir(const char* dir);
// Ends a lock of pf_lock_dir (a handle below 0: nothing).
void pf_unlock_dir(int lock);

// The working directory, changed through a handle so that the directory
// looked at is the one entered, even when its name is changed meanwhile.
// Opens the directory `path`. A host path is walked as pf_open_parent
// walks one, and a symlink as its last component is followed under the
// same rule: only one that this process's effective user or root owns.
// Returns a handle >= 0; on failure -1, errno set (EPERM for a symlink
// that another user owns).
int pf_open_dir(const char* path);
// Makes the handle's directory the working directory. Returns 0; on
// failure -1, errno set, the working directory as it was.
int pf_enter_dir(int dir);
// Closes a handle of pf_open_dir (below 0: nothing).
void pf_close_dir(int dir);
// Who holds a lock on the file `name` (mapped as pf_map_name maps it):
// "PROGRAM ARG (process PID)" from the system's lock table, for a message;
// empty when no holder can be told (none, another system, the in-memory
// back end).
std::string pf_lock_holder(const char* name);

// Directories, on the disk whichever back end is on (the in-memory one
// holds files only); each call is a write for the fault seam.
// Makes the directory `name` (0755 less the umask). Returns 0; on failure
// -1, also when the name is taken.
int pf_make_dir(const char* name);
// Makes a new directory, private to the user (0700), named by *path, whose
// last six characters "XXXXXX" it replaces so that the name is new; made
// at a handle on its folder, walked as resolve_at walks a name. Returns 0;
// on failure -1, *path as it was.
int pf_make_temp_dir(std::string* path);
// Removes an empty directory. Returns 0; on failure -1.
int pf_remove_dir(const char* name);
// Whether `name` is a directory (a symlink to one counts only when
// `follow`). A look, not a call the seam counts.
bool pf_is_dir(const char* name, bool follow);
// The names in the directory `dir` but "." and "..", in no set order, into
// *names. Returns 0; on failure -1 (the directory cannot be read).
int pf_list_dir(const char* dir, std::vector<std::string>* names);
// Removes the host directory `dir` and everything below it, never through
// a symlink: one in it is removed as a name, and `dir` itself must not be
// one. Each name removed is a write for the fault seam. Returns 0; on
// failure -1, what could not be removed left in place.
int pf_remove_tree(const char* dir);
// The directory for temporary files: $TMPDIR (else $TMP, $TEMP, $TEMPDIR)
// when set and not empty, else /tmp. On failure (that is not a
// directory): empty.
std::string pf_temp_dir();
// The working directory as an absolute host path. On failure: empty.
std::string pf_working_dir();
// Whether the host path names a file this process may run. A look.
bool pf_can_run(const char* path);

// Directories held by handle, so that a later change of a name on the way
// never moves the calls made at them into another directory.
//
// Opens the directory that holds `name`'s last component and gives that
// component in *leaf ("." when the name ends in a slash). A DOS name's
// folders are walked as pf_open walks them. A host path's folders are
// opened one at a time with O_NOFOLLOW, from "/" or the working directory;
// a symlink among them is followed only when this process's effective
// user or root owns it (its target walked the same way, at most 40 links),
// so that another user's symlink never leads the calls elsewhere.
// Returns a handle >= 0 (closed by pf_close_dir). On failure: -1, errno
// EPERM for a symlink that another user owns, ELOOP for too many links,
// ENOTSUP on the in-memory back end.
int pf_open_parent(const char* name, std::string* leaf);
// What leaf names in the directory handle dir, as pf_name_info tells it.
// Returns 0. On failure: -1, errno ENOENT when nothing has the name.
int pf_name_info_at(int dir, const char* leaf, PfFileInfo* info);
// Opens the input `name` for reading as a stream: a regular file, a FIFO,
// a pipe or a device, never a directory. "/dev/stdin", "/dev/fd/N" and
// "/proc/self/fd/N" give a new handle on descriptor 0 or N itself. Any
// other name is walked as pf_open_parent walks a host path, and a symlink
// as its last component is followed under the same rule. The open never
// waits for a FIFO's writer (one with none gives an end of input at once);
// the handle returned blocks. An open for the fault seam.
// Returns a handle >= 0, for read(2), closed by the caller with close(2).
// A FIFO named by a path (not one of the process's own descriptors) that
// another user owns is refused: its writer could keep the read waiting.
// On failure: -1, errno EISDIR for a directory, EPERM for a symlink that
// another user owns, ENXIO for another user's FIFO.
int pf_open_input(const char* name);

// Replaces the file `name` by one holding exactly `size` bytes of `bytes`:
// written to a new file beside it (name.new-XXXXXX, private while it is
// written), synced, then given the old file's owner, group and permission
// bits as pf_take_over gives them (a new file gets 0666 less the umask),
// renamed over name (the name itself, never what a symlink there leads
// to); then the directory is synced (a failure of that last sync is not
// reported: the new bytes are in place either way). *world_write_dropped,
// when given, says whether the old file's world-write bit was dropped.
// `like_new`, when given, is what a new file (nothing regular at name)
// takes in place of 0666 less the umask: that file's owner, group and
// mode, as pf_take_over gives them. The folders of name are walked once,
// as pf_open_parent walks them, and every step is made at that handle.
// Requires: name is not a directory. Returns 0.
// On failure: -1 with errno set; name is as it was and no new file is left.
int pf_replace_file(const char* name, const char* bytes, int64_t size, bool* world_write_dropped = nullptr,
                    const PfFileInfo* like_new = nullptr);
// As pf_replace_file, for leaf in the directory handle dir (from
// pf_open_parent): the new file is made, renamed and synced there.
int pf_replace_file_at(int dir, const char* leaf, const char* bytes, int64_t size,
                       bool* world_write_dropped = nullptr, const PfFileInfo* like_new = nullptr);
