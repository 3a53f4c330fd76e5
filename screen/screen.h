// SPDX-License-Identifier: MIT
// The screen and window services of the editor: a text screen of 80 x 25
// cells (character and attribute, attribute = background x 16 +
// foreground in the 16 PC colours), a window kit with bordered, shadowed
// windows that restore what they covered, and forms with one-line,
// multi-line and yes/no fields.
//
// Two back ends share everything here: the terminal (ncurses, in
// screen.cpp and terminfo.cpp, the only files that talk to it) mirrors the cell model to the
// terminal and reads the keyboard; the virtual back end keeps only the model
// and takes its keys from a script, so tests can read every cell. The model
// is screen/model.cpp, the window kit screen/window.cpp, the fields and
// forms screen/field.cpp; screen/internal.h is what they share.
//
// Coordinates: the text-screen calls (ts_*) count rows 1-25 and columns
// 1-80; the window kit (wn_*) counts rows 0-24 and columns 0-79.
// Text is UTF-8 and reaches the cells only as printable characters: a
// control character or an invalid byte is shown as '?', a wide character
// takes two cells. A terminal that does not show UTF-8 gets '?' for every
// character beyond ASCII.
//
// Bracketed paste: a paste arrives as one key (KEY_CODE_PASTE) with its
// text. Text fields insert it; ts_getkey never returns it, but shows that
// pasted text is ignored there, so that a paste never runs as keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int kScreenRows = 25;
constexpr int kScreenCols = 80;

// A key as the editor knows it: a plain character (its Unicode code point),
// or an extended key (first code 0) with its second code. A paste is the
// extended key KEY_CODE_PASTE; `paste` indexes its text (scr_paste_text).
struct Key {
  int code;
  bool extended;
  int paste = -1;
};
enum KeyCode : int {
  KEY_CODE_BACKSPACE = 8,
  KEY_CODE_TAB = 9,
  KEY_CODE_ENTER = 13,
  KEY_CODE_CTRL_R = 18,
  KEY_CODE_CTRL_Z = 26,
  KEY_CODE_ESC = 27,
  KEY_CODE_SHIFT_TAB = 15,
  KEY_CODE_F1 = 59,
  KEY_CODE_F2 = 60,  // practice: a verse's history
  KEY_CODE_HOME = 71,
  KEY_CODE_UP = 72,
  KEY_CODE_LEFT = 75,
  KEY_CODE_RIGHT = 77,
  KEY_CODE_END = 79,
  KEY_CODE_DOWN = 80,
  KEY_CODE_INS = 82,
  KEY_CODE_DEL = 83,
  KEY_CODE_PASTE = 200,
};
inline Key plain_key(int c) {
  return Key{c, false};
}
// In a virtual script: not a key, but "keep a copy of the screen now".
constexpr Key kSnapshotKey{-1, true};
inline Key ext_key(int c) {
  return Key{c, true};
}
// A paste of `text` (valid for the run of the program or of the test).
Key paste_key(const std::string& text);
const std::string& scr_paste_text(const Key& k);

// One cell of the model. Box-drawing characters of the double-line border
// are kept as their code page 437 codes (201, 205, 187, 186, 200, 188). A
// character beyond ASCII is kept as '?' in `ch` with its code point in
// `wide`; the right half of a wide character is a blank with `right` set.
struct Cell {
  unsigned char ch;
  unsigned char attr;
  char32_t wide = 0;
  bool right = false;
};

// --- Back ends -------------------------------------------------------------

