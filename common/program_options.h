// SPDX-License-Identifier: MIT
// The options every program takes before its operands: --help (or -h) and
// --version. Read with getopt_long, so that optind is left at the first
// operand.
#pragma once

#include <getopt.h>

#include <string>

enum class ProgramOption {
  kRun,      // neither asked for: go on with the operands from optind
  kHelp,     // --help or -h (also when --version is given too)
  kVersion,  // --version
  kUnknown,  // an option the program does not take
};

// Reads the options of argv. `in_order`: the options end at the first
// operand (the rest are a subcommand's); else they may stand anywhere.
// For kUnknown, *unknown is the argument that held it, as given.
inline ProgramOption read_program_options(int argc, char** argv, bool in_order, std::string* unknown) {
  const option table[] = {
      {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
  opterr = 0;
  bool help = false, version = false;
  for (int k; (k = getopt_long(argc, argv, in_order ? "+:h" : ":h", table, nullptr)) != -1;) {
    if (k == 'h') {
      help = true;
    } else if (k == 'V') {
      version = true;
    } else {
      *unknown = argv[optind - 1];
      return ProgramOption::kUnknown;
    }
  }
  return help ? ProgramOption::kHelp : version ? ProgramOption::kVersion : ProgramOption::kRun;
}
