// The cell model behind both back ends: the text-screen calls, windows
// with saved-under cells, and the field editors of forms.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "editor/screen.h"
#include "editor/screen_backend.h"

namespace {

Cell g_cells[kScreenRows][kScreenCols];
int g_row = 0, g_col = 0;  // text position, 0-based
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

unsigned char safe(unsigned char c) { return c >= 32 && c < 127 ? c : '?'; }

void touch_all() { backend_dirty(0, 0, kScreenRows, kScreenCols); }

void put_cell(int row, int col, unsigned char ch, int attr) {
  if (row < 0 || row >= kScreenRows || col < 0 || col >= kScreenCols) return;
  g_cells[row][col] = Cell{ch, static_cast<unsigned char>(attr)};
  backend_dirty(row, col, 1, 1);
}

// Writes text at (row, col) in attr, clipped at the right edge of `limit`.
void put_text(int row, int col, const std::string& text, int attr, int limit = kScreenCols) {
  for (size_t i = 0; i < text.size() && col + static_cast<int>(i) < limit; ++i)
    put_cell(row, col + static_cast<int>(i), safe(static_cast<unsigned char>(text[i])), attr);
}

int current_attr() { return (g_bg & 7) * 16 + (g_fg & 15); }

}  // namespace

struct Window {
  int row = 0, col = 0, width = 0, height = 0;  // border's top-left corner; interior size
  int attr = 0, border_attr = 0;
  bool shadow = false;
  int cur_row = 0, cur_col = 0;
  std::vector<Cell> saved;  // what the window and its shadow covered
  int saved_rows = 0, saved_cols = 0;
};

struct FormField {
  bool multi;
  Window* w;
  int row, col;
  std::string prompt;
  int prompt_attr;
  char fill;
  int length, lines;
  char** buffers;
  char* single;
};

struct Form {
  int capacity;
  std::vector<FormField> fields;
};

namespace {
// Windows and forms still open, freed when the screen starts again (a run
// may end in the middle of a dialog).
std::vector<Window*> g_windows;
std::vector<Form*> g_forms;

template <class T>
void forget(std::vector<T*>* list, T* p) {
  for (auto it = list->begin(); it != list->end(); ++it)
    if (*it == p) {
      list->erase(it);
      return;
    }
}
}  // namespace

// --- model access for the back ends and tests ----------------------------

const Cell& scr_cell(int row0, int col0) { return g_cells[row0][col0]; }

std::string scr_row_text(int row0) {
  std::string s;
  for (int c = 0; c < kScreenCols; ++c) {
    unsigned char ch = g_cells[row0][c].ch;
    s += ch >= 32 && ch < 127 ? static_cast<char>(ch) : (ch == 0 ? ' ' : '#');
  }
  return s;
}

bool scr_is_virtual() { return g_virtual; }
void scr_beep() {
  ++g_beeps;
  if (!g_virtual) backend_beep();
}
int scr_beeps() { return g_beeps; }
bool scr_utf8() { return g_virtual || backend_utf8(); }
size_t scr_script_left() { return g_script.size() - g_script_pos; }
const std::string& scr_console() { return g_console; }
void scr_message_at_exit(const std::string& text) { g_exit_messages += text; }
const std::string& scr_exit_messages() { return g_exit_messages; }

void scr_console_write(const std::string& text) {
  if (g_virtual) {
    g_console += text;
  } else {
    backend_console(text);
  }
}

void model_reset() {
  for (Window* w : g_windows) delete w;
  for (Form* f : g_forms) delete f;
  g_windows.clear();
  g_forms.clear();
  for (auto& row : g_cells)
    for (Cell& c : row) c = Cell{' ', 0x07};
  g_row = g_col = 0;
  g_fg = 7;
  g_bg = 0;
  g_pending = false;
  g_console.clear();
  g_exit_messages.clear();
  g_beeps = 0;
  touch_all();
}

const std::vector<Snapshot>& scr_snapshots() { return g_snapshots; }

