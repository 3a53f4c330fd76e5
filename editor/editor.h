// SPDX-License-Identifier: MIT
// The verse editor's program state and the routines of its screens.
//
// Buffers hold the screens' widths in characters of UTF-8, four bytes
// each at most; everything copied into them from a table is cut to fit, at
// a character boundary, so that no record can overrun them. The screen
// layer shows every control character and invalid byte as '?', so that
// nothing from a table reaches the terminal as a control byte.
#pragma once

#include <cstdint>
#include <string>

#include "recmgr/recmgr.h"

constexpr int kTopicSlots = 60;
constexpr int kUtf8Max = 4;                        // bytes of one character at most
constexpr int kTopicNameSize = 16 * kUtf8Max + 1;  // 16 characters and a terminator
constexpr int kNumberSize = 4;                     // 3 digits and a terminator
constexpr int kVerseRows = 7;
constexpr int kReferenceSize = 25 * kUtf8Max + 1;   // 25 characters and a terminator
constexpr int kVerseTextSize = 368 * kUtf8Max + 2;  // 368 characters and two zero bytes
// The longest verse record (3 + 16 + 25 + 368 characters and four
// terminators) and room.
constexpr int kVerseRecordSize = 3 + (16 + 25 + 368) * kUtf8Max + 4 + 16;
constexpr int kMaxNumber = 999;
constexpr int kMaxFields = 8;  // field pointers for a record read (4 fields and room)

struct TopicList {
  char names[kTopicSlots][kTopicNameSize];
  char numbers[kTopicSlots][kNumberSize];
  int last;
};

struct EditorState {
  char translation_code[4];
  DbTable* topic_db;
  DbIndex* topic_idx;
  DbTable* verse_db;
  DbIndex* verse_idx;
  TopicList topics;
  int current_topic;
  char current_verse_no[kNumberSize];
  char verse_text[kVerseTextSize];
  int16_t record_length;
  int highest_topic_no;
  int highest_verse_no;
  bool redraw_needed;
  // A write that failed in a dialog the grid replaces on closing: the grid
  // shows it on the status line instead of its own help line, once.
  char failed_status[81];
  // The tables were rebuilt at this start (a session had been cut off):
  // never asked twice.
  bool rebuilt;
};

extern EditorState g_ve;

// Said after the screen ends when the database files are missing (where
// the editor looked, how to make a database); empty: nothing more.
void ve_set_missing_help(const std::string& text);

extern const char* const kNewTopic;  // "< New Topic >"
extern const char* const kNewVerse;  // "< Enter a NEW Verse >"

// Start-up, main loop and exit.
int ve_run();  // returns the exit status (the virtual back end) or exits
void ve_draw_main();
void ve_choose_translation();
void ve_open_tables();
[[noreturn]] void ve_quit();  // the exit routine with status 0
// The exit routine: tables flushed and closed, terminal restored, the NIV
// notice when NIV was the translation; ends the program with `status`.
[[noreturn]] void ve_quit_status(int status);

// Screens.
void ve_load_topics();
void ve_topic_grid();
void ve_verse_list();
void ve_edit_verse(const char* number, const char* reference);
// Reads the current verse's text into g_ve.verse_text, made printable;
// false when that is not the stored text as it stands (or none was read).
bool ve_load_verse_text();
void ve_add_topic();
void ve_delete_topic();
void ve_delete_verse(const char* reference);
void ve_help(int kind);

// Helpers shared by the screens.
int ve_number(const char* text);  // decimal, leading blanks skipped, 0 without digits
// Copies at most size - 1 bytes of src, never cutting a character in two.
// The bytes stay as they are, so that a name still finds its records; the
// screen layer shows them safely.
void ve_copy(char* dest, const char* src, int size);
// Whether two names are equal with A-Z taken as a-z, as the indexes
// compare them.
bool ve_same_folded(const char* a, const char* b);
// Reads the current record of an index into fields (kMaxFields pointers
// into buffer); a missing field reads as empty. Returns true when db_reclen and db_read both gave 1.
bool ve_read_record(DbTable* table, DbIndex* index, char** fields, char* buffer, int size);
