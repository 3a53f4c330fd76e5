// SPDX-License-Identifier: MIT
// Where vu_diz writes what it makes (export, cards): a named file or
// standard output. Every byte is written, flushed and, for a file, synced
// and closed before success is reported, so that a full disk is an error.
//
// A named output is only ever a regular file, replaced whole, or standard
// output itself: what the name names is told from a descriptor opened on
// it without following a symlink, so that no swap of the name between a
// look and the write leads the bytes elsewhere; a FIFO, a device, a
// directory or a symlink is refused at once, never waited on. The output's
// folder is opened once (pf_open_parent: no symlink another user owns is
// followed) and every step is made at that handle, so that no folder
// swapped meanwhile leads the bytes elsewhere. An output never names a
// file of the database it is made from, nor a file with a second name.
#pragma once

#include <string>

// Writes bytes to file, or to standard output when file is empty or names
// standard output (/dev/stdout, /dev/fd/1, or the very file that standard
// output is). A regular file is replaced whole: written beside it, synced,
// given the old file's owner, group and mode less set-ID, sticky and
// world-write bits (warned on standard error), renamed over it. With
// db_dir, a file of that database directory (any name its tables' files
// have there, in any letter case, or the same file by another name) is
// refused; so is a file with more than one name.
// On failure: false with the reason in *error (names escaped); an earlier
// file is left as it was.
bool write_output(const std::string& file, const std::string& bytes, std::string* error,
                  const std::string& db_dir = "");
