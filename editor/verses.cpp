// SPDX-License-Identifier: MIT
// The verse list: the verses of the chosen topic by reference in a window
// in the lower right, "< Enter a NEW Verse >" first while the topic has
// fewer than seven, rebuilt from the table after every key but Esc.
#include <cstring>

#include "common/utf8.h"
#include "editor/editor.h"
#include "editor/key_bindings.h"
#include "screen/screen.h"
#include "verse/schema.h"

namespace {

struct Row {
  char number[kNumberSize];
  char reference[kReferenceSize];
  // The number on file does not fit three digits (another program wrote
  // it): the verse is shown but never saved or deleted under a cut number,
  // which could be another verse's.
  bool number_cut;
};

enum class ListAction { kNone, kUp, kDown, kEdit, kDelete, kHelp, kClose };

// Plain characters with the same codes act alike, as in the topic grid.
constexpr KeyBinding<ListAction> kListKeys[] = {
    {KEY_CODE_UP, ListAction::kUp},      {KEY_CODE_DOWN, ListAction::kDown},
    {KEY_CODE_ENTER, ListAction::kEdit}, {KEY_CODE_DEL, ListAction::kDelete},
    {KEY_CODE_F1, ListAction::kHelp},    {KEY_CODE_ESC, ListAction::kClose},
};

// Reads the topic's verses into rows; returns their number (at most 7).
int load_rows(const char* topic, Row rows[kVerseRows]) {
  int n = 0;
  const char* key[] = {topic, "", "", nullptr};
  if (db_find(g_ve.verse_db, g_ve.verse_idx, key) == DB_NEAR) {
    char buffer[kVerseRecordSize];
    char* fields[kMaxFields];
    // The index folds letters, so the verses of topics whose names differ
    // only in case interleave: walk all that compare equal, keep our own.
    for (int guard = 0; n < kVerseRows && guard < 100000; ++guard) {
      if (!ve_read_record(g_ve.verse_db, g_ve.verse_idx, fields, buffer, sizeof buffer)) break;
      if (!ve_same_folded(fields[verse_field::kTopic], topic)) break;
      if (std::strcmp(fields[verse_field::kTopic], topic) == 0) {
        ve_copy(rows[n].number, fields[verse_field::kNumber], kNumberSize);
        ve_copy(rows[n].reference, fields[verse_field::kReference], kReferenceSize);
        rows[n].number_cut = std::strlen(fields[verse_field::kNumber]) >= static_cast<size_t>(kNumberSize);
        ++n;
      }
      if (db_next(g_ve.verse_db, g_ve.verse_idx) == DB_AFTER_LAST) break;
    }
  }
  if (n < kVerseRows) {
    std::memmove(&rows[1], &rows[0], sizeof(Row) * static_cast<size_t>(n));
    ve_copy(rows[0].number, " ", sizeof rows[0].number);
    ve_copy(rows[0].reference, kNewVerse, sizeof rows[0].reference);
    rows[0].number_cut = false;
    ++n;
  }
  return n;
}

void draw_row(Window* w, const Row& r, int i, bool selected) {
  std::string ref(r.reference);
  ref.resize(utf8_prefix_columns(ref, 23));  // the window's edge
  if (selected) {
    wn_color(w, 0x70, 0x07);
    wn_locate(w, i, 1);
    wn_printf(w, "%s", std::string(24, ' ').c_str());
  } else {
    wn_color(w, 0x07, 0x07);
  }
  wn_locate(w, i, 2);
  wn_printf(w, "%s", ref.c_str());
  wn_color(w, 0x07, 0x07);
}

}  // namespace

void ve_verse_list() {
  char topic[kTopicNameSize];
  ve_copy(topic, g_ve.topics.names[g_ve.current_topic], kTopicNameSize);
  if (std::strcmp(topic, kNewTopic) == 0) {
    ve_add_topic();
    return;
  }
  Window* w = wn_open(0, 14, 52, 25, 7, 0x07, 0x07);
  wn_title(w, std::string("> ") + topic + " <");
  ts_status_line(24, 8, "Arrow UP or DOWN, <ENTER> to select, <DEL> to delete.");
  int sel = 0;
  Row rows[kVerseRows];
  for (;;) {
    int n = load_rows(topic, rows);
    if (sel >= n) sel = n - 1;  // a deletion shortened the list
    wn_color(w, 0x07, 0x07);
    wn_clr(w);
    for (int i = 0; i < n; ++i) draw_row(w, rows[i], i, false);
    draw_row(w, rows[sel], sel, true);
    Key k = ts_getkey();
    switch (action_for<ListAction>(kListKeys, k, ListAction::kNone)) {
      case ListAction::kUp:
        sel = sel - 1 < 0 ? n - 1 : sel - 1;
        break;
      case ListAction::kDown:
        sel = sel + 1 >= n ? 0 : sel + 1;
        break;
      case ListAction::kEdit:
        if (rows[sel].number_cut) {
          ts_status_line(24, 8, "Its number has more than three digits: vu_diz check tells more.");
          break;
        }
        ve_edit_verse(rows[sel].number, rows[sel].reference);
        break;
      case ListAction::kDelete:
        if (rows[sel].number_cut) {
          ts_status_line(24, 8, "Its number has more than three digits: vu_diz check tells more.");
          break;
        }
        ve_copy(g_ve.current_verse_no, rows[sel].number, kNumberSize);
        ve_delete_verse(rows[sel].reference);
        ve_help(2);
        break;
      case ListAction::kHelp:
        ve_help(2);
        break;
      case ListAction::kClose:
        wn_close(w);
        return;
      case ListAction::kNone:
        break;
    }
  }
}
