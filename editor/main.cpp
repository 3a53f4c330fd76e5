// deradu: the Quivelle Verse Editor. Takes no arguments; run it from the
// directory that holds the database.
#include <cstdio>
#include <string>

#include "editor/editor.h"
#include "editor/screen.h"
#include "editor/screen_backend.h"

int main() {
  std::string error;
  if (!scr_start_terminal(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  scr_on_terminate(ve_quit);
  return ve_run();
}
