// SPDX-License-Identifier: MIT
// Start-up, translation choice, opening the tables, the main loop, the
// status line and the exit path through which every way out goes.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/utf8.h"
#include "dbfiles/records.h"
#include "editor/editor.h"
#include "platform/names.h"
#include "recmgr/filename.h"
#include "repair/repair.h"
#include "screen/screen.h"
#include "verse/schema.h"

// The editor's single shared state; ve_run resets it at the start.
EditorState g_ve;
const char* const kNewTopic = "< New Topic >";
const char* const kNewVerse = "< Enter a NEW Verse >";

namespace {

// Looked up from the current translation code at each call, so the translation must be chosen
// before ve_open_tables runs.
const char* topic_table() {
  return translation(g_ve.translation_code).topic_table;
}
const char* verse_table() {
  return translation(g_ve.translation_code).verse_table;
}

// The permission notice for the NIV text: a box of 68 columns, each text
// line 66 characters, every line after one leading blank.
std::string niv_notice() {
  const char* lines[] = {
      "  Scripture taken from the HOLY BIBLE, NEW INTERNATIONAL VERSION.",
      "  Copyright (c) 1973, 1978, 1984 by International Bible Society.",
      "  Used by permission of Zondervan Bible Publishers.",
  };
  auto repeat = [](const char* s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The double-line box in the terminal's character set.
  const bool u = scr_utf8();
  const char *tl = u ? "\u2554" : "+", *tr = u ? "\u2557" : "+", *bl = u ? "\u255a" : "+",
             *br = u ? "\u255d" : "+";
  const char *h = u ? "\u2550" : "=", *v = u ? "\u2551" : "|";
  std::string out = std::string(" ") + tl + repeat(h, 66) + tr + "\n";
  for (const char* l : lines) {
    std::string text = l;
    // Pads the text with blanks to the inner width of the box, so that the right border lines up.
    // A line longer than 66 would be cut.
    text.resize(66, ' ');
    out += std::string(" ") + v + text + v + "\n";
  }
  out += std::string(" ") + bl + repeat(h, 66) + br + "\n\n";
  return out;
}

void wait_any_key() {
  ts_getkey();
}

// Shows a leaving message on the cleared screen, waits for a key and
// leaves with status 1; the message is printed again on standard error
// once the terminal is restored, so that it stays in the shell.
std::string g_missing_help;

// Shows the message (first and second, when not null) and leaves with
// status 1 after a key; the message is repeated after the screen ends,
// followed by `after` when given.
[[noreturn]] void leave_with_message(const char* first, const char* second, const std::string& after = "") {
  ts_clear();
  scr_console_write(first);
  if (second != nullptr) scr_console_write(second);
  std::string again = first;
  if (second != nullptr) again += second;
  scr_message_at_exit(again + "\n" + after);
  wait_any_key();
  ve_quit_status(1);
}

// The practice tables of the translation that a cut-off session left
// stale; each opened and closed again.
std::vector<std::string> stale_practice_tables() {
  std::vector<std::string> out;
  const Translation& tr = translation(g_ve.translation_code);
  for (const char* name : {tr.card_table, tr.log_table}) {
    if (pf_kind((std::string(name) + ".db").c_str()) != PF_KIND_REGULAR) continue;
    DbTable* t = db_open(name);
    if (t == nullptr) continue;  // in use or unreadable: practice says so itself
    if (db_writable(t) != 1 && db_errno == DBE_STALE_INDEX) out.emplace_back(name);
    db_close(t);
  }
  return out;
}

// Asks whether tables a session cut off are to be rebuilt now; true for Y.
bool ask_rebuild() {
  Window* w = wn_open(510, 8, 12, 54, 6, 0x07, 0x07);
  if (w == nullptr) return false;
  const char* lines[] = {
      "The index files do not match the data files:",
      "a session was cut off while saving. They can be",
      "rebuilt now, as vu_diz rebuild does (the old",
      "files are kept, and what was done is shown).",
  };
  for (int i = 0; i < 4; ++i) {
    wn_locate(w, i, 1);
    wn_printf(w, "%s", lines[i]);
  }
  char answer[2] = "N";
  wn_gbool(w, 5, 1, "Rebuild the tables now (Y/N)? ", 0x30, ' ', answer);
  wn_close(w);
  return answer[0] == 'Y';
}

// The rebuild's report, every line wrapped at the screen's width, a page
// at a time, until a key after the last page.
void show_rebuild_report(bool done, const std::string& report) {
  constexpr int kWidth = 76, kFirstRow = 6, kLastRow = 22;
  std::string text = report;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> lines = utf8_wrap(text, kWidth);
  for (std::string& l : lines) l = utf8_sanitize(l);  // a control byte shows as '?'
  const size_t per_page = kLastRow - kFirstRow + 1;
  const size_t pages = std::max<size_t>(1, (lines.size() + per_page - 1) / per_page);
  for (size_t page = 0; page < pages; ++page) {
    wn_clear_screen(0x17);
    ts_status_line(1, 9, "Quivelle Verse Editor   vsn 1.00");
    ts_background(1);
    ts_textcolor(15);
    ts_goto(3, 3);
    ts_puts(done ? "The tables were rebuilt (the old files are kept):"
                 : "The rebuild could not mend everything:");
    ts_textcolor(7);
    int row = kFirstRow;
    for (size_t i = page * per_page; i < lines.size() && i < (page + 1) * per_page; ++i) {
      ts_goto(row++, 3);
      ts_puts(lines[i]);
    }
    ts_status_line(24, 8,
                   page + 1 < pages ? "Page " + std::to_string(page + 1) + " of " + std::to_string(pages) +
                                          ": press any key for more."
                                    : std::string("Press any key to go on."));
    ts_getkey();
  }
}

}  // namespace

void ve_set_missing_help(const std::string& text) {
  g_missing_help = text;
}

// Reads leading digits after optional blanks and ignores what follows: "  12a" gives 12. Null, or
// text without a leading digit, gives 0, and there are no negative results.
int ve_number(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ') ++text;
  int n = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    n = n * 10 + (*text - '0');
    // Keeps n from overflowing on long digit strings: 1234567 stops at 123456.
    if (n > 100000) break;  // far beyond any three-digit number
  }
  return n;
}

