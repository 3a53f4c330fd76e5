// Private to the screen layer: what the cell model asks of the terminal
// back end. Every call is a no-op while no terminal is active.
#pragma once

#include <string>

#include "editor/screen.h"

void backend_dirty(int row, int col, int rows, int cols);
void backend_flush();
Key backend_getkey();
bool backend_key_ready();
void backend_cursor(int row, int col);
void backend_console(const std::string& text);
void backend_restore();
void backend_beep();
bool backend_utf8();
[[noreturn]] void backend_exit(int status);
// The model's own reset, for the back end's start.
void model_reset();
// Called with the exit status when the terminal hangs up, the input ends or
// fails (status 1) or the program is told to end (status 0): the program's
// exit routine, which does not return. Without one the terminal is
// restored and the program exits with that status.
void scr_on_terminate(void (*handler)(int status));
