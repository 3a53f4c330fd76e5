// SPDX-License-Identifier: MIT
// vu_diz: the companion program of the verse editor. One subcommand per
// task (commands.cpp lists them); `vu_diz help SUBCOMMAND` or `vu_diz
// SUBCOMMAND --help` tells more. Every subcommand ends with an ExitStatus,
// and standard output is flushed and checked before the status is given.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "common/escape.h"
#include "common/program_options.h"
#include "common/version.h"
#include "dbfiles/progress.h"
#include "dbfiles/schema.h"
#include "screen/screen.h"
#include "tools/vu_diz/vu_diz.h"

namespace {

// vu_diz [--help | --version] SUBCOMMAND [ARGS]: the options before the
// subcommand are vu_diz's own; the rest are the subcommand's.
int run(int argc, char** argv) {
  std::string unknown;
  switch (read_program_options(argc, argv, true, &unknown)) {
    case ProgramOption::kUnknown:
      std::fprintf(stderr, "vu_diz: unknown option %s\n", escape_bytes(unknown).c_str());
      list_commands(stderr);
      return kExitCannotRun;
    case ProgramOption::kHelp:
      list_commands(stdout);
      return kExitFine;
    case ProgramOption::kVersion:
      std::printf("vu_diz %s\n", DERADU_VERSION);
      return kExitFine;
    case ProgramOption::kRun:
      break;
  }
  if (optind >= argc) {
    list_commands(stderr);
    return kExitCannotRun;
  }
  const Command* c = find_command(argv[optind]);
  if (c == nullptr) {
    std::fprintf(stderr, "vu_diz: unknown subcommand %s\n", escape_bytes(argv[optind]).c_str());
    list_commands(stderr);
    return kExitCannotRun;
  }
  // The one catch of every subcommand: what the library threw (memory,
  // the file system's own errors) is said, and the run could not be done.
  try {
    return c->run(std::vector<std::string>(argv + optind + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vu_diz %s: %s\n", c->name, escape_bytes(e.what()).c_str());
    return kExitCannotRun;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Progress lines are drawn only where the terminal can redraw a line.
  progress_allowed(scr_can_draw(2, nullptr));
  use_table_groups();
  int status = run(argc, argv);
  // What was printed counts only once it is out: a full disk or a closed
  // pipe under standard output is an error, not a success.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || std::fclose(stdout) != 0) {
    if (status != kExitCannotRun)  // else the subcommand has said so already
      std::fprintf(stderr, "vu_diz: standard output cannot be written: %s\n",
                   std::strerror(errno != 0 ? errno : EIO));
    status = kExitCannotRun;
  }
  return status;
}