// size is the whole of dest, terminator included, and must be at least 1. A null src gives an
// empty string.
void ve_copy(char* dest, const char* src, int size) {
  size_t n = 0;
  if (src != nullptr) {
    std::string_view s(src, strnlen(src, static_cast<size_t>(size)));
    n = utf8_prefix_bytes(s, static_cast<size_t>(size - 1));
    std::memcpy(dest, src, n);
  }
  dest[n] = '\0';
}

bool ve_same_folded(const char* a, const char* b) {
  return ascii_same_folded(a, b);
}

bool ve_read_record(DbTable* table, DbIndex* index, char** fields, char* buffer, int size) {
  static char empty[1] = "";
  if (table->field_count < 1 || table->field_count + 1 > kMaxFields || size < 1)
    return false;  // not one of ours
  std::vector<std::string> read;
  if (!read_fields(table, index, &read, &g_ve.record_length)) return false;
  // Laid out in buffer as db_read lays out a record cut to size - 1 bytes: the
  // field the cut falls in keeps what fits of it, those after read as empty.
  int at = 0;
  for (int i = 0; i < table->field_count; ++i) {
    const int room = size - 1 - at;
    if (room <= 0) {
      fields[i] = empty;
      continue;
    }
    const int n = std::min(static_cast<int>(read[static_cast<size_t>(i)].size()), room);
    std::memcpy(buffer + at, read[static_cast<size_t>(i)].data(), static_cast<size_t>(n));
    buffer[at + n] = '\0';
    fields[i] = buffer + at;
    at += n + 1;
  }
  fields[table->field_count] = nullptr;
  return true;
}