void scr_start_virtual(const std::vector<Key>& script) {
  g_snapshots.clear();
  g_virtual = true;
  g_script = script;
  g_script_pos = 0;
  model_reset();
}

[[noreturn]] void scr_exit(int status) {
  if (g_virtual) throw ScreenExit{status};
  backend_exit(status);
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
  touch_all();
}

void ts_goto(int row, int col) {
  g_row = row - 1;
  g_col = col - 1;
}

void ts_puts(const std::string& text) {
  for (char ch : text) {
    if (ch == '\n') {
      ++g_row;
      g_col = 0;
      continue;
    }
    put_cell(g_row, g_col, safe(static_cast<unsigned char>(ch)), current_attr());
    ++g_col;
  }
}

void ts_textcolor(int colour) { g_fg = colour & 15; }
void ts_background(int colour) { g_bg = colour & 7; }

Key ts_getkey() {
  if (g_pending) {
    g_pending = false;
    return g_pending_key;
  }
  if (g_virtual) {
    for (;;) {
      if (g_script_pos >= g_script.size()) throw ScreenExit{-1};
      Key k = g_script[g_script_pos++];
      if (k.code != kSnapshotKey.code || !k.extended) return k;
      g_snapshots.emplace_back(&g_cells[0][0], &g_cells[0][0] + kScreenRows * kScreenCols);
    }
  }
  return backend_getkey();
}

bool ts_key_ready() {
  if (g_pending) return true;
  if (g_virtual) return g_script_pos < g_script.size();  // a snapshot marker counts
  return backend_key_ready();
}

void ts_wait_key() {
  if (g_pending) return;
  g_pending_key = ts_getkey();
  g_pending = true;
}

// --- window kit ------------------------------------------------------------

int wn_attribute(int background, int foreground, bool blink, bool bold) {
  return (background * 16 + foreground) | (blink ? 0x80 : 0) | (bold ? 0x08 : 0);
}

void wn_clear_screen(int attr) {
  for (auto& row : g_cells)
    for (Cell& c : row) c = Cell{' ', static_cast<unsigned char>(attr)};
  touch_all();
}

void wn_cursor(int row, int col) {
  g_row = row;
  g_col = col;
  backend_cursor(row, col);
}

Window* wn_open(int option, int row, int col, int width, int height, int attr, int border_attr) {
  const bool shadow = option == 510;
  if (row < 0 || col < 0 || width < 1 || height < 1 || row + height + 2 > kScreenRows ||
      col + width + 2 > kScreenCols)
    return nullptr;
  auto* w = new Window;
  g_windows.push_back(w);
  w->row = row;
  w->col = col;
  w->width = width;
  w->height = height;
  w->attr = attr;
  w->border_attr = border_attr;
  w->shadow = shadow;
  w->saved_rows = height + 2 + (shadow ? 1 : 0);
  w->saved_cols = width + 2 + (shadow ? 2 : 0);
  for (int r = 0; r < w->saved_rows; ++r)
    for (int c = 0; c < w->saved_cols; ++c) {
      int rr = row + r, cc = col + c;
      w->saved.push_back(rr < kScreenRows && cc < kScreenCols ? g_cells[rr][cc] : Cell{' ', 0});
    }
  const int bottom = row + height + 1, right = col + width + 1;
  for (int c = col; c <= right; ++c) {
    put_cell(row, c, c == col ? 201 : c == right ? 187 : 205, border_attr);
    put_cell(bottom, c, c == col ? 200 : c == right ? 188 : 205, border_attr);
  }
  for (int r = row + 1; r < bottom; ++r) {
    put_cell(r, col, 186, border_attr);
    put_cell(r, right, 186, border_attr);
    for (int c = col + 1; c < right; ++c) put_cell(r, c, ' ', attr);
  }
  if (shadow) {
    for (int r = row + 1; r <= bottom + 1 && r < kScreenRows; ++r)
      for (int c = right + 1; c <= right + 2 && c < kScreenCols; ++c) put_cell(r, c, g_cells[r][c].ch, 0x08);
    if (bottom + 1 < kScreenRows)
      for (int c = col + 2; c <= right; ++c) put_cell(bottom + 1, c, g_cells[bottom + 1][c].ch, 0x08);
  }
  return w;
}

