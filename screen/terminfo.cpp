// SPDX-License-Identifier: MIT
// What the terminal can do, from its terminfo description; kept apart from
// screen.cpp because <term.h> defines a macro for every capability name.
#include <curses.h>
#include <term.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/escape.h"
#undef lines  // a capability of <term.h>, a parameter name in screen.h
#include "screen/screen.h"

bool scr_can_draw(int fd, std::string* why) {
  auto no = [&](const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
  };
  if (isatty(fd) != 1) return no("not a terminal");
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') return no("TERM is not set");
  // The terminal's description, read and let go again: initscr reads its
  // own, and an unknown TERM would make it end the program.
  int result = 0;
  if (setupterm(term, fd, &result) != OK)
    return no("the terminal TERM=" + escape_bytes(term) + " is not known to terminfo");
  const char* cup = tigetstr("cup");
  const bool moves = cup != nullptr && cup != reinterpret_cast<char*>(-1) && tigetflag("hc") <= 0;
  del_curterm(cur_term);
  if (!moves) return no("the terminal TERM=" + escape_bytes(term) + " cannot move the cursor");
  return true;
}
