// SPDX-License-Identifier: MIT
#include "dbfiles/database_dir.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/escape.h"
#include "platform/names.h"
#include "recmgr/filename.h"
#include "verse/schema.h"

namespace {

// The working directory, escaped, or "." when it cannot be named.
std::string shown_here() {
  // The name is taken from the working directory itself, so callers ask for it after entering a
  // directory and get that directory's own path, whatever form the operand had.
  const std::string here = pf_working_dir();
  return here.empty() ? "." : escape_bytes(here);
}

// Opens path and enters it. On failure: false, errno kept.
bool enter(const std::string& path) {
  int dir = pf_open_dir(path.c_str());
  if (dir < 0) return false;
  bool ok = pf_enter_dir(dir) == 0;
  // Closing the handle may change errno, and callers build their message from the value that the
  // failed enter left.
  int saved = errno;
  pf_close_dir(dir);
  errno = saved;
  return ok;
}

// $XDG_DATA_HOME/deradu, or $HOME/.local/share/deradu; empty when neither
// names an absolute directory (a relative XDG_DATA_HOME is ignored).
std::string data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/deradu";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/deradu";
  return "";
}

}  // namespace

ScopedDir::ScopedDir(const std::string& dir) : old_(pf_open_dir(".")) {
  // Without a handle to go back to, dir is not entered at all: ok_ stays false and the working
  // directory is untouched.
  if (old_ < 0) return;
  ok_ = enter(dir);
}

ScopedDir::~ScopedDir() {
  if (ok_) pf_enter_dir(old_);
  pf_close_dir(old_);
}

bool database_here() {
  for (const TableDef& t : verse_tables()) {
    std::string dos = table_dos_name(t.name, TableFile::kData);
    // toupper is defined only for unsigned char values and EOF, so a plain char, which may be
    // negative, is cast first.
    for (char& c : dos) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // One data file is enough: an incomplete set of tables still counts as a database here.
    if (pf_kind(dos.c_str()) != PF_KIND_NONE) return true;
  }
  return false;
}

bool enter_database_dir(const char* operand, DatabaseDir* out, std::string* error) {
  *out = DatabaseDir{};
  const char* env = std::getenv("DERADU_DIR");
  // An operand that is not null wins over DERADU_DIR, even an empty one; an empty DERADU_DIR
  // counts as not set.
  const char* named = operand != nullptr ? operand : (env != nullptr && *env != '\0' ? env : nullptr);
  if (named != nullptr) {
    if (!enter(named)) {
      *error = std::string(operand != nullptr ? "" : "DERADU_DIR=") + escape_bytes(named) + ": " +
               std::strerror(errno);
      return false;
    }
    out->shown = shown_here();
    out->looked.push_back(out->shown);
    // A named directory without a database is still a success: found stays false, and the caller
    // decides what to do about it.
    out->found = database_here();
    return true;
  }
  out->shown = shown_here();
  out->looked.push_back(out->shown);
  out->found = database_here();
  if (out->found) return true;
  const std::string home = data_home();
  if (home.empty()) return true;
  out->looked.push_back(escape_bytes(home));
  // This handle is the way back, opened before the data directory is entered, since that one has
  // to be entered before database_here can look in it.
  int here = pf_open_dir(".");
  if (here < 0 || !enter(home)) {
    pf_close_dir(here);
    return true;  // no such directory: the working directory it is
  }
  if (database_here()) {
    out->shown = shown_here();
    out->found = true;
  } else if (pf_enter_dir(here) != 0) {
    *error = "cannot go back to " + out->looked[0] + ": " + std::strerror(errno);
    pf_close_dir(here);
    return false;
  }
  pf_close_dir(here);
  return true;
}

std::string database_missing_help(const std::string& program, const DatabaseDir& dir) {
  std::string looked;
  // The last name is joined by "and", those between by commas: A and B for two, where i = 1 makes
  // i + 1 equal the size, and "A, B and C" for three.
  for (size_t i = 0; i < dir.looked.size(); ++i)
    looked += (i == 0 ? "" : i + 1 == dir.looked.size() ? " and " : ", ") + dir.looked[i];
  std::string home = data_home();
  std::string out = program + ": looked for the database in " + looked + ".\n" + program +
                    ": make one with `vu_diz create DIR` (empty) or `vu_diz sample DIR` (sample verses),\n" +
                    program + ": then name DIR: `" + program + " DIR`, or DERADU_DIR=DIR in the environment";
  // The data directory is suggested only when the environment names one; the closing full stop and
  // newline are added below in both cases.
  if (!home.empty())
    out += ";\n" + program + ": a database in " + escape_bytes(home) + " is found from any directory";
  return out + ".\n";
}