void ve_draw_main() {
  wn_clear_screen(0x17);
  ve_load_topics();
  ts_status_line(1, 9, "Quivelle Verse Editor   vsn 1.00");
  ts_status_line(24, 8, "Use the Arrow keys, <ENTER> to select, <DEL> to delete.");
  ts_goto(1, 75);
  ts_puts(g_ve.translation_code);
  g_ve.redraw_needed = false;
}

void ve_choose_translation() {
  ts_background(1);
  ts_textcolor(7);
  ts_goto(4, 24);
  ts_puts("1.. King James Version");
  ts_goto(6, 24);
  ts_puts("2.. New International Version");
  ts_background(14);
  ts_textcolor(0);
  ts_goto(8, 24);
  ts_puts("ENTER YOUR SELECTION: ");
  for (;;) {
    Key k = ts_getkey();
    if (k.code == '1') {
      std::strcpy(g_ve.translation_code, "KJV");
      return;
    }
    if (k.code == '2') {
      std::strcpy(g_ve.translation_code, "NIV");
      return;
    }
    // ve_quit does not return. Other keys are ignored and the loop waits for the next one.
    if (k.code == KEY_CODE_ESC) ve_quit();
  }
}

void ve_open_tables() {
  g_ve.topic_db = db_open(topic_table());
  bool locked = g_ve.topic_db == nullptr && db_errno == DBE_LOCKED;
  g_ve.verse_db = db_open(verse_table());
  locked = locked || (g_ve.verse_db == nullptr && db_errno == DBE_LOCKED);
  if (locked) {
    // Which program holds the tables, when the system can tell.
    std::string holder = pf_lock_holder(table_dos_name(verse_table(), TableFile::kData).c_str());
    if (holder.empty()) holder = pf_lock_holder(table_dos_name(topic_table(), TableFile::kData).c_str());
    if (holder.empty()) leave_with_message("The database is in use by another program.", nullptr);
    const std::string held =
        "\nThe " + std::string(g_ve.translation_code) + " tables are held by " + holder + ".";
    leave_with_message("The database is in use by another program.", held.c_str());
  }
  // Files that are there but cannot be opened for writing (read-only, or
  // not regular files) are not missing: the message says which it is.
  const bool there = (g_ve.topic_db == nullptr &&
                      pf_kind(table_dos_name(topic_table(), TableFile::kData).c_str()) != PF_KIND_NONE) ||
                     (g_ve.verse_db == nullptr &&
                      pf_kind(table_dos_name(verse_table(), TableFile::kData).c_str()) != PF_KIND_NONE);
  if (there)
    leave_with_message("Database Files cannot be written...check their permissions.\n",
                       "They are in this directory but cannot be opened for writing.");
  if (g_ve.topic_db == nullptr || g_ve.verse_db == nullptr)
    leave_with_message("Database Files missing...please check directory.\n",
                       "You must run DERADU from HOME directory.", g_missing_help);
  g_ve.topic_idx = db_index(g_ve.topic_db, topic_table());
  g_ve.verse_idx = db_index(g_ve.verse_db, verse_table());
  if (g_ve.topic_idx == nullptr || g_ve.verse_idx == nullptr)
    leave_with_message("Damaged Index files...reload Quivelle or\n",
                       "run VU_DIZ to recreate all new databases.");
  // Nothing is written to tables whose index does not match the data file
  // (a session cut off while saving) or whose header does not describe
  // the records the editor writes. Tables a session cut off are rebuilt
  // when the user says so, as vu_diz rebuild does, and opened again.
  bool shaped =
      g_ve.topic_db->field_count == topic_field::kCount && g_ve.verse_db->field_count == verse_field::kCount;
  std::vector<std::string> stale;
  bool writable = true;
  for (const auto& [t, name] :
       {std::pair{g_ve.topic_db, topic_table()}, std::pair{g_ve.verse_db, verse_table()}})
    if (db_writable(t) != 1) {
      writable = false;
      if (db_errno == DBE_STALE_INDEX) stale.emplace_back(name);
    }
  const bool own_stale = !stale.empty();
  // The translation's practice tables too, which a correction writes
  // (practice/store.h): a cut-off session there is rebuilt with the rest;
  // N leaves them to practice's own repair.
  for (const std::string& t : stale_practice_tables()) stale.push_back(t);
  if (shaped && !stale.empty() && !g_ve.rebuilt && ask_rebuild()) {
    db_closeall();
    g_ve.topic_db = g_ve.verse_db = nullptr;
    std::string report;
    int status = rebuild_cut_off_quietly(".", stale, &report);
    show_rebuild_report(status == 0, report);
    g_ve.rebuilt = true;
    ve_draw_main();
    ve_open_tables();  // opened again; refused as before if still not writable
    if (status == 0)
      ve_copy(
          g_ve.failed_status,
          (std::string(g_ve.translation_code) + " tables rebuilt after a session cut off (old files kept).")
              .c_str(),
          static_cast<int>(sizeof g_ve.failed_status));
    return;
  }
  if (!shaped || !writable) {
    if (shaped && own_stale)
      leave_with_message("The index files do not match the data files: a session\n",
                         "was cut off while saving. Run vu_diz rebuild here first.");
    leave_with_message("Damaged data files...run vu_diz check in this directory.", nullptr);
  }
  char buffer[kVerseRecordSize];
  char* fields[kMaxFields];
  // The highest number a record holds, read from the data file as well as
  // through the index: an index that lost a page must not make the editor
  // give out a number a verse holds.
  DbIndex* physical = db_physical(g_ve.verse_db);
  for (DbIndex* by : {g_ve.verse_idx, physical}) {
    if (by == nullptr) continue;
    for (int16_t r = db_first(g_ve.verse_db, by); r != DB_AFTER_LAST && r != -1;
         r = db_next(g_ve.verse_db, by)) {
      if (!ve_read_record(g_ve.verse_db, by, fields, buffer, sizeof buffer)) continue;
      int n = ve_number(fields[verse_field::kNumber]);
      if (n > g_ve.highest_verse_no) g_ve.highest_verse_no = n;
    }
  }
}

