// The cell model behind both back ends: the text-screen calls, windows
// with saved-under cells, and the field editors of forms.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/utf8.h"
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
std::vector<std::string> g_pastes;
void (*g_on_message)(const std::string&) = nullptr;

void touch_all() {
  backend_dirty(0, 0, kScreenRows, kScreenCols);
}

void put_cell(int row, int col, unsigned char ch, int attr) {
  if (row < 0 || row >= kScreenRows || col < 0 || col >= kScreenCols) return;
  g_cells[row][col] = Cell{ch, static_cast<unsigned char>(attr)};
  backend_dirty(row, col, 1, 1);
}

// Puts back a cell as it was saved, a wide character's halves included.
void restore_cell(int row, int col, const Cell& cell) {
  g_cells[row][col] = cell;
  backend_dirty(row, col, 1, 1);
}

// Writes the character of text at *i to (row, col), moves *i past it and
// returns the columns it took; nothing (0) when it does not fit before
// `limit`. A character that is not printable shows as '?'.
int put_char(int row, int col, std::string_view text, size_t* i, int attr, int limit) {
  char32_t cp;
  size_t n = utf8_decode(text, *i, &cp);
  int w = utf8_char_width(cp);
  // limit is the first column not allowed: width 2 at column 79 with limit 80 gives 81 and is
  // refused. *i then stays put, so a caller that loops must stop or skip the character itself.
  if (col + w > limit) return 0;
  *i += n;
  if (!utf8_char_printable(cp)) {
    put_cell(row, col, '?', attr);
  } else if (cp < 128) {
    put_cell(row, col, static_cast<unsigned char>(cp), attr);
  } else {
    put_cell(row, col, '?', attr);
    // Must follow put_cell, which resets the mark, and repeats its bounds test because this writes
    // to the grid directly.
    if (row >= 0 && row < kScreenRows && col >= 0 && col < kScreenCols) g_cells[row][col].wide = cp;
    if (w == 2) {
      // The second column is a blank marked right; cell_utf8 skips it, so the character comes out
      // once.
      put_cell(row, col + 1, ' ', attr);
      if (row >= 0 && row < kScreenRows && col + 1 >= 0 && col + 1 < kScreenCols)
        g_cells[row][col + 1].right = true;
    }
  }
  return w;
}

// Writes text at (row, col) in attr, clipped at the right edge of `limit`;
// returns the columns written.
int put_text(int row, int col, std::string_view text, int attr, int limit = kScreenCols) {
  int start = col;
  for (size_t i = 0; i < text.size();) {
    int w = put_char(row, col, text, &i, attr, limit);
    if (w == 0) break;
    col += w;
  }
  return col - start;
}

std::string cell_utf8(const Cell* row) {
  std::string s;
  for (int c = 0; c < kScreenCols; ++c) {
    const Cell& cell = row[c];
    if (cell.right) continue;
    if (cell.wide != 0) {
      s += utf8_encode(cell.wide);
    } else {
      unsigned char ch = cell.ch;
      // Codes outside 32 to 126 show as '#', so a window border reads as a row of '#'; a zero cell
      // reads as a blank.
      s += ch >= 32 && ch < 127 ? static_cast<char>(ch) : (ch == 0 ? ' ' : '#');
    }
  }
  return s;
}

int current_attr() {
  // Colour 7 on background 1 gives 1 * 16 + 7 = 23 (0x17).
  return (g_bg & 7) * 16 + (g_fg & 15);
}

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

const Cell& scr_cell(int row0, int col0) {
  return g_cells[row0][col0];
}

std::string scr_row_text(int row0) {
  std::string s;
  for (int c = 0; c < kScreenCols; ++c) {
    unsigned char ch = g_cells[row0][c].ch;
    s += ch >= 32 && ch < 127 ? static_cast<char>(ch) : (ch == 0 ? ' ' : '#');
  }
  return s;
}

std::string scr_row_utf8(int row0) {
  return cell_utf8(g_cells[row0]);
}
std::string scr_snapshot_utf8(size_t snapshot, int row0) {
  return cell_utf8(&g_snapshots.at(snapshot)[static_cast<size_t>(row0) * kScreenCols]);
}