// Whether standard input and standard output are both a terminal.
bool scr_have_terminal();
// Whether fd is a terminal that terminfo describes as able to move the
// cursor (TERM set and known, not dumb or hard-copy). When not, and why is
// not null, *why says why (TERM shown escaped).
bool scr_can_draw(int fd, std::string* why);
// Starts the terminal back end. Returns false, with a message in `error`,
// when standard input or output is not a terminal, the terminal cannot
// move the cursor (scr_can_draw) or cannot hold 80 x 24.
bool scr_start_terminal(std::string* error);
// Starts the virtual back end with a script of keys. When the script runs
// out, the next key read ends the run as if the program exited with -1.
void scr_start_virtual(const std::vector<Key>& script);
// Ends the back end and restores the terminal. Safe to call twice.
void scr_stop();
// Leaves the program with the status: the terminal back end restores the
// terminal and exits; the virtual one calls the program's way out of its
// run (scr_on_exit), and aborts when there is none or it returns.
[[noreturn]] void scr_exit(int status);
// The program's way out of a run on the virtual back end, which must not
// return to its caller (a program ends its run by its own means there,
// since the process goes on); null for none.
void scr_on_exit(void (*leave)(int status));
// The model, for tests.
const Cell& scr_cell(int row0, int col0);
std::string scr_row_utf8(int row0);  // the row's characters as UTF-8, a wide one once
// Row r of a snapshot, as scr_row_utf8 gives it.
std::string scr_snapshot_utf8(size_t snapshot, int row0);
// The copies kept at each kSnapshotKey of the script, row by row.
using Snapshot = std::vector<Cell>;
const std::vector<Snapshot>& scr_snapshots();
// Keys left unread in the virtual script.
size_t scr_script_left();
// Text that went to "standard output" after the screen was given up (the
// messages of the exit path), for tests of the virtual back end.
const std::string& scr_console();
// Text printed on standard error once the terminal is restored at exit, so
// that a leaving message stays in the shell (kept for tests by the virtual
// back end, read with scr_exit_messages).
void scr_message_at_exit(const std::string& text);
const std::string& scr_exit_messages();
// Whether the terminal shows UTF-8 (the virtual back end says yes).
bool scr_utf8();
// Shows a short message of the screen layer (a refused key, an ignored
// paste) through the program's status line; without a handler, nothing.
void scr_on_message(void (*show)(const std::string& text));
void scr_message(const std::string& text);
// Rings the terminal's bell (counted by the virtual back end).
void scr_beep();
int scr_beeps();
// Writes text to standard output (the terminal back end) or to the console
// record (virtual).
void scr_console_write(const std::string& text);

// --- Text-screen library (rows 1-25, columns 1-80) -----------------------

void ts_set_mode(int mode);  // 3: text mode at start; -1: the mode found at start
void ts_clear();             // in the current background colour
void ts_goto(int row, int col);
void ts_puts(const std::string& text);  // at the text position, current colours
void ts_textcolor(int colour);          // 0-15
void ts_background(int colour);         // only the low three bits count
// A status line: row `row` yellow on red from column 1 to 80, `text` from
// column `col` on, cut to the columns left.
void ts_status_line(int row, int col, const std::string& text);
Key ts_getkey();
// Waits for a key without reading it: the next ts_getkey returns it.
void ts_wait_key();

// --- Window kit (rows 0-24, columns 0-79) --------------------------------

struct Window;
struct Form;

void wn_clear_screen(int attr);
void wn_cursor(int row, int col);
// option 0 plain, 510 with a drop shadow; (row, col) is the border's
// top-left corner; the interior is width x height. nullptr when it does not
// fit the screen with its border.
Window* wn_open(int option, int row, int col, int width, int height, int attr, int border_attr);
void wn_title(Window* w, const std::string& title);
void wn_close(Window* w);
void wn_locate(Window* w, int row, int col);
void wn_printf(Window* w, const char* format, ...) __attribute__((format(printf, 2, 3)));
void wn_clr(Window* w);
void wn_color(Window* w, int attr, int border_attr);

Form* wn_frmopen(int fields);
void wn_frmclose(Form* f);
// One-line text field: mode 1 adds it to the form as field k; mode 2 edits
// it at once and returns the key that ended it (Enter, Esc, Tab, Shift-Tab,
// Up or Down). `length` counts screen columns; the buffer holds the text
// padded with blanks to `length` columns, and must hold 4 x length + 1
// bytes. A character that does not fit is refused with the bell.
int wns_gtext(int mode, Form* form, int k, Window* w, int row, int col, const std::string& prompt,
              int prompt_attr, char fill, int length, char* buffer);
// The same over `lines` buffers of `length` columns each, edited as one
// text box: a character typed into a full line moves the line's last word
// (or the last character of a word wider than the line) to the start of
// the next line, and so on down; only when the last line would overflow is
// the key refused. Enter, Tab and Down go to the next line (Enter and Tab
// to its start), Up and Shift-Tab to the line before; the cursor never
// stands right of a line's end plus one.
int wns_gmltext(int mode, Form* form, int k, Window* w, int row, int col, const std::string& prompt,
                int prompt_attr, char fill, int length, int lines, char** buffers);
// One-letter answer, edited at once, upper-cased; only Y, N, T, F (or Esc).
int wn_gbool(Window* w, int row, int col, const std::string& prompt, int prompt_attr, char fill,
             char* buffer);
// Edits the fields in order; 1 accepted with Enter, -2 left with Esc.
int wm_frmget(Form* f);
