// SPDX-License-Identifier: MIT
// The field editors of forms: one-line and multi-line text fields edited
// as one text box that moves words on to the next line, the yes/no
// field, and the form that edits its fields in order and asks for the
// accept key.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/utf8.h"
#include "screen/backend.h"
#include "screen/internal.h"
#include "screen/screen.h"

using namespace screen_model;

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
// Forms still open.
std::vector<Form*> g_forms;
}  // namespace

void screen_model::free_forms() {
  free_all(&g_forms);
}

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

// Characters that a paste brings into a field, in composed form ("e" and
// U+0301 become U+00E9): line ends and tabs become blanks, other control
// characters are dropped; so are characters a field cannot hold (invalid
// bytes, marks that compose with nothing, format and direction characters,
// and beyond ASCII where the terminal does not show UTF-8), which
// *left_out counts.
std::string paste_characters(const std::string& pasted, int* left_out) {
  const std::string text = utf8_nfc(pasted);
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

  // A mark typed after a character: the two made one composed character
  // in place of the one before the cursor, the line reflowed. False, with
  // the box as it was, when they do not compose into one printable
  // character or the result does not fit.
  bool compose(char32_t mark) {
    std::string& s = lines[static_cast<size_t>(line)];
    if (pos == 0) return false;
    const size_t p = utf8_prev(s, pos);
    const std::string composed = utf8_nfc(s.substr(p, pos - p) + utf8_encode(mark));
    char32_t cp;
    if (composed.empty() || utf8_decode(composed, 0, &cp) != composed.size() || !utf8_char_printable(cp))
      return false;
    TextBox before = *this;
    s.replace(p, pos - p, composed);
    pos = p + composed.size();
    if (!reflow(static_cast<size_t>(line))) {
      *this = before;
      return false;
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
        if (cp >= 128 && !scr_utf8()) {
          scr_beep();
          continue;
        }
        if (!utf8_char_printable(cp)) {
          // A combining accent typed after its letter makes one character
          // with it; anything else the field cannot hold is refused.
          if (utf8_category(cp) != Utf8Category::kMark || !box->compose(cp)) scr_beep();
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
