// deradu: the Quivelle Verse Editor. Run it from the directory that holds
// the database; it needs a terminal. `--help` and `--version` print and
// leave without starting the screen.
#include <cstdio>
#include <cstring>
#include <string>

#include "editor/editor.h"
#include "editor/screen.h"
#include "editor/screen_backend.h"
#include "verse/schema.h"

namespace {

// Settles the command line and the terminal before any database work, then hands control to
// ve_run. Arguments come first, so help and version text can go to a pipe or a file. Exit status
// is 2 for a wrong argument and 1 when there is no terminal or it cannot be started; after that
// ve_run, or the exit routine called during it, decides the status.
const char kUsage[] =
    "Usage: deradu [--help | --version]\n"
    "\n"
    "The Quivelle Verse Editor: topics and memory verses of the King James\n"
    "Version (KJV) and the New International Version (NIV). It works on the\n"
    "database in the current directory (" VERSE_KJV_TOPICS ", " VERSE_KJV_VERSES ", " VERSE_NIV_TOPICS
    ", " VERSE_NIV_VERSES
    ",\n"
    "each a .db and an .idx file, made by `vu_diz create` or `vu_diz sample`)\n"
    "and needs a terminal of at least 80 x 24.\n"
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

const char kVersion[] = "deradu: Quivelle Verse Editor   vsn 1.00\n";

// Runs from backend_getkey, not inside the signal handler, which only stores a number; closing the
// tables here is therefore ordinary code. SIGTERM and SIGINT arrive as status 0, SIGHUP and five
// failed key reads in a row as 1.
void leave_on_signal(int status) {
  ve_quit_status(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    // Options count only when alone: `deradu --help x` has argc 3, so it ends in the unknown
    // argument message with status 2.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::fputs(kVersion, stdout);
      return 0;
    }
    std::fprintf(stderr, "deradu: unknown argument \"%s\"\nUsage: deradu [--help | --version]\n", argv[1]);
    return 2;
  }
  if (!scr_have_terminal()) {
    std::fputs(
        "deradu: the verse editor needs a terminal for its standard input and output.\n"
        "For batch work on the database use vu_diz (see `vu_diz help`).\n",
        stderr);
    return 1;
  }
  std::string error;
  if (!scr_start_terminal(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Must precede ve_run: without a handler, a signal would restore the terminal and exit without
  // going through ve_quit_status, which flushes the tables.
  scr_on_terminate(leave_on_signal);
  return ve_run();
}
