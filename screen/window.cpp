// SPDX-License-Identifier: MIT
// The window kit: bordered windows, with a drop shadow on request, that
// keep the cells they cover and put them back when closed; text written
// at a window's own position, clipped at its interior.
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "common/utf8.h"
#include "screen/backend.h"
#include "screen/internal.h"
#include "screen/screen.h"

using namespace screen_model;

namespace {
// Windows still open.
std::vector<Window*> g_windows;
}  // namespace

// The name is qualified because only namespace screen_model is opened here by a using directive,
// and a definition needs more than that. It passes the whole list of windows not yet closed.
void screen_model::free_windows() {
  free_all(&g_windows);
}

// Only the model's cells change. Windows already open keep the cells they saved, so closing one
// later puts back what stood there before the clear.
void wn_clear_screen(int attr) {
  for (auto& row : g_cells)
    for (Cell& c : row) c = Cell{' ', static_cast<unsigned char>(attr)};
}

// Takes screen coordinates. The position that wn_printf writes at belongs to each window and does
// not follow this cursor.
void wn_cursor(int row, int col) {
  g_row = row;
  g_col = col;
  backend_cursor(row, col);
}

Window* wn_open(int option, int row, int col, int width, int height, int attr, int border_attr) {
  const bool shadow = option == 510;
  // The 2 is the border, so at row 0 the tallest interior is 23 rows (0 + 23 + 2 = 25). The shadow
  // is not counted here; where it would leave the screen it is cut off below.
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
  // The shadow adds one row below and two columns to the right. With row 2, column 5, width 10 and
  // height 3, the saved block is 6 x 14 cells: rows 2-7, columns 5-18.
  w->saved_rows = height + 2 + (shadow ? 1 : 0);
  w->saved_cols = width + 2 + (shadow ? 2 : 0);
  for (int r = 0; r < w->saved_rows; ++r)
    for (int c = 0; c < w->saved_cols; ++c) {
      int rr = row + r, cc = col + c;
      // The copy must be taken before anything is drawn. Positions off the screen get a filler
      // cell, so that the index stays in step with the loop in wn_close.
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
    // The shadow keeps the character beneath and changes its attribute to 0x08, dark grey on
    // black. It starts one row down and two columns in, which makes it look cast to the lower
    // right.
    for (int r = row + 1; r <= bottom + 1 && r < kScreenRows; ++r)
      for (int c = right + 1; c <= right + 2 && c < kScreenCols; ++c) put_cell(r, c, g_cells[r][c].ch, 0x08);
    if (bottom + 1 < kScreenRows)
      for (int c = col + 2; c <= right; ++c) put_cell(bottom + 1, c, g_cells[bottom + 1][c].ch, 0x08);
  }
  return w;
}

void wn_title(Window* w, const std::string& title) {
  if (w == nullptr) return;
  // A title may take the whole top border, corners included. Widths are screen columns, not bytes:
  // a title of 5 columns over a space of 12 starts 3 columns in, and the odd column is left on the
  // right.
  int space = w->width + 2;
  std::string t = title.substr(0, utf8_prefix_columns(title, space));
  int start = w->col + (space - utf8_columns(t)) / 2;
  put_text(w->row, start, t, w->border_attr, w->col + w->width + 2);
}

// Windows that overlap must be closed in the reverse order of opening, since the saved cells are
// written over whatever is there now. The pointer is dead afterwards.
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

// The position is relative to the interior and may lie outside it; wn_printf checks it at each
// character.
void wn_locate(Window* w, int row, int col) {
  if (w == nullptr) return;
  w->cur_row = row;
  w->cur_col = col;
}

void wn_printf(Window* w, const char* format, ...) {
  if (w == nullptr) return;
  // Text beyond 511 bytes is cut off.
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
    // Text does not wrap: past the right edge it is dropped, while the position still advances
    // until a newline starts the next row.
    if (w->cur_row >= 0 && w->cur_row < w->height && w->cur_col >= 0 && w->cur_col < w->width) {
      std::string_view rest(p);
      size_t i = 0;
      int cols = put_char(w->row + 1 + w->cur_row, w->col + 1 + w->cur_col, rest, &i, w->attr,
                          w->col + 1 + w->width);
      if (cols == 0) {  // a wide character at the edge
        i = utf8_next(rest, 0);
        cols = 1;
      }
      // One less than the character's bytes, because the loop's own ++p takes the last one.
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

// Cells already drawn keep their colours; the new ones show from the next wn_printf, wn_clr or
// wn_title on.
void wn_color(Window* w, int attr, int border_attr) {
  if (w == nullptr) return;
  w->attr = attr;
  w->border_attr = border_attr;
}
