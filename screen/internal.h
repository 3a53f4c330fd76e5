// SPDX-License-Identifier: MIT
// Private to the screen layer: the cell model's cells and drawing calls,
// shared by the text-screen calls (model.cpp), the window kit
// (window.cpp) and the field editors (field.cpp).
#pragma once

#include <string_view>
#include <vector>

#include "screen/screen.h"

struct Window {
  int row = 0, col = 0, width = 0, height = 0;  // border's top-left corner; interior size
  int attr = 0, border_attr = 0;
  int cur_row = 0, cur_col = 0;
  std::vector<Cell> saved;  // what the window and its shadow covered
  int saved_rows = 0, saved_cols = 0;
};

namespace screen_model {

extern Cell g_cells[kScreenRows][kScreenCols];
extern int g_row, g_col;  // text position, 0-based

void put_cell(int row, int col, unsigned char ch, int attr);
// Puts back a cell as it was saved, a wide character's halves included.
void restore_cell(int row, int col, const Cell& cell);
// Writes the character of text at *i to (row, col), moves *i past it and
// returns the columns it took; nothing (0) when it does not fit before
// `limit`. A character that is not printable shows as '?'.
int put_char(int row, int col, std::string_view text, size_t* i, int attr, int limit);
// Writes text at (row, col) in attr, clipped at the right edge of `limit`;
// returns the columns written.
int put_text(int row, int col, std::string_view text, int attr, int limit = kScreenCols);

// The next key, pastes included.
Key read_key();
bool is_paste(const Key& k);

// Frees the windows and the forms still open (window.cpp,
// field.cpp), when the screen starts again: a run may end in the
// middle of a dialog.
void free_windows();
void free_forms();

// Deletes every object of the list and empties it.
template <class T>
void free_all(std::vector<T*>* list) {
  for (T* p : *list) delete p;
  list->clear();
}

// Takes p off the list (without deleting it).
template <class T>
void forget(std::vector<T*>* list, T* p) {
  for (auto it = list->begin(); it != list->end(); ++it)
    if (*it == p) {
      list->erase(it);
      return;
    }
}

}  // namespace screen_model
