// SPDX-License-Identifier: MIT
// The topic list and the topic grid: three columns of twenty cells, a
// highlight moved by the arrow keys, Enter to choose, Del to delete, F1 for
// help, Esc to leave.
#include <cstring>
#include <string_view>

#include "common/utf8.h"
#include "editor/editor.h"
#include "editor/key_bindings.h"
#include "screen/screen.h"
#include "verse/schema.h"

namespace {

// Fills g_ve.topics from the topic table and lets the user pick an entry from it on a grid.
// ve_load_topics stores records from slot 1 up in index order and leaves slot 0 for the new-topic
// entry; ve_topic_grid draws slots 0 to last, so loading has to come first. A choice or a deletion
// gets back to the caller through g_ve.current_topic, and a deletion also sets g_ve.redraw_needed.
enum class GridAction { kNone, kDelete, kChoose, kQuit, kHelp, kUp, kDown, kLeft, kRight };

// Plain characters with the same codes act alike ('S' is Del, 'H' Up, ...).
constexpr KeyBinding<GridAction> kGridKeys[] = {
    {KEY_CODE_DEL, GridAction::kDelete}, {KEY_CODE_ENTER, GridAction::kChoose},
    {KEY_CODE_ESC, GridAction::kQuit},   {KEY_CODE_F1, GridAction::kHelp},
    {KEY_CODE_UP, GridAction::kUp},      {KEY_CODE_DOWN, GridAction::kDown},
    {KEY_CODE_LEFT, GridAction::kLeft},  {KEY_CODE_RIGHT, GridAction::kRight},
};

// Cells fill downwards, twenty to a column: slot 27 is at row 10, column 34.
int cell_row(int i) {
  return 3 + i % 20;
}
int cell_col(int i) {
  return 9 + 25 * (i / 20);
}

// A name as its cell shows it: at most 16 columns.
std::string shown(const char* name) {
  // The limit is in screen columns, so the byte count given to substr can exceed 16 when the name
  // has multi-byte characters.
  std::string_view s(name);
  return std::string(s.substr(0, utf8_prefix_columns(s, 16)));
}

void cell(int i, int background, int foreground) {
  ts_background(background);
  ts_textcolor(foreground);
  ts_goto(cell_row(i), cell_col(i));
  ts_puts(std::string(14, ' '));
  ts_goto(cell_row(i), cell_col(i));
  ts_puts(shown(g_ve.topics.names[i]));
}

void store(int entry, char** fields) {
  ve_copy(g_ve.topics.names[entry], fields[topic_field::kName], kTopicNameSize);
  ve_copy(g_ve.topics.numbers[entry], fields[topic_field::kNumber], kNumberSize);
  int n = ve_number(fields[topic_field::kNumber]);
  if (n > g_ve.highest_topic_no) g_ve.highest_topic_no = n;
}

}  // namespace

void ve_load_topics() {
  TopicList& t = g_ve.topics;
  t.names[0][0] = '\0';
  t.last = 0;
  // With no table or no records, last stays 0 and the grid shows just the new-topic cell.
  if (g_ve.topic_db == nullptr || db_first(g_ve.topic_db, g_ve.topic_idx) != 1) return;
  char buffer[kVerseRecordSize];
  char* fields[kMaxFields];
  t.last = 1;
  if (!ve_read_record(g_ve.topic_db, g_ve.topic_idx, fields, buffer, sizeof buffer)) ve_quit();
  store(1, fields);
  while (db_next(g_ve.topic_db, g_ve.topic_idx) != DB_AFTER_LAST) {
    ++t.last;
    // When the slots run out, the entries move down by one and the new record takes the last slot.
    // The first time, this puts a real topic in slot 0, so the grid no longer adds its new-topic
    // entry; each later time, the topic in slot 0 is dropped.
    if (t.last == kTopicSlots) {
      t.last = kTopicSlots - 1;
      std::memmove(t.names[0], t.names[1], sizeof t.names[0] * (kTopicSlots - 1));
      std::memmove(t.numbers[0], t.numbers[1], sizeof t.numbers[0] * (kTopicSlots - 1));
    }
    if (!ve_read_record(g_ve.topic_db, g_ve.topic_idx, fields, buffer, sizeof buffer)) {
      scr_console_write("Error getting Topic record..");
      scr_message_at_exit("Error getting Topic record..\n");
      ve_quit_status(1);
    }
    store(t.last, fields);
  }
}

void ve_topic_grid() {
  TopicList& t = g_ve.topics;
  int cur = 0;
  // The verse list compares the chosen name with kNewTopic to start adding a topic instead.
  if (t.names[0][0] == '\0') ve_copy(t.names[0], kNewTopic, sizeof t.names[0]);
  ts_background(1);
  ts_textcolor(7);
  for (int i = 0; i <= t.last; ++i) {
    wn_cursor(cell_row(i) - 1, cell_col(i) - 1);
    ts_goto(cell_row(i), cell_col(i));
    ts_puts(shown(t.names[i]));
  }
  if (g_ve.failed_status[0] != '\0') {
    ts_status_line(24, 8, g_ve.failed_status);
    g_ve.failed_status[0] = '\0';
  } else {
    ts_status_line(24, 8, "Use the Arrow keys, <ENTER> to select, <DEL> to delete.");
  }
  ts_background(14);
  ts_textcolor(0);
  ts_goto(3, 9);
  ts_puts(shown(t.names[0]));
  for (;;) {
    Key k = ts_getkey();
    GridAction a = action_for<GridAction>(kGridKeys, k, GridAction::kNone);
    int next = cur;
    switch (a) {
      case GridAction::kDelete:
        g_ve.current_topic = cur;
        ve_delete_topic();
        g_ve.redraw_needed = true;
        return;
      case GridAction::kChoose:
        cell(cur, 1, 7);
        g_ve.current_topic = cur;
        return;
      case GridAction::kQuit:
        ve_quit();
      case GridAction::kHelp:
        ve_help(1);
        continue;
      case GridAction::kDown:
        next = cur + 1 > t.last ? 0 : cur + 1;
        break;
      case GridAction::kUp:
        next = cur - 1 < 0 ? t.last : cur - 1;
        break;
      case GridAction::kRight:
        // With last at 45, Right goes from 25 to 45, but from 26 to 6, the row's first cell.
        next = cur + 20 <= t.last ? cur + 20 : cur % 20;
        break;
      case GridAction::kLeft:
        // Left wraps to the rightmost filled cell of the row: with last at 45, 5 goes to 45 and 6
        // to 26; with last at 10, 5 stays.
        if (cur - 20 >= 0)
          next = cur - 20;
        else if (cur + 40 <= t.last)
          next = cur + 40;
        else if (cur + 20 <= t.last)
          next = cur + 20;
        break;
      case GridAction::kNone:
        continue;
    }
    // The old cell is painted first, so when next equals cur the second call puts the highlight
    // back.
    cell(cur, 1, 7);
    cur = next;
    cell(cur, 14, 0);
  }
}