Key paste_key(const std::string& text) {
  g_pastes.push_back(text);
  return Key{KEY_CODE_PASTE, true, static_cast<int>(g_pastes.size() - 1)};
}
// The reference points into g_pastes and must not be kept across the next stored paste. An unknown
// index gives the static empty string.
const std::string& scr_paste_text(const Key& k) {
  static const std::string empty;
  return k.paste >= 0 && static_cast<size_t>(k.paste) < g_pastes.size()
             ? g_pastes[static_cast<size_t>(k.paste)]
             : empty;
}
// The terminal back end keeps only the paste being handled.
Key backend_paste_key(const std::string& text) {
  g_pastes.clear();
  return paste_key(text);
}

void scr_on_message(void (*show)(const std::string& text)) {
  g_on_message = show;
}
void scr_message(const std::string& text) {
  if (g_on_message != nullptr) g_on_message(text);
}

bool scr_is_virtual() {
  return g_virtual;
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
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      ++i;
      ++g_row;
      g_col = 0;
      continue;
    }
    // The huge limit keeps put_char from refusing a character, which would leave i unmoved and the
    // loop endless. Text past the right edge is dropped by put_cell, not wrapped.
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

namespace {

// The next key, pastes included.
Key read_key() {
  if (g_pending) {
    g_pending = false;
    return g_pending_key;
  }
  if (g_virtual) {
    for (;;) {
      // A used-up script ends the run by exception, so a loop waiting for keys cannot hang.
      if (g_script_pos >= g_script.size()) throw ScreenExit{-1};
      Key k = g_script[g_script_pos++];
      // Snapshot keys are consumed here: the grid is copied as it stands and the loop goes on to
      // the next key.
      if (k.code != kSnapshotKey.code || !k.extended) return k;
      g_snapshots.emplace_back(&g_cells[0][0],
                               &g_cells[0][0] + static_cast<std::ptrdiff_t>(kScreenRows) * kScreenCols);
    }
  }
  return backend_getkey();
}

bool is_paste(const Key& k) {
  return k.extended && k.code == KEY_CODE_PASTE;
}

}  // namespace

Key ts_getkey() {
  for (;;) {
    Key k = read_key();
    if (!is_paste(k)) return k;
    scr_message("Pasted text is ignored here: paste into a text field.");
    scr_beep();
  }
}

bool ts_key_ready() {
  if (g_pending) return true;
  if (g_virtual) return g_script_pos < g_script.size();  // a snapshot marker counts
  return backend_key_ready();
}

void ts_wait_key() {
  if (g_pending) return;
  g_pending_key = ts_getkey();
  // Set only after ts_getkey returns; set earlier, read_key would hand back the old pending key.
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
  std::string t = title.substr(0, utf8_prefix_columns(title, space));
  int start = w->col + (space - utf8_columns(t)) / 2;
  put_text(w->row, start, t, w->border_attr, w->col + w->width + 2);
}

