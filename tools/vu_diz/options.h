// SPDX-License-Identifier: MIT
// vu_diz's command line: a subcommand's options as parse_command reads them
// from its usage line, the files named there and the warnings about input
// lines.
#pragma once

#include <ext/stdio_filebuf.h>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbfiles/schema.h"

// A subcommand's arguments, read by parse_command. Every option given is
// in flags under its name without the dashes ("" for one without a value);
// an option given twice keeps the last value, as every option does.
struct Options {
  std::vector<const TableDef*> tables;       // --table's, else those of --translation, else all four
  std::string translation;                   // KJV, NIV or empty
  std::vector<std::string> rest;             // the operands, in order
  std::map<std::string, std::string> flags;  // every option given, with its last value
  bool dry_run = false;
  std::string error;
};

// Reads the arguments of a subcommand by the options its usage line names
// (main's table; an option followed there by a word takes a value):
// --name value, --name=value, unambiguous abbreviations, options and
// operands in any order, "--" ending the options; -h or --help asks for
// help. Returns true with *o filled. Returns false with *status set when
// the subcommand is to end: after --help, its usage and help printed on
// standard output, kExitFine; on a bad argument, the usage refusal on
// standard error, kExitCannotRun.
bool parse_command(const std::string& command, const std::vector<std::string>& args, Options* o, int* status);
// Whether the option was given, and its last value (fallback when not given).
bool has_flag(const Options& o, const std::string& name);
std::string flag(const Options& o, const std::string& name, const std::string& fallback = "");

// Whether the database directory `dir` is refused: a symlink on its way
// (or dir itself) that another user owns, which is never followed (the
// platform layer walks DIR so). Then says so on standard error, naming
// dir, and returns true (the command ends with kExitCannotRun). Any other
// failure to open dir is left for the command to tell.
bool foreign_dir_refused(const std::string& command, const std::string& dir);

// The options a usage line names, each with whether it takes a value.
std::vector<std::pair<std::string, bool>> usage_options(const std::string& usage);

// The file --output names; empty (standard output) when not given or "-".
std::string output_file(const Options& o);

// A file read as text: standard input for "-", else the named file.
class InputFile {
 public:
  explicit InputFile(const std::string& name);
  bool ok() const { return in_ != nullptr; }
  std::istream& stream() { return *in_; }
  // The name for messages: "standard input", or the name with control
  // bytes shown as \xHH.
  const std::string& name() const { return shown_; }
  // Why the file cannot be read, when not ok().
  const std::string& why() const { return why_; }

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;  // owns the file's descriptor
  std::unique_ptr<std::istream> file_;
  std::istream* in_ = nullptr;
  std::string shown_;
  std::string why_;
};

// "vu_diz: FILE:LINE: message" on standard error, for a line of input;
// file is shown as given (InputFile::name), the message with its control
// bytes as \xHH.
void line_warning(const std::string& file, int line, const std::string& message);

// The tables of a translation, or all four when code is empty.
std::vector<const TableDef*> tables_of(const std::string& code);
