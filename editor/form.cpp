// SPDX-License-Identifier: MIT
// The verse form: a reference of 25 characters and nine lines of 40 for
// the text; the stored text is split into the lines and joined back on
// saving. "Record written.." confirms a save, which is flushed at once.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "editor/editor.h"
#include "practice/store.h"
#include "screen/screen.h"
#include "verse/schema.h"
#include "verse/verse_text.h"

namespace {

const char* topic_name() {
  return g_ve.topics.names[g_ve.current_topic];
}

std::string trim_right(const char* s) {
  std::string t = s;
  size_t end = t.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : t.substr(0, end + 1);
}

}  // namespace

bool ve_load_verse_text() {
  const char* key[] = {topic_name(), g_ve.current_verse_no, "", nullptr};
  db_find(g_ve.verse_db, g_ve.verse_idx, key);
  char buffer[kVerseRecordSize];
  char* fields[kMaxFields];
  bool ok = ve_read_record(g_ve.verse_db, g_ve.verse_idx, fields, buffer, sizeof buffer);
  std::memset(g_ve.verse_text, 0, sizeof g_ve.verse_text);
  if (!ok) return false;
  // The text in composed form (as typed text is stored), each character
  // that is not printable (a control byte or an invalid byte among them)
  // made '?', cut to the buffer at a character boundary.
  const std::string composed = utf8_nfc(fields[verse_field::kText]);
  std::string text = utf8_sanitize(composed);
  text.resize(utf8_prefix_bytes(text, kVerseTextSize - 2));
  std::memcpy(g_ve.verse_text, text.data(), text.size());
  return text == composed && g_ve.record_length < static_cast<int>(sizeof buffer);
}

void ve_edit_verse(const char* number, const char* reference) {
  char ref[kReferenceSize + 1];
  const std::string composed_ref = utf8_nfc(reference);
  ve_copy(ref, composed_ref.c_str(), kReferenceSize);
  ve_copy(g_ve.current_verse_no, number, kNumberSize);
  const bool is_new = std::strcmp(reference, kNewVerse) == 0;
  Window* w = wn_open(510, 6, 6, 42, 12, 0x07, 0x07);
  wn_title(w, std::string("> ") + ref + " <");
  ts_status_line(24, 8, "Edit the reference and verse.");
  char lines[kFormLines][kLineWidth * kUtf8Max + 2];
  char* line_ptrs[kFormLines];
  for (int i = 0; i < kFormLines; ++i) {
    lines[i][0] = '\0';
    line_ptrs[i] = lines[i];
  }
  if (is_new) {
    ve_copy(ref, "  ", sizeof ref);
    ts_status_line(24, 8, "Enter a reference and its verses.");
    for (auto& l : lines) ve_copy(l, " ", sizeof l);
  } else {
    const bool whole = ve_load_verse_text();
    std::vector<std::string> split = verse_split(g_ve.verse_text);
    for (size_t i = 0; i < split.size() && i < kFormLines; ++i)
      ve_copy(lines[i], split[i].c_str(), kLineWidth * kUtf8Max + 1);
    if (split.size() > kFormLines || utf8_length(g_ve.verse_text) > kMaxTextChars)
      ts_status_line(24, 8, "This text is longer than the form: saving will shorten it.");
    else if (!whole || !utf8_printable(composed_ref))
      ts_status_line(24, 8, "This verse holds characters the form cannot show: saving makes them '?'.");
    else if (verse_join(split) != g_ve.verse_text)
      ts_status_line(24, 8, "A word is wider than a line: saving will put a blank in it.");
    else if (utf8_columns(composed_ref) > 25)
      ts_status_line(24, 8, "The reference is wider than its field: saving will shorten it.");
  }
  Form* form = wn_frmopen(3);
  if (form == nullptr) ve_quit();
  wns_gtext(1, form, 0, w, 1, 1, "Reference ", 0x30, ' ', 25, ref);
  wns_gmltext(1, form, 1, w, 3, 1, "", 0x30, ' ', kLineWidth, kFormLines, line_ptrs);
  std::string text, trimmed;
  for (;;) {
    if (wm_frmget(form) == -2) {
      wn_frmclose(form);
      wn_close(w);
      return;
    }
    std::vector<std::string> edited(std::begin(line_ptrs), std::end(line_ptrs));
    text = verse_join(edited);
    trimmed = trim_right(ref);
    // A new verse is added only with a reference; typed text without one
    // stays in the form rather than being dropped without a word.
    if (!is_new || text.empty() || (!trimmed.empty() && trimmed[0] != ' ')) break;
    ts_status_line(24, 8, "A new verse needs a reference at the field's start (Esc: no save).");
  }
  const char* topic = topic_name();
  int16_t saved = 0;  // 0: nothing to save; 1 written and on the disk; else not written
  std::string before_reference, before_text;
  bool known_before = false;
  if (is_new) {
    if (!trimmed.empty() && trimmed[0] != ' ') {
      if (g_ve.highest_verse_no >= kMaxNumber) {
        ts_status_line(24, 8, "No more verse numbers: 999 is the highest.");
      } else {
        ++g_ve.highest_verse_no;
        std::string no = std::to_string(g_ve.highest_verse_no);
        const VerseValues f = verse_record(no.c_str(), topic, trimmed.c_str(), text.c_str());
        saved = db_add(g_ve.verse_db, g_ve.verse_idx, f.data());
        if (saved == 1 && db_flush(g_ve.verse_db) != 1) {
          // Not on the disk: the new verse is taken out again, so that it is
          // either fully there or not at all.
          saved = -1;
          const int16_t error = db_errno;
          if (db_delete(g_ve.verse_db, g_ve.verse_idx) == 1) db_flush(g_ve.verse_db);
          db_errno = error;
        }
      }
    }
  } else {
    // The verse as stored before this save, for its practice card.
    const char* key[] = {topic, g_ve.current_verse_no, "", nullptr};
    char buffer[kVerseRecordSize];
    char* fields[kMaxFields];
    if (db_find(g_ve.verse_db, g_ve.verse_idx, key) == DB_EXACT &&
        ve_read_record(g_ve.verse_db, g_ve.verse_idx, fields, buffer, sizeof buffer)) {
      before_reference = fields[verse_field::kReference];
      before_text = fields[verse_field::kText];
      known_before = true;
    }
    const VerseValues f = verse_record(g_ve.current_verse_no, topic, trimmed.c_str(), text.c_str());
    saved = db_update(g_ve.verse_db, g_ve.verse_idx, f.data());
    if (saved == 1 && db_flush(g_ve.verse_db) != 1) saved = -1;
  }
  // A correction of the reference or the text alone: the verse's practice
  // card follows it (practice/store.h), so that two such corrections made
  // apart never make it another verse.
  bool followed = true;
  if (saved == 1 && known_before)
    followed = practice_follow_correction(g_ve.translation_code, topic, g_ve.current_verse_no,
                                          before_reference, before_text, trimmed, text) >= 0;
  if (saved == 1 && !followed) {
    ts_status_line(24, 8, "Record written.. (its practice card could not be told).");
  } else if (saved == 1) {
    ts_status_line(24, 8, "Record written..");
  } else if (saved != 0) {
    ts_status_line(24, 8,
                   db_errno == DBE_STALE_INDEX
                       ? "NOT written: the index needs vu_diz rebuild; leave and run it."
                       : "NOT written: the verse could not be saved to the disk.");
  }
  wn_frmclose(form);
  wn_close(w);
  ts_wait_key();
}
