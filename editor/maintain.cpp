// SPDX-License-Identifier: MIT
// Adding a topic, deleting a topic with its verses, deleting a verse; and
// the two help windows.
#include <cstring>
#include <string>

#include "editor/editor.h"
#include "screen/screen.h"
#include "verse/schema.h"

namespace {

// Carries out the additions and deletions chosen on the grid and the verse list, and shows their
// help. The routines take their subject from g_ve, so current_topic and current_verse_no must be
// set before a deletion. Both deletions pass through ask() first, then find the record by index
// and delete at the cursor. Only the tables change here; the topic list in memory stays as it was
// loaded.
const char* topic_name() {
  return g_ve.topics.names[g_ve.current_topic];
}

// What the status line says when a change did not reach the disk: `what`
// ends "could not be ..." (at most 72 columns in all).
std::string not_written(const char* what) {
  if (db_errno == DBE_STALE_INDEX) return "NOT written: the index needs vu_diz rebuild; leave and run it.";
  return std::string("NOT written: ") + what + " on the disk.";
}

// Keeps a message for the grid to show when it is drawn again.
void tell_grid(const std::string& text) {
  ve_copy(g_ve.failed_status, text.c_str(), static_cast<int>(sizeof g_ve.failed_status));
}

// The answer starts as "N", so a prompt left unchanged counts as a refusal; only a capital Y
// confirms.
bool ask(const char* prompt, int row, int col) {
  Window* w = wn_open(510, row, col, 29, 3, 0x07, 0x07);
  char answer[2] = "N";
  wn_gbool(w, 1, 1, prompt, 0x30, ' ', answer);
  wn_close(w);
  return answer[0] == 'Y';
}

}  // namespace

void ve_add_topic() {
  Window* w = wn_open(510, 9, 23, 29, 3, 0x07, 0x07);
  char name[13 * kUtf8Max + 1] = "";
  ts_status_line(24, 8, "Enter a name for the new topic.");
  wns_gtext(2, nullptr, 0, w, 1, 1, "Topic: ", 0x30, ' ', 13, name);
  if (name[0] == ' ' || name[0] == '\0') {
    wn_close(w);
    return;
  }
  std::string trimmed = name;
  trimmed.erase(trimmed.find_last_not_of(' ') + 1);
  for (int i = 0; i <= g_ve.topics.last; ++i) {
    if (ve_same_folded(trimmed.c_str(), g_ve.topics.names[i])) {  // the index could not tell them apart
      wn_clr(w);
      wn_locate(w, 1, 1);
      wn_printf(w, "%s", "Topic is already on file!");
      scr_beep();  // the message's bell
      ts_getkey();
      wn_close(w);
      return;  // a name already in the list is not added again
    }
  }
  if (g_ve.highest_topic_no >= kMaxNumber) {
    wn_close(w);
    ts_status_line(24, 8, "No more topic numbers: 999 is the highest.");
    ts_getkey();
    return;
  }
  ++g_ve.highest_topic_no;
  std::string number = std::to_string(g_ve.highest_topic_no);
  const TopicValues f = topic_record(trimmed.c_str(), number.c_str());
  // On the disk before the next key, as a saved verse is; a topic whose
  // flush failed is taken out again, so that it is there whole or not at all.
  int16_t saved = db_add(g_ve.topic_db, g_ve.topic_idx, f.data());
  if (saved == 1 && db_flush(g_ve.topic_db) != 1) {
    saved = -1;
    const int16_t error = db_errno;
    if (db_delete(g_ve.topic_db, g_ve.topic_idx) == 1) db_flush(g_ve.topic_db);
    db_errno = error;
  }
  if (saved != 1) tell_grid(not_written("the new topic could not be saved"));
  g_ve.redraw_needed = true;
  wn_close(w);
}

