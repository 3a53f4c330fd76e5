// SPDX-License-Identifier: MIT
// deradu [DIR]: the Quivelle Verse Editor, on the database in DIR (or
// where dbfiles/database_dir.h finds one); it needs a terminal that can move
// the cursor. `--help` and `--version` print and leave without starting
// the screen.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/escape.h"
#include "common/program_options.h"
#include "common/version.h"
#include "dbfiles/database_dir.h"
#include "dbfiles/schema.h"
#include "editor/editor.h"
#include "screen/backend.h"
#include "screen/screen.h"
#include "verse/schema.h"

namespace {

// The file names are macros joined to the neighbouring literals at compile time, so each VERSE_
// name must stay a string literal; a constant variable there would not compile.
const char kUsage[] =
    "Usage: deradu [--help | --version] [DIR]\n"
    "\n"
    "The Quivelle Verse Editor: topics and memory verses of the King James\n"
    "Version (KJV) and the New International Version (NIV), on the database in\n"
    "DIR (" VERSE_KJV_TOPICS ", " VERSE_KJV_VERSES ", " VERSE_NIV_TOPICS ", " VERSE_NIV_VERSES
    " and the practice tables, each a .db\n"
    "and an .idx file, made by `vu_diz create DIR` or `vu_diz sample DIR`).\n"
    "Without DIR: $DERADU_DIR when set; else the current directory when it holds\n"
    "a database; else $XDG_DATA_HOME/deradu (~/.local/share/deradu) when that\n"
    "holds one; else the current directory. It needs a terminal that can move\n"
    "the cursor (not TERM=dumb), of at least 80 x 24.\n"
    "\n"
    "Keys:\n"
    "  menu               1, 2       King James Version, New International Version\n"
    "  menu, grid         Esc        leave the editor\n"
    "  grid               arrows     move the highlight\n"
    "  grid               Enter      open the topic's verses\n"
    "  grid               Enter on \"< New Topic >\": add a topic\n"
    "  grid               Del        delete the topic and all its verses (asks Y/N)\n"
    "  grid, verse list   F1         help\n"
    "  verse list         Up, Down, Enter: choose a verse and open it;\n"
    "                                \"< Enter a NEW Verse >\" adds one\n"
    "  verse list         Del        delete the selected verse (asks Y/N)\n"
    "  verse list         Esc        back to the grid\n"
    "  verse form         Enter, Tab, Down: next line; Shift-Tab, Up: line before\n"
    "  verse form         Esc        leave without saving; Enter after the last\n"
    "                                line asks to accept\n"
    "\n"
    "Batch work (create, check, import, export, cards, ...) is done by vu_diz;\n"
    "see `vu_diz help`.\n";

// Follows a one-line error on stderr, so that the message is not lost above the long text, which
// goes to stdout for --help alone.
const char kUsageLine[] = "Usage: deradu [--help | --version] [DIR]\n";

const char kVersion[] = "deradu " DERADU_VERSION "\n";

void leave_on_signal(int status) {
  ve_quit_status(status);
}

}  // namespace

// Settles options, directory and terminal in that order, each failure ending the program with a
// plain message on stderr: status 2 for a wrong command line or directory, 1 for the terminal. The
// status of a normal run is what ve_run returns.
int main(int argc, char** argv) {
  std::string unknown;
  switch (read_program_options(argc, argv, false, &unknown)) {
    case ProgramOption::kUnknown:
      // An argument can hold any bytes, control bytes included, so the option is printed through
      // escape_bytes and not as typed.
      std::fprintf(stderr, "deradu: unknown option %s\n%s", escape_bytes(unknown).c_str(), kUsageLine);
      return 2;
    case ProgramOption::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case ProgramOption::kVersion:
      std::fputs(kVersion, stdout);
      return 0;
    case ProgramOption::kRun:
      break;
  }
  // optind is getopt's index of the first argument that is not an option. For "deradu a b" argc is
  // 3 and optind 1, so the difference 2 is refused; one directory gives 1 and none gives 0.
  if (argc - optind > 1) {
    std::fprintf(stderr, "deradu: one directory only\n%s", kUsageLine);
    return 2;
  }
  DatabaseDir dir;
  std::string error;
  // A null pointer stands for no DIR on the command line.
  if (!enter_database_dir(optind < argc ? argv[optind] : nullptr, &dir, &error)) {
    std::fprintf(stderr, "deradu: %s\n", error.c_str());
    return 2;
  }
  // Tested only after the options, so that --help and --version also work with their output sent
  // to a pipe or file.
  if (!scr_have_terminal()) {
    std::fputs(
        "deradu: the verse editor needs a terminal for its standard input and output.\n"
        "For batch work on the database use vu_diz (see `vu_diz help`).\n",
        stderr);
    return 1;
  }
  if (!scr_start_terminal(&error)) {
    std::fprintf(stderr, "deradu: %s\n", error.c_str());
    return 1;
  }
  ve_set_missing_help(database_missing_help("deradu", dir));
  use_table_groups();
  // Set before ve_run, so that a hang-up or end of input during the session leaves through the
  // editor's own exit routine instead of the screen layer's default.
  scr_on_terminate(leave_on_signal);
  return ve_run();
}
