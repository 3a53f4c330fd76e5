// SPDX-License-Identifier: MIT
// Where the verse database lives, for the editor and practice: the
// directory named on the command line, else $DERADU_DIR, else the working
// directory when it holds a database, else $XDG_DATA_HOME/deradu
// (~/.local/share/deradu) when that holds one, else the working directory.
// The directory chosen becomes the working directory, since the tables are
// found by DOS names relative to it.
#pragma once

#include <string>
#include <vector>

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
