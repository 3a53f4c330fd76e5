// SPDX-License-Identifier: MIT
// Private to the screen layer: what the cell model asks of the terminal
// back end. Every call is a no-op while no terminal is active.
#pragma once

#include <string>

#include "screen/screen.h"

void backend_flush();
Key backend_getkey();
void backend_cursor(int row, int col);
void backend_console(const std::string& text);
void backend_restore();
void backend_beep();
bool backend_utf8();
[[noreturn]] void backend_exit(int status);
// The model's own reset, for the back end's start.
void model_reset();
// A paste read from the terminal, as a key; the model keeps only the
// paste being handled.
Key backend_paste_key(const std::string& text);
// Called with the exit status when the terminal hangs up, the input ends or
// fails (status 1) or the program is told to end (status 0): the program's
// exit routine, which does not return. Without one the terminal is
// restored and the program exits with that status.
void scr_on_terminate(void (*handler)(int status));
