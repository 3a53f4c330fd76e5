// SPDX-License-Identifier: MIT
// The terminal back end: mirrors the cell model to an ncurses screen and
// reads the keyboard as the editor's key codes. The only file that talks to
// ncurses.
#define NCURSES_WIDECHAR 1
#include "screen/screen.h"

#include <curses.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/utf8.h"
#include "screen/backend.h"

namespace {

bool g_active = false;
bool g_utf8 = false;
bool g_bright = false;  // 16 colours: bright foregrounds as colours 8-15
bool g_colour = false;
int g_cursor_row = 0, g_cursor_col = 0;
// The exit status asked for by a signal, plus one; 0 while none came.
volatile sig_atomic_t g_terminate = 0;
void (*g_on_terminate)(int status) = nullptr;
// Key reads in a row that gave nothing: the input has ended or fails.
int g_failed_reads = 0;
constexpr int kMaxFailedReads = 5;

// Restoring the terminal from a crash: the modes found at start and the
// sequences that leave the full screen, written with async-signal-safe calls.
struct termios g_saved_modes;
bool g_have_modes = false;
char g_leave_sequence[128];
size_t g_leave_length = 0;

// Key codes of our own for the bracketed paste's start and end marks.
constexpr int kPasteStart = KEY_MAX + 1;
constexpr int kPasteEnd = KEY_MAX + 2;
constexpr const char* kPasteOn = "\x1b[?2004h";
constexpr size_t kMaxPaste = 1 << 16;
// How long after an Esc the rest of a key's sequence may come, and the
// longest control sequence read after it.
constexpr int kEscDelayMs = 25;
constexpr int kMaxSequence = 32;

void on_crash(int sig) {
  if (g_leave_length > 0) {
    ssize_t ignored = write(STDOUT_FILENO, g_leave_sequence, g_leave_length);
    (void)ignored;
  }
  if (g_have_modes) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_modes);
  signal(sig, SIG_DFL);
  raise(sig);
}

void prepare_crash_restore() {
  std::string seq = "\x1b[?2004l\x1b[0m";
  for (const char* cap : {"rmkx", "rmcup", "cnorm"}) {
    const char* s = tigetstr(const_cast<char*>(cap));
    if (s != nullptr && s != reinterpret_cast<char*>(-1)) seq += s;
  }
  if (seq.size() < sizeof g_leave_sequence) {
    std::memcpy(g_leave_sequence, seq.c_str(), seq.size() + 1);
    g_leave_length = seq.size();
  }
  struct sigaction sa {};
  sa.sa_handler = on_crash;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  // Every signal that would end the program without a word, a crash or
  // not, leaves the terminal as it was found.
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGQUIT, SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ,
                  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF})
    sigaction(sig, &sa, nullptr);
}

void write_raw(const char* s) {
  std::fflush(stdout);
  ssize_t ignored = write(STDOUT_FILENO, s, std::strlen(s));
  (void)ignored;
}

// PC colour number (0-7) to curses colour.
constexpr short kCurses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                              COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// A hangup means the terminal is gone: the run ends as for the end of
// input, with status 1. A request to end (SIGTERM, or SIGINT, which the
// raw keyboard never sends, so it comes from another program) is an
// ordinary exit.
void on_signal(int sig) {
  g_terminate = sig == SIGHUP ? 2 : 1;
}

[[noreturn]] void leave(int status) {
  if (g_on_terminate != nullptr) g_on_terminate(status);
  backend_exit(status);
}

void setup_colours() {
  g_colour = has_colors() && start_color() == OK;
  if (!g_colour) return;
  g_bright = COLORS >= 16 && COLOR_PAIRS > 128;
  for (int bg = 0; bg < 8; ++bg)
    for (int fg = 0; fg < (g_bright ? 16 : 8); ++fg) {
      short f = static_cast<short>(kCurses[fg & 7] + (fg >= 8 ? 8 : 0));
      init_pair(static_cast<short>(bg * (g_bright ? 16 : 8) + fg + 1), f, kCurses[bg]);
    }
}