void wn_close(Window* w) {
  if (w == nullptr) return;
  size_t i = 0;
  for (int r = 0; r < w->saved_rows; ++r)
    for (int c = 0; c < w->saved_cols; ++c, ++i) {
      int rr = w->row + r, cc = w->col + c;
      if (rr < kScreenRows && cc < kScreenCols) restore_cell(rr, cc, w->saved[i]);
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
    if (w->cur_row >= 0 && w->cur_row < w->height && w->cur_col >= 0 && w->cur_col < w->width) {
      std::string_view rest(p);
      size_t i = 0;
      int cols = put_char(w->row + 1 + w->cur_row, w->col + 1 + w->cur_col, rest, &i, w->attr,
                          w->col + 1 + w->width);
      if (cols == 0) {  // a wide character at the edge
        i = utf8_next(rest, 0);
        cols = 1;
      }
      p += i - 1;
      w->cur_col += cols;
    } else {
      p += utf8_next(std::string_view(p), 0) - 1;
      ++w->cur_col;
    }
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
int screen_row(const Window* w, int row) {
  return w->row + 1 + row;
}
int screen_col(const Window* w, int col) {
  return w->col + 1 + col;
}

// Draws text padded with `fill` to `length` columns at (row, col) of the
// window, clipped at the window's right edge.
void draw_field_line(const Window* w, int row, int col, std::string_view text, int length, char fill,
                     int attr) {
  int limit = std::min(screen_col(w, col + length), w->col + w->width + 1);
  int c = screen_col(w, col);
  c += put_text(screen_row(w, row), c, text, attr, limit);
  for (; c < limit; ++c) put_cell(screen_row(w, row), c, static_cast<unsigned char>(fill), attr);
}

// The text of a field buffer: what it held, made printable, cut to
// `length` columns, without the padding.
std::string field_text(const char* buffer, int length, char fill) {
  std::string t = utf8_sanitize(buffer);
  t.resize(utf8_prefix_columns(t, length));
  size_t end = t.find_last_not_of(fill);
  t.resize(end == std::string::npos ? 0 : end + 1);
  return t;
}

// Writes text back into a field buffer, padded with `fill` to `length`
// columns. Requires: the buffer holds 4 x length + 1 bytes.
void store_field(char* buffer, const std::string& text, int length, char fill) {
  std::string t = text.substr(0, utf8_prefix_columns(text, length));
  t.append(static_cast<size_t>(length - utf8_columns(t)), fill);
  std::memcpy(buffer, t.data(), t.size());
  buffer[t.size()] = '\0';
}

void pad(char* buffer, int length, char fill) {
  store_field(buffer, field_text(buffer, length, fill), length, fill);
}

constexpr int kFieldAttr = 0x70;  // the field being edited: black on light grey

// Characters that a paste brings into a field: line ends and tabs become
// blanks, other control characters are dropped; so are characters a field
// cannot hold (invalid bytes, combining marks, and beyond ASCII where the
// terminal does not show UTF-8), which *left_out counts.
std::string paste_characters(const std::string& text, int* left_out) {
  std::string out;
  *left_out = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = utf8_decode(text, i, &cp);
    if (cp == '\n' || cp == '\r' || cp == '\t') {
      if (!(cp == '\n' && !out.empty() && text[i - 1] == '\r')) out += ' ';
    } else if (utf8_char_printable(cp) && (cp < 128 || scr_utf8())) {
      out.append(text, i, n);
    } else if (cp >= 32 && cp != 127) {
      ++*left_out;
    }
    i += n;
  }
  return out;
}

// A text box of `lines.size()` lines of `width` columns with a cursor
// (line, byte offset at a character boundary).
struct TextBox {
  std::vector<std::string> lines;
  int width;
  int line = 0;
  size_t pos = 0;

  bool blank(size_t i) const { return lines[i].find_first_not_of(' ') == std::string::npos; }

  // Moves what does not fit of line i on to the lines below, keeping the
  // text the join makes of them. False when the last line would overflow.
  bool reflow(size_t i) {
    for (; i < lines.size(); ++i) {
      while (utf8_columns(lines[i]) > width) {
        std::string& s = lines[i];
        size_t t = s.find_last_not_of(' ') + 1;
        if (utf8_columns(std::string_view(s).substr(0, t)) <= width) {
          // Only blanks beyond the edge: the line's end stands for the
          // first of them (the join puts it back), the others lead the
          // next line. A cursor that would come to stand right before the
          // next line's text gets one blank more after it, so that what is
          // typed there does not run into that text's first word.
          const size_t extra = s.size() - t - 1;
          if (i + 1 < lines.size()) {
            std::string& next = lines[i + 1];
            const bool next_blank = blank(i + 1);
            const bool moves = line == static_cast<int>(i) && pos > t;
            const size_t at = moves ? std::min(pos - t - 1, extra) : 0;
            const size_t lead = extra + (moves && !next_blank && at == extra && next[0] != ' ' ? 1 : 0);
            if (line == static_cast<int>(i) + 1) pos = next_blank ? 0 : pos + lead;
            if (moves) {
              line = static_cast<int>(i) + 1;
              pos = at;
            }
            next = std::string(lead, ' ') + (next_blank ? std::string() : next);
            s.resize(t);
            break;
          }
          // The last line keeps the blanks that fit, so that a cursor after
          // them never comes back to the last word; one beyond the edge
          // finds the box full.
          const size_t cut = utf8_prefix_columns(s, width);
          if (line == static_cast<int>(i) && pos > cut) return false;
          s.resize(cut);
          break;
        }
        if (i + 1 >= lines.size()) return false;
        // s is s[0, keep) + one blank + s[from, t): the last word after the
        // first blank of the last run of blanks that has text before it;
        // else (one word wider than the line) its last character alone.
        size_t keep = std::string::npos, from = std::string::npos;
        size_t k = s.find_last_of(' ', t - 1);
        if (k != std::string::npos) {
          size_t before = s.find_last_not_of(' ', k);
          if (before != std::string::npos) keep = before + 1, from = before + 2;
        }
        if (keep == std::string::npos) keep = from = utf8_prev(s, t);
        std::string moved = s.substr(from, t - from);
        std::string& next = lines[i + 1];
        const bool next_blank = blank(i + 1);
        if (line == static_cast<int>(i) + 1) pos = next_blank ? 0 : pos + moved.size() + 1;
        if (line == static_cast<int>(i) && pos >= from) {
          line = static_cast<int>(i) + 1;
          pos = std::min(pos, t) - from;
        } else if (line == static_cast<int>(i) && pos > keep) {
          pos = keep;
        }
        next = next_blank ? moved : moved + " " + next;
        s.resize(keep);
      }
    }
    return true;
  }

  // Inserts text at the cursor, one character at a time. False, with
  // the box as it was before the character that did not fit, when the
  // box is full.
  bool insert(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
      size_t n = utf8_next(text, i) - i;
      TextBox before = *this;
      lines[static_cast<size_t>(line)].insert(pos, text, i, n);
      pos += n;
      if (!reflow(static_cast<size_t>(line))) {
        *this = before;
        return false;
      }
      i += n;
    }
    return true;
  }

  // The cursor on line l at (at most) screen column col, within the line's
  // end plus one.
  void go(int l, int col) {
    line = l;
    const std::string& s = lines[static_cast<size_t>(l)];
    pos = utf8_prefix_columns(s, col);
  }
  int column() const {
    return utf8_columns(std::string_view(lines[static_cast<size_t>(line)]).substr(0, pos));
  }
};