void wn_title(Window* w, const std::string& title) {
  if (w == nullptr) return;
  int space = w->width + 2;
  std::string t = title.substr(0, static_cast<size_t>(space));
  int start = w->col + (space - static_cast<int>(t.size())) / 2;
  put_text(w->row, start, t, w->border_attr, w->col + w->width + 2);
}

void wn_close(Window* w) {
  if (w == nullptr) return;
  size_t i = 0;
  for (int r = 0; r < w->saved_rows; ++r)
    for (int c = 0; c < w->saved_cols; ++c, ++i) {
      int rr = w->row + r, cc = w->col + c;
      if (rr < kScreenRows && cc < kScreenCols) put_cell(rr, cc, w->saved[i].ch, w->saved[i].attr);
    }
  forget(&g_windows, w);
  delete w;
}

void wn_locate(Window* w, int row, int col) {
  if (w == nullptr) return;
  w->cur_row = row;
  w->cur_col = col;
}

void wn_printf(Window* w, const char* format, ...) {
  if (w == nullptr) return;
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  for (const char* p = buf; *p != '\0'; ++p) {
    if (*p == '\n') {
      ++w->cur_row;
      w->cur_col = 0;
      continue;
    }
    if (w->cur_row >= 0 && w->cur_row < w->height && w->cur_col >= 0 && w->cur_col < w->width)
      put_cell(w->row + 1 + w->cur_row, w->col + 1 + w->cur_col, safe(static_cast<unsigned char>(*p)), w->attr);
    ++w->cur_col;
  }
}

void wn_clr(Window* w) {
  if (w == nullptr) return;
  for (int r = 0; r < w->height; ++r)
    for (int c = 0; c < w->width; ++c) put_cell(w->row + 1 + r, w->col + 1 + c, ' ', w->attr);
  w->cur_row = w->cur_col = 0;
}

void wn_color(Window* w, int attr, int border_attr) {
  if (w == nullptr) return;
  w->attr = attr;
  w->border_attr = border_attr;
}

// --- fields ----------------------------------------------------------------