attr_t curses_attr(unsigned char a) {
  int fg = a & 15, bg = (a >> 4) & 7;
  attr_t out = (a & 0x80) != 0 ? A_BLINK : A_NORMAL;
  if (!g_colour) return out | (bg != 0 ? A_REVERSE : A_NORMAL) | (fg >= 8 ? A_BOLD : A_NORMAL);
  if (g_bright) return out | COLOR_PAIR(bg * 16 + fg + 1);
  return out | COLOR_PAIR(bg * 8 + (fg & 7) + 1) | (fg >= 8 ? A_BOLD : A_NORMAL);
}

const char* utf8_box(unsigned char c) {
  switch (c) {
    case 201:
      return "\u2554";
    case 187:
      return "\u2557";
    case 200:
      return "\u255a";
    case 188:
      return "\u255d";
    case 205:
      return "\u2550";
    case 186:
      return "\u2551";
    default:
      return nullptr;
  }
}

chtype acs_box(unsigned char c) {
  switch (c) {
    case 201:
      return ACS_ULCORNER;
    case 187:
      return ACS_URCORNER;
    case 200:
      return ACS_LLCORNER;
    case 188:
      return ACS_LRCORNER;
    case 205:
      return ACS_HLINE;
    case 186:
      return ACS_VLINE;
    default:
      return '?';
  }
}

// The model row shown on terminal row r: with 24 rows the last terminal row
// shows the model's bottom row while that holds text, else the status row.
int model_row(int r) {
  if (LINES >= kScreenRows || r < LINES - 1) return r;
  for (int c = 0; c < kScreenCols; ++c)
    if (scr_cell(kScreenRows - 1, c).ch != ' ') return kScreenRows - 1;
  return kScreenRows - 2;
}

void paint() {
  int rows = LINES < kScreenRows ? LINES : kScreenRows;
  for (int r = 0; r < rows; ++r) {
    int mr = model_row(r);
    for (int c = 0; c < kScreenCols && c < COLS; ++c) {
      const Cell& cell = scr_cell(mr, c);
      attrset(curses_attr(cell.attr));
      if (cell.wide != 0) {
        const int w = utf8_char_width(cell.wide);
        const bool whole = w == 1 || (c + 1 < kScreenCols && c + 1 < COLS && scr_cell(mr, c + 1).right);
        if (g_utf8 && whole) {
          mvaddstr(r, c, utf8_encode(cell.wide).c_str());
          if (w == 2) ++c;
        } else {
          mvaddch(r, c, '?');  // one '?' per character where UTF-8 is not shown
        }
      } else if (cell.right || cell.ch == 0) {
        mvaddch(r, c, ' ');  // the right half of a wide character now covered
      } else if (cell.ch >= 32 && cell.ch < 127) {
        mvaddch(r, c, cell.ch);
      } else if (g_utf8 && utf8_box(cell.ch) != nullptr) {
        mvaddstr(r, c, utf8_box(cell.ch));
      } else {
        mvaddch(r, c, acs_box(cell.ch));
      }
    }
  }
  attrset(A_NORMAL);
  int cr = g_cursor_row < rows ? g_cursor_row : rows - 1;
  move(cr, g_cursor_col);
}

bool size_ok() {
  return LINES >= kScreenRows - 1 && COLS >= kScreenCols;
}

// The message for a terminal below 80 x 24, its words wrapped to the
// width (down to 20 columns they stay whole).
void too_small() {
  erase();
  char first[128];
  std::snprintf(first, sizeof first, "DERADU needs a terminal of at least 80 x 24; this one is %d x %d.",
                COLS, LINES);
  int row = 0;
  for (std::string text : {std::string(first), std::string("Make it larger, or press Esc to leave.")}) {
    while (!text.empty() && row < LINES) {
      size_t n =
          text.size() <= static_cast<size_t>(COLS) ? text.size() : text.rfind(' ', static_cast<size_t>(COLS));
      if (n == std::string::npos || n == 0) n = static_cast<size_t>(COLS > 0 ? COLS : 1);
      mvaddnstr(row++, 0, text.c_str(), static_cast<int>(n));
      text.erase(0, n);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    }
  }
  refresh();
}

