// SPDX-License-Identifier: MIT
// The platform layer's private header: the fault seam's fast path, the
// layer-wide modes, and the hooks by which the file calls reach the
// in-memory back end. Only platform/ includes it.
//
// Invariants:
//  1. seam_armed is true exactly when some operation or a short write is
//     armed, so that an unarmed call costs one predictable branch.
//  2. Every call that the seam counts is counted once, through seam_hit.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/seam.h"

// Set by the seam's arming calls; see invariant 1.
extern bool seam_armed;
extern PfStats seam_stats;

// The armed path of seam_hit: whether this call of op fails.
bool seam_hit_armed(PfOp op);
// Counts the call and answers whether the seam makes it fail.
inline bool seam_hit(PfOp op) {
  ++seam_stats.calls[op];
  if (__builtin_expect(!seam_armed, 1)) return false;
  return seam_hit_armed(op);
}
// How many of size bytes a write may really put, given an armed short write.
int32_t seam_short_write_limit(int32_t size);
// The drive double, when one is set: its drive (0 for A) and directory.
bool seam_drive_double(int* drive, const char** dir);

// The test pause of an open or creation by name (pf_set_open_pause), if set.
void seam_open_pause(const char* name);

// A name resolved for the *at calls: the directory handle that holds it
// (AT_FDCWD for a host path and for a DOS name in the root) and the last
// component there (for a host path, the whole path). A DOS name's folders
// are walked one openat at a time, each found ignoring case and opened
// with O_NOFOLLOW, so that no symlink is followed and no later change of a
// name moves the call elsewhere; its last component is found ignoring case
// (an exact match first) or kept as written.
struct AtName {
  int dir = AT_FDCWD;
  std::string leaf;
  AtName() = default;
  AtName(const AtName&) = delete;
  AtName& operator=(const AtName&) = delete;
  ~AtName() {
    if (dir >= 0) ::close(dir);
  }
};
// On failure: false with errno set (another drive, "..", a folder missing
// or not a directory, a symlink among the folders: ELOOP or ENOTDIR).
bool resolve_at(const char* name, AtName* out);
// As pf_create_new, for the name leaf in the directory handle dir (a
// creation for the fault seam). On failure: -1.
int create_new_at(int dir, const char* leaf);

// Whether the layer is in read-only mode (pf_set_read_only), and whether
// syncs reach the disk (pf_set_durable).
bool platform_read_only();
bool platform_durable();

// The file layer's hooks into the in-memory back end (platform/memfs.cpp).
bool memfs_active();
bool memfs_owns(int fd);
bool memfs_exists(const char* name);
int memfs_open(const char* name);
int memfs_close(int fd);
int32_t memfs_seek(int fd, int32_t offset, bool from_end);
int32_t memfs_read(int fd, void* buffer, int32_t size);
int32_t memfs_write(int fd, const void* buffer, int32_t size);
int memfs_truncate(int fd, int32_t size);
int memfs_sync(int fd);
// The name changes, each durable at once and followed by the write hook.
// A new, empty file, opened. On failure: -1, when the name is taken.
int memfs_create(const char* name);
// A copy of from under the name to. Returns 0; on failure -1, when from is
// missing or to is taken.
int memfs_link(const char* from, const char* to);
// Gives `to` the file of `from` (its handles follow) and drops `from`,
// replacing what `to` held. Returns 0; on failure -1, when from is missing.
int memfs_rename(const char* from, const char* to);
// Drops a file; its handles then see an empty file. Returns 0; on failure
// -1, when it is missing.
int memfs_remove(const char* name);