namespace {

// Interior position of a window as a screen position.
int screen_row(const Window* w, int row) { return w->row + 1 + row; }
int screen_col(const Window* w, int col) { return w->col + 1 + col; }

void draw_field_line(const Window* w, int row, int col, const char* text, int length, int attr) {
  for (int i = 0; i < length; ++i) {
    int c = screen_col(w, col + i);
    if (c >= w->col + w->width + 1) break;
    put_cell(screen_row(w, row), c, safe(static_cast<unsigned char>(text[i])), attr);
  }
}

void pad(char* buffer, int length, char fill) {
  int n = static_cast<int>(std::strlen(buffer));
  for (int i = n; i < length; ++i) buffer[i] = fill;
  buffer[length] = '\0';
  for (int i = 0; i < length; ++i)
    if (static_cast<unsigned char>(buffer[i]) < 32 || static_cast<unsigned char>(buffer[i]) > 126) buffer[i] = '?';
}

constexpr int kFieldAttr = 0x70;  // the field being edited: black on light grey

// Edits one line of `length` characters at (row, col) of the window. Ends
// on Enter, Esc, Tab, Shift-Tab, Up or Down and returns that key's code
// (negative codes for the extended ones: -72 Up, -80 Down, -15 Shift-Tab).
int edit_line(const Window* w, int row, int col, char* buffer, int length, char fill, int* cursor) {
  int& pos = *cursor;
  if (pos > length - 1) pos = length - 1;
  if (pos < 0) pos = 0;
  for (;;) {
    draw_field_line(w, row, col, buffer, length, kFieldAttr);
    wn_cursor(screen_row(w, row), screen_col(w, col + pos));
    backend_flush();
    Key k = ts_getkey();
    if (!k.extended) {
      if (k.code == KEY_CODE_ENTER || k.code == KEY_CODE_ESC || k.code == KEY_CODE_TAB) return k.code;
      if (k.code == KEY_CODE_BACKSPACE || k.code == 127) {
        if (pos > 0) {
          std::memmove(buffer + pos - 1, buffer + pos, static_cast<size_t>(length - pos));
          buffer[length - 1] = fill;
          --pos;
        }
        continue;
      }
      if (k.code >= 32 && k.code < 127) {
        std::memmove(buffer + pos + 1, buffer + pos, static_cast<size_t>(length - pos - 1));
        buffer[pos] = static_cast<char>(k.code);
        if (pos < length - 1) ++pos;
      }
      continue;
    }
    switch (k.code) {
      case KEY_CODE_UP: return -KEY_CODE_UP;
      case KEY_CODE_DOWN: return -KEY_CODE_DOWN;
      case KEY_CODE_SHIFT_TAB: return -KEY_CODE_SHIFT_TAB;
      case KEY_CODE_LEFT: if (pos > 0) --pos; break;
      case KEY_CODE_RIGHT: if (pos < length - 1) ++pos; break;
      case KEY_CODE_HOME: pos = 0; break;
      case KEY_CODE_END: {
        int last = length - 1;
        while (last >= 0 && buffer[last] == fill) --last;
        pos = last + 1 < length ? last + 1 : length - 1;
        break;
      }
      case KEY_CODE_DEL:
        std::memmove(buffer + pos, buffer + pos + 1, static_cast<size_t>(length - pos - 1));
        buffer[length - 1] = fill;
        break;
      default: break;
    }
  }
}

// Edits a field; returns the ending code as edit_line does.
int edit_field(const FormField& f, int start_line) {
  int prompt_len = static_cast<int>(f.prompt.size());
  if (!f.multi) {
    int cursor = 0;
    int r = edit_line(f.w, f.row, f.col + prompt_len, f.single, f.length, f.fill, &cursor);
    draw_field_line(f.w, f.row, f.col + prompt_len, f.single, f.length, f.w->attr);
    return r;
  }
  int line = start_line < 0 ? f.lines - 1 : start_line;
  int cursor = 0;
  for (;;) {
    int r = edit_line(f.w, f.row + line, f.col + prompt_len, f.buffers[line], f.length, f.fill, &cursor);
    draw_field_line(f.w, f.row + line, f.col + prompt_len, f.buffers[line], f.length, f.w->attr);
    if (r == KEY_CODE_ENTER || r == -KEY_CODE_DOWN) {
      if (line + 1 < f.lines) {
        ++line;
        if (r == KEY_CODE_ENTER) cursor = 0;
        continue;
      }
      return r;
    }
    if (r == -KEY_CODE_UP) {
      if (line > 0) {
        --line;
        continue;
      }
      return r;
    }
    return r;
  }
}

void draw_field(const FormField& f) {
  put_text(screen_row(f.w, f.row), screen_col(f.w, f.col), f.prompt, f.prompt_attr, f.w->col + f.w->width + 1);
  int prompt_len = static_cast<int>(f.prompt.size());
  if (!f.multi) {
    draw_field_line(f.w, f.row, f.col + prompt_len, f.single, f.length, f.w->attr);
    return;
  }
  for (int i = 0; i < f.lines; ++i) draw_field_line(f.w, f.row + i, f.col + prompt_len, f.buffers[i], f.length, f.w->attr);
}

}  // namespace

Form* wn_frmopen(int fields) {
  if (fields < 1) return nullptr;
  auto* f = new Form{fields, {}};
  g_forms.push_back(f);
  return f;
}

void wn_frmclose(Form* f) {
  forget(&g_forms, f);
  delete f;
}

namespace {

// Mode 1 adds the field to the form; mode 2 edits it at once and returns
// the key that ended it.
int add_or_edit(int mode, Form* form, int k, const FormField& f) {
  if (mode == 1) {
    if (form == nullptr || k < 0 || static_cast<int>(form->fields.size()) >= form->capacity) return -1;
    form->fields.push_back(f);
    draw_field(f);
    return 1;
  }
  draw_field(f);
  int r = edit_field(f, 0);
  return r < 0 ? -r : r;
}

}  // namespace

