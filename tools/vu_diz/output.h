// SPDX-License-Identifier: MIT
// Where vu_diz writes what it makes (export, cards): a named file or
// standard output. Every byte is written, flushed and, for a file, synced
// and closed before success is reported, so that a full disk is an error.
#pragma once

#include <string>

// Writes bytes to file, or to standard output when file is empty. A regular
// file is replaced whole: written beside it, synced, renamed over it.
// On failure: false with the reason in *error; an earlier file is left as it was.
bool write_output(const std::string& file, const std::string& bytes, std::string* error);