void ve_delete_topic() {
  char name[kTopicNameSize];
  ve_copy(name, topic_name(), kTopicNameSize);
  ts_status_line(24, 8, std::string("Current Topic: ") + name);
  if (!ask("Delete this Topic (Y/N)? ", 18, 46)) return;
  char buffer[kVerseRecordSize];
  char* fields[kMaxFields];
  const char* key[] = {name, "", "", nullptr};
  // The verses go first and are on the disk before the topic goes: a topic
  // is never deleted while verses of it stay (they would be hidden).
  bool ok = true;
  if (db_find(g_ve.verse_db, g_ve.verse_idx, key) == DB_NEAR) {
    // Walk every verse whose topic compares equal under the index's folding
    // comparison; delete those of this topic exactly, step over the others.
    for (int guard = 0; guard < 100000; ++guard) {
      if (!ve_read_record(g_ve.verse_db, g_ve.verse_idx, fields, buffer, sizeof buffer)) break;
      if (!ve_same_folded(fields[verse_field::kTopic], name)) break;
      if (std::strcmp(fields[verse_field::kTopic], name) == 0) {
        if (db_delete(g_ve.verse_db, g_ve.verse_idx) != 1) {  // the cursor moves on by itself
          ok = false;
          break;
        }
      } else if (db_next(g_ve.verse_db, g_ve.verse_idx) == DB_AFTER_LAST) {
        break;
      }
    }
  }
  if (db_flush(g_ve.verse_db) != 1) ok = false;
  if (!ok) {
    tell_grid(not_written("the topic's verses could not all be deleted"));
    return;
  }
  bool deleted = true;
  for (int16_t r = db_first(g_ve.topic_db, g_ve.topic_idx); r != DB_AFTER_LAST && r != -1;
       r = db_next(g_ve.topic_db, g_ve.topic_idx)) {
    if (!ve_read_record(g_ve.topic_db, g_ve.topic_idx, fields, buffer, sizeof buffer)) continue;
    if (std::strcmp(fields[topic_field::kName], name) == 0) {
      deleted = db_delete(g_ve.topic_db, g_ve.topic_idx) == 1;
      break;
    }
  }
  if (db_flush(g_ve.topic_db) != 1 || !deleted) tell_grid(not_written("the topic could not be deleted"));
}

void ve_delete_verse(const char* reference) {
  if (std::strcmp(reference, kNewVerse) == 0) return;
  ts_status_line(24, 8, std::string("Current Verse: ") + reference);
  if (ask("Delete this Verse (Y/N)? ", 9, 23)) {
    const char* key[] = {topic_name(), g_ve.current_verse_no, "", nullptr};
    bool ok = true;
    if (db_find(g_ve.verse_db, g_ve.verse_idx, key) == DB_EXACT)
      ok = db_delete(g_ve.verse_db, g_ve.verse_idx) == 1;
    if (db_flush(g_ve.verse_db) != 1) ok = false;
    if (!ok) {
      ts_status_line(24, 8, not_written("the verse could not be deleted"));
      return;
    }
  }
  ts_status_line(24, 8, "Arrow UP or DOWN, <ENTER> to select, <DEL> to delete.");
}

void ve_help(int kind) {
  static const char* const kTopics[] = {
      "You may choose a topic by using the arrow keys",
      "to move up down left or right. Press the Enter",
      "key over your choice to view the verses in that",
      "topic.  You may use [INS] to add a topic, and",
      "the [DEL] key to remove one.",
  };
  static const char* const kVerses[] = {
      "Use the up and down arrow to move to the verse", "reference that you wish to edit.  Press Enter",
      "to open the editing window.  You must follow a", "couple of basic rules.  All words must have only",
      "one space between and no words over 16 chars.",
  };
  Window* w = wn_open(510, 5, 15, 51, 5, 0x30, 0x37);
  const char* const* lines = kind == 1 ? kTopics : kVerses;
  // Both texts have exactly five lines, matching this count and the window's height; change them
  // together.
  for (int i = 0; i < 5; ++i) {
    wn_locate(w, i, 2);
    wn_printf(w, "%s", lines[i]);
  }
  ts_getkey();
  wn_close(w);
}
