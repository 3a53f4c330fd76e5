// SPDX-License-Identifier: MIT
// Whole files through the platform layer: read, copied, and replaced the
// one way files are replaced here, by a complete, synced new file beside
// the old one renamed over it, the old contents kept under a name no file
// has.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The whole of a regular file of at most `limit` bytes, read through the
// platform layer (a FIFO or device is refused without waiting on it).
// On failure: false, with `error` saying why.
bool read_whole_file(const std::string& path, std::string* bytes, std::string* error,
                     int64_t limit = 2147483647);
// The whole of a file, or empty when it cannot be read.
std::string read_file_text(const std::string& path);

// Copies the regular file from (at most PF_MAX_FILE bytes) to the new file
// to, through the file layer. Requires: to names nothing.
// On failure: false; a FIFO, device or oversized file is refused.
bool copy_whole_file(const std::string& from, const std::string& to);

// Replacing files. A file is replaced only by a complete, synced new file
// renamed over it, and its old contents are kept under a name no file has.
//
// The first of path.bak, path.bak.1, path.bak.2, ... that names nothing
// (not even a dangling symlink).
std::string backup_name(const std::string& path);
// Writes bytes to a new file beside path (path.new, else path.new.1, ...;
// a regular file left there by a program killed midway is removed first)
// and syncs it. Returns its name. On failure: empty, with `error` set, and
// nothing left behind.
std::string write_beside(const std::string& path, const std::string& bytes, std::string* error);
// Keeps the file at path under backup_name(path) (a second name for the
// same file, or a synced copy where links are not possible), without
// touching path. Returns the backup's name. On failure: empty, `error` set.
std::string keep_backup(const std::string& path, std::string* error);
// Keeps a synced copy of the file at path under backup_name(path): unlike
// keep_backup, it stays as it is while path is changed in place. Returns
// the copy's name. On failure: empty, `error` set, no copy left.
std::string keep_copy(const std::string& path, std::string* error);
// Renames fresh over path and syncs the directory; a warning that the old
// file's world-write bit was dropped goes to `warnings`. On failure: false,
// with `error` set; path is as it was.
bool put_in_place(const std::string& fresh, const std::string& path, std::string* error,
                  FILE* warnings = stderr);
// Moves path aside to backup_name(path), which it returns; the directory is
// synced. On failure: empty, `error` set, path as it was.
std::string move_aside(const std::string& path, std::string* error);