// What ended an edit: a key code for the form (negative for the extended
// ones: -72 Up, -80 Down, -15 Shift-Tab).
int edit_box(const Window* w, int row, int col, TextBox* box, char fill) {
  const int n = static_cast<int>(box->lines.size());
  const bool multi = n > 1;
  for (;;) {
    for (int i = 0; i < n; ++i)
      draw_field_line(w, row + i, col, box->lines[static_cast<size_t>(i)], box->width, fill,
                      i == box->line ? kFieldAttr : w->attr);
    int cur = std::min(screen_col(w, col + box->column()), w->col + w->width);
    wn_cursor(screen_row(w, row + box->line), cur);
    backend_flush();
    Key k = read_key();
    std::string& s = box->lines[static_cast<size_t>(box->line)];
    const std::string full = multi ? "The verse is full: nine lines of 40 columns." : "The field is full.";
    if (is_paste(k)) {
      int left_out = 0;
      if (!box->insert(paste_characters(scr_paste_text(k), &left_out))) {
        scr_beep();
        scr_message(multi ? "The rest of the paste does not fit: the verse is full."
                          : "The rest of the paste does not fit.");
      } else if (left_out > 0) {
        scr_beep();
        scr_message("Characters this field cannot hold were left out of the paste.");
      }
      continue;
    }
    if (!k.extended) {
      if (k.code == KEY_CODE_ESC) return k.code;
      if (k.code == KEY_CODE_ENTER || k.code == KEY_CODE_TAB) {
        if (multi && box->line + 1 < n) {
          box->go(box->line + 1, 0);
          continue;
        }
        return k.code;
      }
      if (k.code == KEY_CODE_BACKSPACE || k.code == 127) {
        if (box->pos > 0) {
          size_t p = utf8_prev(s, box->pos);
          s.erase(p, box->pos - p);
          box->pos = p;
        }
        continue;
      }
      if (k.code >= 32 && k.code != 127) {
        char32_t cp = static_cast<char32_t>(k.code);
        if (!utf8_char_printable(cp) || (cp >= 128 && !scr_utf8())) {
          scr_beep();
          continue;
        }
        if (!box->insert(utf8_encode(cp))) {
          scr_beep();
          scr_message(full);
        }
      }
      continue;
    }
    switch (k.code) {
      case KEY_CODE_DOWN:
        if (multi && box->line + 1 < n) {
          box->go(box->line + 1, box->column());
          break;
        }
        return -KEY_CODE_DOWN;
      case KEY_CODE_UP:
        if (multi && box->line > 0) {
          box->go(box->line - 1, box->column());
          break;
        }
        return -KEY_CODE_UP;
      case KEY_CODE_SHIFT_TAB:
        if (multi && box->line > 0) {
          box->go(box->line - 1, 0);
          break;
        }
        return -KEY_CODE_SHIFT_TAB;
      case KEY_CODE_LEFT:
        box->pos = utf8_prev(s, box->pos);
        break;
      case KEY_CODE_RIGHT:
        box->pos = utf8_next(s, box->pos);
        break;
      case KEY_CODE_HOME:
        box->pos = 0;
        break;
      case KEY_CODE_END:
        box->pos = s.find_last_not_of(' ') + 1;
        break;
      case KEY_CODE_DEL:
        if (box->pos < s.size()) s.erase(box->pos, utf8_next(s, box->pos) - box->pos);
        break;
      default:
        break;
    }
  }
}

