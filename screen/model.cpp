// SPDX-License-Identifier: MIT
// The cell model behind both back ends: the 80 x 25 cells, the text
// position and colours, the key script of the virtual back end and its
// snapshots, and the text-screen calls (ts_*). The window kit
// (window.cpp) and the field editors (field.cpp) draw
// through the calls of screen/internal.h.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "common/utf8.h"
#include "screen/backend.h"
#include "screen/internal.h"
#include "screen/screen.h"

namespace screen_model {

// The back ends and tests read the picture from these cells, so drawing only changes memory until
// a back end paints it.
Cell g_cells[kScreenRows][kScreenCols];
int g_row = 0, g_col = 0;  // text position, 0-based

// Cells outside the screen are dropped without a word, and callers rely on this to run past an
// edge. The whole cell is replaced, so a wide character or right-half mark left there goes too.
void put_cell(int row, int col, unsigned char ch, int attr) {
  if (row < 0 || row >= kScreenRows || col < 0 || col >= kScreenCols) return;
  g_cells[row][col] = Cell{ch, static_cast<unsigned char>(attr)};
}

void restore_cell(int row, int col, const Cell& cell) {
  // Unlike put_cell this does no range check, so row and col must lie on the screen.
  g_cells[row][col] = cell;
}

int put_char(int row, int col, std::string_view text, size_t* i, int attr, int limit) {
  char32_t cp;
  size_t n = utf8_decode(text, *i, &cp);
  int w = utf8_char_width(cp);
  // The test comes before *i moves, so a refused character stays unread: at column 79 with limit
  // 80, a character two columns wide gives 81 and returns 0. A caller looping over text must stop
  // on 0 or it never ends.
  if (col + w > limit) return 0;
  *i += n;
  if (!utf8_char_printable(cp)) {
    put_cell(row, col, '?', attr);
  } else if (cp < 128) {
    put_cell(row, col, static_cast<unsigned char>(cp), attr);
  } else {
    // The '?' is what remains in ch beside the code point. This call must come first, since
    // put_cell would wipe the wide and right marks set below.
    put_cell(row, col, '?', attr);
    if (row >= 0 && row < kScreenRows && col >= 0 && col < kScreenCols) g_cells[row][col].wide = cp;
    if (w == 2) {
      put_cell(row, col + 1, ' ', attr);
      if (row >= 0 && row < kScreenRows && col + 1 >= 0 && col + 1 < kScreenCols)
        g_cells[row][col + 1].right = true;
    }
  }
  return w;
}

int put_text(int row, int col, std::string_view text, int attr, int limit) {
  int start = col;
  for (size_t i = 0; i < text.size();) {
    int w = put_char(row, col, text, &i, attr, limit);
    if (w == 0) break;
    col += w;
  }
  return col - start;
}

}  // namespace screen_model

namespace {

int g_fg = 7, g_bg = 0;
std::vector<Key> g_script;
size_t g_script_pos = 0;
bool g_virtual = false;
bool g_pending = false;
Key g_pending_key{0, false};
std::string g_console;
std::string g_exit_messages;
int g_beeps = 0;
std::vector<Snapshot> g_snapshots;
std::vector<std::string> g_pastes;
void (*g_on_message)(const std::string&) = nullptr;
void (*g_on_exit)(int) = nullptr;  // the program's way out of a virtual run

std::string cell_utf8(const Cell* row) {
  std::string s;
  for (int c = 0; c < kScreenCols; ++c) {
    const Cell& cell = row[c];
    // The left half already gave the whole character, so a row holding wide characters yields
    // fewer than 80 characters.
    if (cell.right) continue;
    if (cell.wide != 0) {
      s += utf8_encode(cell.wide);
    } else {
      unsigned char ch = cell.ch;
      s += ch >= 32 && ch < 127 ? static_cast<char>(ch) : (ch == 0 ? ' ' : '#');
    }
  }
  return s;
}

int current_attr() {
  // Foreground 14 on background 4 gives 4 * 16 + 14 = 78. The background keeps three bits, so bit
  // 0x80, which the terminal shows as blinking, is never set here.
  return (g_bg & 7) * 16 + (g_fg & 15);
}

}  // namespace

using namespace screen_model;

// --- model access for the back ends and tests ----------------------------

const Cell& scr_cell(int row0, int col0) {
  return g_cells[row0][col0];
}

std::string scr_row_utf8(int row0) {
  return cell_utf8(g_cells[row0]);
}
std::string scr_snapshot_utf8(size_t snapshot, int row0) {
  // A snapshot is one flat run of cells, row after row: row 2 starts at cell 160. An unknown
  // snapshot number throws from at().
  return cell_utf8(&g_snapshots.at(snapshot)[static_cast<size_t>(row0) * kScreenCols]);
}

Key paste_key(const std::string& text) {
  g_pastes.push_back(text);
  // The key carries only an index into g_pastes; the text is fetched later through scr_paste_text.
  return Key{KEY_CODE_PASTE, true, static_cast<int>(g_pastes.size() - 1)};
}
const std::string& scr_paste_text(const Key& k) {
  // Static, so the reference returned for a key without a stored paste stays valid after the call.
  static const std::string empty;
  return k.paste >= 0 && static_cast<size_t>(k.paste) < g_pastes.size()
             ? g_pastes[static_cast<size_t>(k.paste)]
             : empty;
}
// The terminal back end keeps only the paste being handled.
Key backend_paste_key(const std::string& text) {
  // Each terminal paste thus gets index 0, and a paste key kept from before would now name the new
  // text.
  g_pastes.clear();
  return paste_key(text);
}