int wns_gtext(int mode, Form* form, int k, Window* w, int row, int col, const std::string& prompt, int prompt_attr,
              char fill, int length, char* buffer) {
  if (w == nullptr || length < 1 || length >= 80) return -1;
  pad(buffer, length, fill);
  return add_or_edit(mode, form, k, FormField{false, w, row, col, prompt, prompt_attr, fill, length, 1, nullptr, buffer});
}

int wns_gmltext(int mode, Form* form, int k, Window* w, int row, int col, const std::string& prompt,
                int prompt_attr, char fill, int length, int lines, char** buffers) {
  if (w == nullptr || length < 1 || length >= 80 || lines < 1) return -1;
  for (int i = 0; i < lines; ++i) pad(buffers[i], length, fill);
  return add_or_edit(mode, form, k,
                     FormField{true, w, row, col, prompt, prompt_attr, fill, length, lines, buffers, nullptr});
}

int wn_gbool(Window* w, int row, int col, const std::string& prompt, int prompt_attr, char fill, char* buffer) {
  if (w == nullptr) return -1;
  put_text(screen_row(w, row), screen_col(w, col), prompt, prompt_attr, w->col + w->width + 1);
  int at = col + static_cast<int>(prompt.size());
  char shown = buffer[0] != '\0' ? buffer[0] : fill;
  for (;;) {
    char text[2] = {shown, '\0'};
    draw_field_line(w, row, at, text, 1, kFieldAttr);
    wn_cursor(screen_row(w, row), screen_col(w, at));
    backend_flush();
    Key k = ts_getkey();
    if (!k.extended && k.code == KEY_CODE_ESC) break;
    if (!k.extended && k.code == KEY_CODE_ENTER) {
      if (shown == 'Y' || shown == 'N' || shown == 'T' || shown == 'F') break;
      continue;
    }
    if (!k.extended && k.code >= 32 && k.code < 127) {
      char c = static_cast<char>(k.code);
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      shown = c;
      if (c == 'Y' || c == 'N' || c == 'T' || c == 'F') break;
    }
  }
  buffer[0] = shown;
  buffer[1] = '\0';
  char text[2] = {shown, '\0'};
  draw_field_line(w, row, at, text, 1, w->attr);
  return 1;
}

int wm_frmget(Form* f) {
  if (f == nullptr || f->fields.empty()) return -2;
  for (;;) {
    int i = 0, start_line = 0;
    while (i < static_cast<int>(f->fields.size())) {
      int r = edit_field(f->fields[static_cast<size_t>(i)], start_line);
      if (r == KEY_CODE_ESC) return -2;
      if (r == -KEY_CODE_UP || r == -KEY_CODE_SHIFT_TAB) {
        if (i > 0) --i;
        start_line = -1;  // into the last line of a multi-line field
        continue;
      }
      ++i;
      start_line = 0;
    }
    // The accept line on the bottom row, black on light grey.
    std::vector<Cell> saved(g_cells[kScreenRows - 1], g_cells[kScreenRows - 1] + kScreenCols);
    const std::string prompt = "[Press ENTER to Accept, any other key to Edit]";
    for (int c = 0; c < kScreenCols; ++c) put_cell(kScreenRows - 1, c, ' ', 0x70);
    put_text(kScreenRows - 1, (kScreenCols - static_cast<int>(prompt.size())) / 2, prompt, 0x70);
    backend_flush();
    Key k = ts_getkey();
    for (int c = 0; c < kScreenCols; ++c) put_cell(kScreenRows - 1, c, saved[static_cast<size_t>(c)].ch, saved[static_cast<size_t>(c)].attr);
    if (!k.extended && k.code == KEY_CODE_ENTER) return 1;
    if (!k.extended && k.code == KEY_CODE_ESC) return -2;
  }
}
