// SPDX-License-Identifier: MIT
// Where the verse database lives, for the editor and practice: the
// directory named on the command line, else $DERADU_DIR, else the working
// directory when it holds a database, else $XDG_DATA_HOME/deradu
// (~/.local/share/deradu) when that holds one, else the working directory.
// The directory chosen becomes the working directory, since the tables are
// found by DOS names relative to it. And a scoped change of the working
// directory, for work on the tables of another directory.
#pragma once

#include <string>
#include <vector>

// The working directory is `dir` while the object lives, then the one it
// was before. Both are held by handles of the platform layer, so that the
// directory entered is the one opened and the way back leads to the same
// directory even when its name changes meanwhile. When dir cannot be
// entered, ok() is false and the working directory is unchanged.
class ScopedDir {
 public:
  explicit ScopedDir(const std::string& dir);
  ~ScopedDir();
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;
  bool ok() const { return ok_; }

 private:
  int old_ = -1;  // a handle of the directory to go back to
  bool ok_ = false;
};

struct DatabaseDir {
  std::string shown;                // the directory chosen, absolute, escaped for messages
  std::vector<std::string> looked;  // every directory looked in, in order, absolute and escaped
  bool found = false;               // it holds a database
};

// Whether the working directory holds a database: the data file of one of
// the verse tables is there (in any letter case).
bool database_here();

// Chooses the directory as above (named: the operand when not null, else
// DERADU_DIR when set and not empty; a named directory is used whether or
// not it holds a database) and enters it. Each directory is opened once
// and entered through that handle, so that the one looked in is the one
// used. On failure (a named directory that cannot be entered): false,
// *error says why with the name escaped, the working directory unchanged.
bool enter_database_dir(const char* operand, DatabaseDir* out, std::string* error);

// What to tell a user who started where there is no database: where it
// looked and how to make one. Lines end with a newline.
std::string database_missing_help(const std::string& program, const DatabaseDir& dir);