// A function key as the editor's key.
Key map_key(int ch) {
  switch (ch) {
    case KEY_UP:
      return ext_key(KEY_CODE_UP);
    case KEY_DOWN:
      return ext_key(KEY_CODE_DOWN);
    case KEY_LEFT:
      return ext_key(KEY_CODE_LEFT);
    case KEY_RIGHT:
      return ext_key(KEY_CODE_RIGHT);
    case KEY_DC:
      return ext_key(KEY_CODE_DEL);
    case KEY_IC:
      return ext_key(KEY_CODE_INS);
    case KEY_HOME:
      return ext_key(KEY_CODE_HOME);
    case KEY_END:
      return ext_key(KEY_CODE_END);
    case KEY_BTAB:
      return ext_key(KEY_CODE_SHIFT_TAB);
    case KEY_F(1):
      return ext_key(KEY_CODE_F1);
    case KEY_F(2):
      return ext_key(KEY_CODE_F2);
    case KEY_ENTER:
      return plain_key(KEY_CODE_ENTER);
    case KEY_BACKSPACE:
      return plain_key(KEY_CODE_BACKSPACE);
    default:
      return plain_key(0);  // a key without a meaning here
  }
}

// A character as the editor's key: control characters as their codes,
// others as their code point.
Key map_char(wint_t ch) {
  switch (ch) {
    case '\n':
    case '\r':
      return plain_key(KEY_CODE_ENTER);
    case 127:
    case 8:
      return plain_key(KEY_CODE_BACKSPACE);
    default:
      return plain_key(ch <= 0x10FFFF ? static_cast<int>(ch) : 0);
  }
}

// The bytes of a bracketed paste, up to its end mark or a second without
// input (a terminal that never sends the end mark); keys inside it are
// not obeyed. Bytes, not characters: a byte that is not valid in the
// locale must not end the paste early (the field drops what it cannot
// hold).
Key read_paste() {
  std::string text;
  timeout(1000);
  for (;;) {
    int ch = getch();
    if (ch == ERR || ch == kPasteEnd) break;
    if (ch < 0 || ch > 255) continue;  // a function key or a resize inside the paste
    if (text.size() < kMaxPaste) text += static_cast<char>(ch);
  }
  timeout(-1);
  return backend_paste_key(text);
}

// What came after an Esc.
enum class AfterEsc { kAlone, kDropped, kPaste };

// The rest of a sequence that began with Esc and `first`, '[' or 'O', read
// and dropped: a control sequence (Esc [, parameter bytes, a final byte)
// or a single shift (Esc O and one character). Reads wait at most the
// escape delay each, and stop after a bounded number of characters.
void drop_sequence(wint_t first) {
  timeout(kEscDelayMs);
  wint_t wc = 0;
  if (first == 'O') {
    get_wch(&wc);
    return;
  }
  // Anything that is neither a parameter nor a final byte (the Esc of the
  // next key, say) ends the sequence and is read again.
  for (int n = 0; n < kMaxSequence; ++n) {
    const int got = get_wch(&wc);
    if (got != OK || (wc >= 0x40 && wc <= 0x7E)) break;
    if (wc < 0x20 || wc > 0x3F) {
      unget_wch(static_cast<wchar_t>(wc));
      break;
    }
  }
}

// After an Esc key: whether more input came with it, within the escape
// delay. An Alt-key (Esc and a key) and a function key whose sequence the
// terminal description does not know arrive so; they are read to their end
// and dropped, for neither is the Esc that leaves a form or the program.
// Escs in a row are as many Esc keys.
AfterEsc read_after_escape() {
  timeout(0);
  wint_t wc = 0;
  const int got = get_wch(&wc);
  AfterEsc after = AfterEsc::kDropped;
  if (got == ERR) {
    after = AfterEsc::kAlone;
  } else if (got == KEY_CODE_YES && wc == kPasteStart) {
    after = AfterEsc::kPaste;
  } else if (got == KEY_CODE_YES && wc == KEY_RESIZE) {
    clear();
    after = AfterEsc::kAlone;
  } else if (got == OK && (wc == '[' || wc == 'O')) {
    drop_sequence(wc);
  } else if (got == OK && wc == KEY_CODE_ESC) {
    // A second Esc that began no key the terminal description knows: with
    // a control sequence after it, Alt and a function key; else this Esc
    // is a key of its own, and the second and what follows are read again.
    wint_t next = 0;
    const int more = get_wch(&next);
    if (more == OK && (next == '[' || next == 'O')) {
      drop_sequence(next);
    } else {
      if (more == OK) unget_wch(static_cast<wchar_t>(next));
      if (more == KEY_CODE_YES) ungetch(static_cast<int>(next));
      unget_wch(static_cast<wchar_t>(KEY_CODE_ESC));
      after = AfterEsc::kAlone;
    }
  }
  timeout(-1);
  return after;
}

}  // namespace