int prompt_columns(const FormField& f) {
  return utf8_columns(f.prompt);
}

// Edits a field; returns the ending code as edit_box does. start_line < 0
// starts on the last line.
int edit_field(const FormField& f, int start_line) {
  const int lines = f.multi ? f.lines : 1;
  char** buffers = f.multi ? f.buffers : const_cast<char**>(&f.single);
  TextBox box;
  box.width = f.length;
  for (int i = 0; i < lines; ++i) box.lines.push_back(field_text(buffers[i], f.length, f.fill));
  box.line = start_line < 0 ? lines - 1 : std::min(start_line, lines - 1);
  box.pos = 0;
  int r = edit_box(f.w, f.row, f.col + prompt_columns(f), &box, f.fill);
  for (int i = 0; i < lines; ++i) {
    store_field(buffers[i], box.lines[static_cast<size_t>(i)], f.length, f.fill);
    draw_field_line(f.w, f.row + i, f.col + prompt_columns(f), box.lines[static_cast<size_t>(i)], f.length,
                    f.fill, f.w->attr);
  }
  return r;
}

void draw_field(const FormField& f) {
  put_text(screen_row(f.w, f.row), screen_col(f.w, f.col), f.prompt, f.prompt_attr,
           f.w->col + f.w->width + 1);
  int prompt_len = prompt_columns(f);
  if (!f.multi) {
    draw_field_line(f.w, f.row, f.col + prompt_len, field_text(f.single, f.length, f.fill), f.length, f.fill,
                    f.w->attr);
    return;
  }
  for (int i = 0; i < f.lines; ++i)
    draw_field_line(f.w, f.row + i, f.col + prompt_len, field_text(f.buffers[i], f.length, f.fill), f.length,
                    f.fill, f.w->attr);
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

int wns_gtext(int mode, Form* form, int k, Window* w, int row, int col, const std::string& prompt,
              int prompt_attr, char fill, int length, char* buffer) {
  if (w == nullptr || length < 1 || length >= 80) return -1;
  pad(buffer, length, fill);
  return add_or_edit(mode, form, k,
                     FormField{false, w, row, col, prompt, prompt_attr, fill, length, 1, nullptr, buffer});
}

int wns_gmltext(int mode, Form* form, int k, Window* w, int row, int col, const std::string& prompt,
                int prompt_attr, char fill, int length, int lines, char** buffers) {
  if (w == nullptr || length < 1 || length >= 80 || lines < 1) return -1;
  for (int i = 0; i < lines; ++i) pad(buffers[i], length, fill);
  return add_or_edit(
      mode, form, k,
      FormField{true, w, row, col, prompt, prompt_attr, fill, length, lines, buffers, nullptr});
}

int wn_gbool(Window* w, int row, int col, const std::string& prompt, int prompt_attr, char fill,
             char* buffer) {
  if (w == nullptr) return -1;
  put_text(screen_row(w, row), screen_col(w, col), prompt, prompt_attr, w->col + w->width + 1);
  int at = col + utf8_columns(prompt);
  char shown = buffer[0] != '\0' ? buffer[0] : fill;
  for (;;) {
    char text[2] = {shown, '\0'};
    draw_field_line(w, row, at, text, 1, fill, kFieldAttr);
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
  draw_field_line(w, row, at, text, 1, fill, w->attr);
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
    for (int c = 0; c < kScreenCols; ++c) restore_cell(kScreenRows - 1, c, saved[static_cast<size_t>(c)]);
    if (!k.extended && k.code == KEY_CODE_ENTER) return 1;
    if (!k.extended && k.code == KEY_CODE_ESC) return -2;
  }
}