void scr_on_exit(void (*leave)(int status)) {
  g_on_exit = leave;
}

void scr_on_message(void (*show)(const std::string& text)) {
  g_on_message = show;
}
void scr_message(const std::string& text) {
  if (g_on_message != nullptr) g_on_message(text);
}

void scr_beep() {
  ++g_beeps;
  if (!g_virtual) backend_beep();
}
int scr_beeps() {
  return g_beeps;
}
bool scr_utf8() {
  return g_virtual || backend_utf8();
}
size_t scr_script_left() {
  return g_script.size() - g_script_pos;
}
const std::string& scr_console() {
  return g_console;
}
void scr_message_at_exit(const std::string& text) {
  g_exit_messages += text;
}
const std::string& scr_exit_messages() {
  return g_exit_messages;
}

void scr_console_write(const std::string& text) {
  if (g_virtual) {
    g_console += text;
  } else {
    backend_console(text);
  }
}

// Script, snapshots and pastes are left alone, so a program that sets mode 3 during a virtual run
// keeps its remaining keys and the pictures taken so far.
void model_reset() {
  free_windows();
  free_forms();
  for (auto& row : g_cells)
    for (Cell& c : row) c = Cell{' ', 0x07};
  g_row = g_col = 0;
  g_fg = 7;
  g_bg = 0;
  g_pending = false;
  g_console.clear();
  g_exit_messages.clear();
  g_beeps = 0;
}

const std::vector<Snapshot>& scr_snapshots() {
  return g_snapshots;
}

void scr_start_virtual(const std::vector<Key>& script) {
  g_snapshots.clear();
  g_virtual = true;
  g_script = script;
  g_script_pos = 0;
  model_reset();
}

[[noreturn]] void scr_exit(int status) {
  if (!g_virtual) backend_exit(status);
  // Reached only in a virtual run, as backend_exit does not return. The handler must not return
  // either, or the run aborts.
  if (g_on_exit != nullptr) g_on_exit(status);
  std::abort();  // a run on the virtual back end with no way out of it
}

// --- text-screen library ---------------------------------------------------

void ts_set_mode(int mode) {
  if (mode == 3) {
    model_reset();
  } else {
    backend_restore();
  }
}

void ts_clear() {
  for (auto& row : g_cells)
    for (Cell& c : row) c = Cell{' ', static_cast<unsigned char>((g_bg & 7) * 16 + (g_fg & 15))};
  g_row = g_col = 0;
}

void ts_goto(int row, int col) {
  g_row = row - 1;
  g_col = col - 1;
}

void ts_puts(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      ++i;
      ++g_row;
      g_col = 0;
      continue;
    }
    // The huge limit keeps put_char from refusing a character, which would stall this loop. Text
    // past the right edge is not wrapped: put_cell drops it while g_col goes on counting.
    int w = put_char(g_row, g_col, text, &i, current_attr(), 1 << 20);
    g_col += w;
  }
}

void ts_textcolor(int colour) {
  g_fg = colour & 15;
}
void ts_background(int colour) {
  g_bg = colour & 7;
}

void ts_status_line(int row, int col, const std::string& text) {
  // These colours stay in force after the call.
  ts_background(4);
  ts_textcolor(14);
  ts_goto(row, 1);
  ts_puts(std::string(80, ' '));
  ts_goto(row, col);
  // Cuts by columns, not bytes: from column 70, 81 - 70 = 11 columns remain, 70 to 80.
  ts_puts(text.substr(0, utf8_prefix_columns(text, std::max(0, 81 - col))));
}

namespace screen_model {

Key read_key() {
  if (g_pending) {
    g_pending = false;
    return g_pending_key;
  }
  if (g_virtual) {
    for (;;) {
      // A script that runs out while a key is still wanted ends the run with status -1.
      if (g_script_pos >= g_script.size()) scr_exit(-1);
      Key k = g_script[g_script_pos++];
      if (k.code != kSnapshotKey.code || !k.extended) return k;
      // A snapshot key is used up here and never reaches the caller; it copies all 25 * 80 cells
      // as they stand before the next real key.
      g_snapshots.emplace_back(&g_cells[0][0],
                               &g_cells[0][0] + static_cast<std::ptrdiff_t>(kScreenRows) * kScreenCols);
    }
  }
  return backend_getkey();
}

bool is_paste(const Key& k) {
  return k.extended && k.code == KEY_CODE_PASTE;
}

}  // namespace screen_model

Key ts_getkey() {
  for (;;) {
    Key k = read_key();
    if (!is_paste(k)) return k;
    scr_message("Pasted text is ignored here: paste into a text field.");
    scr_beep();
  }
}

void ts_wait_key() {
  // The key is held, not consumed: the next read_key returns it, and waiting again before that
  // reads nothing more. As it comes from ts_getkey, it is never a paste.
  if (g_pending) return;
  g_pending_key = ts_getkey();
  g_pending = true;
}