void scr_on_terminate(void (*handler)(int status)) {
  g_on_terminate = handler;
}

bool scr_have_terminal() {
  return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1;
}

bool scr_start_terminal(std::string* error) {
  if (!scr_have_terminal()) {
    *error = "standard input and standard output must be a terminal";
    return false;
  }
  std::string why;
  if (!scr_can_draw(STDOUT_FILENO, &why)) {
    *error = why + "; the full screen needs one that can (a terminal emulator, the console, tmux)";
    return false;
  }
  std::setlocale(LC_ALL, "");
  g_utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  // The modes as the shell left them, before the screen changes them.
  g_have_modes = tcgetattr(STDIN_FILENO, &g_saved_modes) == 0;
  if (initscr() == nullptr) {
    *error = "cannot start the terminal";
    return false;
  }
  if (LINES < kScreenRows - 1 || COLS < kScreenCols) {
    int lines = LINES, cols = COLS;
    endwin();
    char buf[160];
    std::snprintf(buf, sizeof buf, "DERADU needs a terminal of at least 80 x 24; this one is %d x %d.", cols,
                  lines);
    *error = buf;
    return false;
  }
  g_active = true;
  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  set_escdelay(kEscDelayMs);
  setup_colours();
  define_key("\x1b[200~", kPasteStart);
  define_key("\x1b[201~", kPasteEnd);
  prepare_crash_restore();
  write_raw(kPasteOn);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  model_reset();
  return true;
}

void scr_stop() {
  if (!g_active) return;
  g_active = false;
  write_raw("\x1b[?2004l");
  endwin();
}

void backend_flush() {
  if (!g_active) return;
  if (!size_ok()) {
    too_small();
    return;
  }
  paint();
  refresh();
}

Key backend_getkey() {
  for (;;) {
    if (g_terminate != 0) {
      int status = g_terminate - 1;
      g_terminate = 0;
      leave(status);
    }
    if (!g_active) return plain_key(KEY_CODE_ESC);
    backend_flush();
    wint_t wc = 0;
    int got = get_wch(&wc);
    int ch = got == ERR ? ERR : static_cast<int>(wc);
    if (got == ERR) {
      // A blocking read gives nothing only at the end of the input, on an
      // error or when a signal broke in: a few in a row end the run.
      if (++g_failed_reads >= kMaxFailedReads) leave(1);
      struct pollfd p {
        STDIN_FILENO, POLLIN, 0
      };
      poll(&p, 1, 100);  // never spin, even on a read that fails at once
      continue;
    }
    g_failed_reads = 0;
    if (got == KEY_CODE_YES && ch == KEY_RESIZE) {
      clear();
      continue;
    }
    if (got == OK && ch == KEY_CODE_ESC) {
      const AfterEsc after = read_after_escape();
      if (after == AfterEsc::kDropped) continue;
      if (after == AfterEsc::kPaste) {
        got = KEY_CODE_YES;
        ch = kPasteStart;
      }
    }
    if (!size_ok()) {
      // Only a larger terminal brings the screen back; Esc leaves, as the
      // message says, through the program's exit routine.
      if (got == OK && ch == KEY_CODE_ESC) leave(0);
      continue;
    }
    if (got == KEY_CODE_YES && ch == kPasteStart) return read_paste();
    if (got == KEY_CODE_YES && ch == kPasteEnd) continue;
    return got == KEY_CODE_YES ? map_key(ch) : map_char(wc);
  }
}

void backend_cursor(int row, int col) {
  g_cursor_row = row;
  g_cursor_col = col;
}

void backend_console(const std::string& text) {
  if (g_active) {
    ts_puts(text);
    backend_flush();
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void backend_restore() {
  scr_stop();
}

bool backend_utf8() {
  return g_utf8;
}

void backend_beep() {
  if (g_active) beep();
}

[[noreturn]] void backend_exit(int status) {
  scr_stop();
  const std::string& messages = scr_exit_messages();
  if (!messages.empty()) std::fwrite(messages.data(), 1, messages.size(), stderr);
  std::exit(status);
}