[[noreturn]] void ve_quit() {
  ve_quit_status(0);
}

// The way out for normal and failed endings alike. The tables are closed before the screen is
// given up, and the notice is written after the clear so that it is not wiped.
[[noreturn]] void ve_quit_status(int status) {
  db_closeall();
  ts_set_mode(-1);
  ts_clear();
  if (std::strcmp(g_ve.translation_code, "NIV") == 0) {
    ts_textcolor(15);
    scr_console_write(niv_notice());
  }
  scr_exit(status);
}

namespace {
void status_message(const std::string& text) {
  ts_status_line(24, 8, text);
}

// The end of a run on the virtual screen: thrown from deep in the editor's
// loops by scr_exit and caught at the top of ve_run only.
struct RunEnded {
  int status;
};
[[noreturn]] void end_run(int status) {
  throw RunEnded{status};
}
}  // namespace

int ve_run() {
  g_ve = EditorState{};
  scr_on_message(status_message);
  scr_on_exit(end_run);
  try {
    ts_set_mode(3);
    ts_clear();
    ve_draw_main();
    std::strcpy(g_ve.translation_code, "NIV");
    ve_choose_translation();
    ts_background(1);
    ts_textcolor(7);
    ts_clear();
    ve_draw_main();
    ve_open_tables();
    ve_load_topics();
    for (;;) {
      ts_goto(1, 53);
      ts_puts("[F1] = Help");
      ve_topic_grid();
      if (g_ve.redraw_needed) {
        ve_draw_main();
        continue;
      }
      ve_verse_list();
      if (g_ve.redraw_needed) ve_draw_main();
    }
  } catch (const RunEnded& e) {
    return e.status;
  }
}
