#include "practice/screens.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>

#include "editor/screen.h"
#include "platform/names.h"
#include "practice/answer.h"
#include "practice/queue.h"
#include "practice/store.h"
#include "verse/schema.h"

namespace {

constexpr int kBlue = 0x17, kBright = 0x1F, kWrong = 0x1C, kRight = 0x1A, kBar = 0x1E, kBox = 0x1F;
constexpr int kTextWidth = 60, kTextRows = 9;
constexpr int kLearnAhead = 20;  // minutes: learning cards shown this much early when nothing else is left

const char* const kTitle = "Quivelle Verse Practice";

struct Session {
  PracticeConfig cfg;
  fsrs::Params params;
  CardStore store;
  DbTable* verses = nullptr;
  DbIndex* verse_idx = nullptr;
  int mode = MODE_READ;
  std::deque<QueueEntry> due, fresh;
  std::vector<QueueEntry> later;  // learning cards back later today
  int done = 0;
  // The last rating, for undo.
  bool can_undo = false;
  QueueEntry undo_entry;
  LogRecord undo_log;
  std::string message;
  std::vector<std::string> notes;  // what opening the tables did on its own, for the start screen
};

int64_t now_of(const Session& s) {
  if (s.cfg.clock) return s.cfg.clock();
  return static_cast<int64_t>(std::time(nullptr)) / 60;
}

void bar(int row, const std::string& text, int col) {
  ts_background(4);
  ts_textcolor(14);
  ts_goto(row, 1);
  ts_puts(std::string(80, ' '));
  ts_goto(row, col);
  ts_puts(text.substr(0, static_cast<size_t>(std::max(0, 81 - col))));
}

void put(int row, int col, const std::string& text, int attr = kBlue) {
  if (row < 1 || row > 24 || col < 1 || col > 80) return;
  ts_background((attr >> 4) & 7);
  ts_textcolor(attr & 15);
  ts_goto(row, col);
  ts_puts(text.substr(0, static_cast<size_t>(81 - col)));
}

void frame(const Session& s, const std::string& status) {
  wn_clear_screen(kBlue);
  bar(1, kTitle, 9);
  ts_goto(1, 53);
  ts_puts("[F1] = Help");
  ts_goto(1, 75);
  ts_puts(s.cfg.code);
  bar(24, status, 3);
}

std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  size_t start = 0;
  while (start <= text.size()) {
    size_t blank = text.find(' ', start);
    std::string word = text.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    while (word.size() > width) {
      if (!line.empty()) lines.push_back(line);
      lines.push_back(word.substr(0, width));
      word = word.substr(width);
      line.clear();
    }
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!word.empty()) line += (line.empty() ? "" : " ") + word;
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string interval_text(int64_t minutes) {
  char buf[32];
  if (minutes < 60)
    std::snprintf(buf, sizeof buf, "%dm", static_cast<int>(std::max<int64_t>(1, minutes)));
  else if (minutes < 1440)
    std::snprintf(buf, sizeof buf, "%dh", static_cast<int>(minutes / 60));
  else if (minutes < int64_t{1440} * 365)
    std::snprintf(buf, sizeof buf, "%dd", static_cast<int>(minutes / 1440));
  else
    std::snprintf(buf, sizeof buf, "%.1fy", static_cast<double>(minutes) / (1440 * 365.25));
  return buf;
}

// "Dec 24" in local time, or the time of day when it is today.
std::string due_text(int64_t due, int64_t now) {
  time_t t = static_cast<time_t>(due * 60);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return "";
  char buf[32];
  if (practice_day(due) == practice_day(now))
    std::strftime(buf, sizeof buf, "%H:%M", &local);
  else
    std::strftime(buf, sizeof buf, "%b %d", &local);
  return buf;
}

// "2025-06-10 12:00" in local time.
std::string local_text(int64_t minute) {
  time_t t = static_cast<time_t>(minute * 60);
  struct tm local {};
  char buf[32];
  if (localtime_r(&t, &local) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local) == 0)
    return fsrs::format_time(minute);
  return buf;
}

uint64_t fuzz_seed(const QueueEntry& e) {
  uint64_t h = 1469598103934665603ULL;
  for (char c : e.verse.topic + "\t" + e.verse.number)
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h ^ static_cast<uint64_t>(e.has_card ? e.card.card.reps : 0);
}

fsrs::Card card_of(const QueueEntry& e, int64_t now) {
  return e.has_card ? e.card.card : fsrs::new_card(now);
}

void help() {
  Window* w = wn_open(510, 3, 6, 66, 16, kBox, kBox);
  if (w == nullptr) return;
  wn_title(w, " Practice keys ");
  const char* lines[] = {
      "Start screen: Enter starts, Tab changes the way of practising,",
      "  Esc leaves.",
      "A card: Tab or Shift-Tab changes the way of practising:",
      "  Read, First letters, Hidden words, Type it (first letters or",
      "  whole words), Reference.",
      "  First letters: any key shows the text. Hidden words: Space hides",
      "  more, Enter shows all. Type it: type each word's first letter,",
      "  or each word and a blank. Reference: type it and press Enter.",
      "Then rate: 1 again, 2 hard, 3 good, 4 easy; each key shows when",
      "  the verse comes back. After typing, Enter takes the proposed",
      "  rating.",
      "Ctrl-Z or U: take back the last rating. Esc: back to the start.",
      "",
      "Press any key to go on.",
  };
  int row = 0;
  for (const char* l : lines) {
    wn_locate(w, row++, 1);
    wn_printf(w, "%s", l);
  }
  ts_getkey();
  wn_close(w);
}

// The report of a rebuild done on its own at the start, until a key.
void show_report(const Session& s, bool done, const std::string& report) {
  frame(s, "Press any key to go on.");
  put(3, 3,
      done ? "A session was cut off while saving. The tables were rebuilt (the old files are kept):"
           : "A session was cut off while saving. The rebuild could not mend everything:",
      kBright);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < report.size()) {
    size_t nl = report.find('\n', start);
    if (nl == std::string::npos) nl = report.size();
    lines.push_back(report.substr(start, nl - start));
    start = nl + 1;
  }
  int row = 5;
  size_t from = lines.size() > 16 ? lines.size() - 16 : 0;
  for (size_t i = from; i < lines.size(); i++) {
    std::string safe;
    for (unsigned char c : lines[i].substr(0, 76)) safe += c >= 32 && c < 127 ? static_cast<char>(c) : '?';
    put(row++, 3, safe);
  }
  ts_getkey();
}

// --- The start screen -----------------------------------------------------

bool load(Session* s, PracticeStart* start) {
  std::string error;
  PracticeOptions o{s->cfg.topic, s->cfg.new_limit};
  if (!practice_load(&s->store, s->verses, s->verse_idx, o, now_of(*s), start, &error)) {
    s->message = "The practice tables cannot be read: " + error;
    return false;
  }
  s->due.assign(start->due.begin(), start->due.end());
  s->fresh.assign(start->fresh.begin(), start->fresh.end());
  s->later.clear();
  // Learning cards due later today wait in `later`, not at the front.
  int64_t now = now_of(*s);
  std::deque<QueueEntry> ready;
  for (QueueEntry& e : s->due) {
    if (e.card.card.due > now &&
        (e.card.card.state == fsrs::State::Learning || e.card.card.state == fsrs::State::Relearning))
      s->later.push_back(e);
    else
      ready.push_back(e);
  }
  s->due = ready;
  return true;
}

void draw_start(const Session& s, const PracticeStart& st) {
  frame(s, "<ENTER> to practise, <TAB> to change the way, <ESC> to leave.");
  int due = 0, learning = 0, fresh = 0;
  for (const TopicFigures& t : st.topics) {
    due += t.due;
    learning += t.learning;
    fresh += t.fresh;
  }
  char line[160];
  std::snprintf(line, sizeof line, "Today: %d due, %d learning, %zu new of %d waiting.", due, learning,
                st.fresh.size(), fresh);
  put(3, 3, line, kBright);
  std::string ret = st.reviews_30 == 0
                        ? "no reviews yet"
                        : std::to_string((st.recalled_30 * 100 + st.reviews_30 / 2) / st.reviews_30) +
                              "% of " + std::to_string(st.reviews_30) + " reviews";
  std::snprintf(line, sizeof line, "Streak: %d day%s.  Retention, last 30 days: %s.", st.streak,
                st.streak == 1 ? "" : "s", ret.c_str());
  put(4, 3, line);
  put(6, 3, "Topic             Due Learn Review  New", kBright);
  const int rows = 14;
  int shown = 0;
  for (const TopicFigures& t : st.topics) {
    if (shown == rows - 1 && static_cast<int>(st.topics.size()) > rows) {
      put(7 + shown, 3,
          "... and " + std::to_string(st.topics.size() - static_cast<size_t>(shown)) + " more topics");
      break;
    }
    std::snprintf(line, sizeof line, "%-16.16s %4d %5d %6d %4d", t.topic.c_str(), t.due, t.learning, t.review,
                  t.fresh);
    put(7 + shown++, 3, line);
  }
  if (st.topics.empty()) put(7, 3, "No verses to practise here.");
  // The forecast: one column per day, eight rows high.
  put(6, 46, "Due in the next 30 days", kBright);
  int most = 1;
  for (int v : st.forecast) most = std::max(most, v);
  for (int d = 0; d < kForecastDays; d++) {
    int h = st.forecast[static_cast<size_t>(d)] == 0
                ? 0
                : std::max(1, (st.forecast[static_cast<size_t>(d)] * 8 + most - 1) / most);
    for (int r = 0; r < h; r++) put(15 - r, 46 + d, "#", kBar);
  }
  put(7, 77, std::to_string(most));
  put(16, 46, "|today    |+10      |+20     +29");
  std::snprintf(line, sizeof line, "Way of practising: %s", mode_name(s.mode));
  put(21, 3, line, kBright);
  if (st.clock_behind)
    put(2, 3,
        "The clock says " + local_text(now_of(s)) + ", before the last review (" +
            local_text(st.latest_review) + ").",
        kWrong);
  else if (st.clock_ahead)
    put(2, 3, "The clock says " + local_text(now_of(s)) + ", a year past the last review. Is it right?",
        kWrong);
  if (!s.message.empty())
    put(22, 3, s.message, kWrong);
  else if (st.retired > 0)
    put(22, 3, std::to_string(st.retired) + " card(s) whose verse is gone are kept as its history.");
  else if (!s.notes.empty())
    put(22, 3, s.notes.back());
}

// --- One card -------------------------------------------------------------

struct CardView {
  int mode;
  int hidden_step = 1;
  bool revealed = false;
  TypingCheck typing;
  std::string typed;  // the word or reference being typed
  bool answered = false;
  bool reference_right = false;
  fsrs::Rating proposal = fsrs::Rating::Good;
  bool has_proposal = false;
};

void draw_text_lines(Window* w, const std::vector<std::string>& lines, int attr) {
  wn_color(w, attr, kBox);
  for (size_t i = 0; i < lines.size() && i < static_cast<size_t>(kTextRows); i++) {
    wn_locate(w, static_cast<int>(i) + 1, 0);
    wn_printf(w, "%s", lines[i].c_str());
  }
}

// The text as typed so far: right words plain, wrong ones corrected in red,
// the rest as blanks to fill.
void draw_typing(Window* w, const CardView& v) {
  int row = 1, col = 0;
  for (size_t i = 0; i < v.typing.words.size(); i++) {
    const Word& word = v.typing.words[i];
    std::string shown = v.typing.marks[i] != 0 ? word.shown : std::string(word.shown.size(), '_');
    if (v.typing.marks[i] == 0)
      for (size_t k = 0; k < shown.size(); k++)
        if (!std::isalnum(static_cast<unsigned char>(word.shown[k]))) shown[k] = word.shown[k];
    if (col > 0 && col + 1 + static_cast<int>(shown.size()) > kTextWidth) {
      row++;
      col = 0;
    }
    if (row > kTextRows) break;
    if (col > 0) col++;
    wn_locate(w, row, col);
    int attr = v.typing.marks[i] == 2 ? kWrong : v.typing.marks[i] == 1 ? kBright : kBlue;
    if (i == v.typing.at && !v.typing.done()) attr = 0x71;  // the word being typed
    wn_color(w, attr, kBox);
    wn_printf(w, "%s", shown.substr(0, static_cast<size_t>(kTextWidth)).c_str());
    col += static_cast<int>(shown.size());
  }
}

bool rating_ready(const CardView& v) {
  switch (v.mode) {
    case MODE_READ:
      return true;
    case MODE_FIRST_LETTERS:
      return v.revealed;
    case MODE_HIDDEN:
      return v.revealed || v.hidden_step >= 3;
    default:
      return v.answered;
  }
}

Window* draw_card(const Session& s, const QueueEntry& e, const CardView& v, int64_t now) {
  size_t left = s.due.size() + s.fresh.size() + s.later.size();
  frame(s, rating_ready(v) ? "Rate: 1 again, 2 hard, 3 good, 4 easy.  U: undo.  <ESC>: back."
                           : "<TAB>: another way.  Ctrl-Z: undo the last rating.  <ESC>: back.");
  char line[200];
  std::snprintf(line, sizeof line, "%s  |  %s  |  done %d, left %zu  |  %s", e.verse.topic.c_str(),
                e.has_card ? fsrs::state_name(e.card.card.state) : "new", s.done, left, mode_name(v.mode));
  put(3, 3, line);
  Window* w = wn_open(510, 4, 8, kTextWidth + 2, kTextRows + 2, kBlue, kBox);
  if (w == nullptr) return nullptr;
  bool show_ref = v.mode != MODE_REFERENCE || v.answered;
  wn_title(w, show_ref ? " " + e.verse.reference + " " : " ? ");
  const std::string& text = e.verse.text;
  switch (v.mode) {
    case MODE_READ:
    case MODE_REFERENCE:
      draw_text_lines(w, wrap(text, kTextWidth), kBright);
      break;
    case MODE_FIRST_LETTERS:
      draw_text_lines(w, wrap(v.revealed ? text : first_letters(text), kTextWidth), kBright);
      break;
    case MODE_HIDDEN:
      draw_text_lines(
          w, wrap(v.revealed ? text : hide_words(text, hidden_at_step(text, v.hidden_step)), kTextWidth),
          kBright);
      break;
    default:
      draw_typing(w, v);
      break;
  }
  if (v.mode == MODE_TYPE || v.mode == MODE_TYPE_WORDS) {
    std::snprintf(
        line, sizeof line, "%s  Mistakes: %d",
        v.mode == MODE_TYPE ? "Type the first letter of each word." : "Type each word, then a blank.",
        v.typing.mistakes);
    put(18, 3, line);
    if (v.mode == MODE_TYPE_WORDS && !v.answered) put(19, 3, "> " + v.typed + "_", kBright);
  } else if (v.mode == MODE_REFERENCE) {
    put(18, 3, "The reference of this text, then <ENTER>:");
    put(19, 3, "> " + v.typed + (v.answered ? "" : "_"), kBright);
    if (v.answered)
      put(20, 3, v.reference_right ? "Right: " + e.verse.reference : "Not right: it is " + e.verse.reference,
          v.reference_right ? kRight : kWrong);
  } else if (v.mode == MODE_FIRST_LETTERS && !v.revealed) {
    put(18, 3, "Any key shows the text.");
  } else if (v.mode == MODE_HIDDEN && !rating_ready(v)) {
    put(18, 3, "<SPACE> hides more words, <ENTER> shows them all.");
  }
  if (rating_ready(v)) {
    std::array<fsrs::Card, 4> next = fsrs::preview(s.params, card_of(e, now), now, fuzz_seed(e));
    const char* names[] = {"Again", "Hard", "Good", "Easy"};
    for (int g = 0; g < 4; g++) {
      std::string key = std::to_string(g + 1) + " " + names[g] + " " +
                        interval_text(next[static_cast<size_t>(g)].due - now) + " " +
                        due_text(next[static_cast<size_t>(g)].due, now);
      bool proposed = v.has_proposal && static_cast<int>(v.proposal) == g + 1;
      put(22, 2 + g * 20, key, proposed ? 0x70 : kBright);
    }
    if (v.has_proposal) put(21, 3, "<ENTER> takes the rating shown in grey.");
  }
  return w;
}

// Saves a rating of the current card. False when it could not be saved.
bool save(Session* s, QueueEntry& e, fsrs::Rating r, int mode, int mistakes) {
  int64_t now = now_of(*s);
  fsrs::Card before = card_of(e, now);
  CardRecord after;
  after.topic = e.verse.topic;
  after.number = e.verse.number;
  after.card = fsrs::review(s->params, before, now, r, fuzz_seed(e));
  after.mode = mode;
  after.reference = e.verse.reference;
  after.digest = text_digest(e.verse.text);
  LogRecord log{e.verse.topic, e.verse.number, now, r, mode, mistakes, after.card};
  if (!fsrs::time_fits(now) || !fsrs::time_fits(after.card.due)) {
    s->message = "Not saved: the review or its next date would be after the year 9999.";
    return false;
  }
  if (!store_save_review(&s->store, after, log)) {
    s->message = "The review could not be saved (record manager error " + std::to_string(db_errno) + ").";
    return false;
  }
  s->can_undo = true;
  s->undo_entry = e;
  s->undo_log = log;
  s->done++;
  // Back later today while it is learning.
  if (practice_day(after.card.due) == practice_day(now) &&
      (after.card.state == fsrs::State::Learning || after.card.state == fsrs::State::Relearning)) {
    QueueEntry again = e;
    again.has_card = true;
    again.card = after;
    s->later.push_back(again);
  }
  return true;
}

void undo(Session* s) {
  if (!s->can_undo) return;
  const QueueEntry& e = s->undo_entry;
  if (!store_undo_review(&s->store, s->undo_log, e.has_card ? &e.card : nullptr)) {
    s->message = "The last rating could not be taken back.";
    return;
  }
  auto same = [&](const QueueEntry& x) {
    return x.verse.topic == e.verse.topic && x.verse.number == e.verse.number;
  };
  s->later.erase(std::remove_if(s->later.begin(), s->later.end(), same), s->later.end());
  s->due.push_front(e);
  s->done--;
  s->can_undo = false;
  s->message.clear();
}

// The next card, or false when nothing is left for now.
bool next_card(Session* s, QueueEntry* out) {
  int64_t now = now_of(*s);
  std::stable_sort(s->later.begin(), s->later.end(), [](const QueueEntry& a, const QueueEntry& b) {
    return a.card.card.due < b.card.card.due;
  });
  if (!s->later.empty() && s->later.front().card.card.due <= now) {
    *out = s->later.front();
    s->later.erase(s->later.begin());
    return true;
  }
  for (std::deque<QueueEntry>* q : {&s->due, &s->fresh}) {
    if (!q->empty()) {
      *out = q->front();
      q->pop_front();
      return true;
    }
  }
  if (!s->later.empty() && s->later.front().card.card.due <= now + kLearnAhead) {
    *out = s->later.front();
    s->later.erase(s->later.begin());
    return true;
  }
  return false;
}

enum class CardResult { Rated, Back, Undo };

// The line above a card that says what its history holds, and what
// Ctrl-R does there: start afresh a verse changed since its last review,
// or take back the history of a deleted verse with the same reference.
struct HistoryNotice {
  std::vector<CardRecord> history;  // of a new verse: the deleted verse's card
  std::string text;
};

HistoryNotice history_notice(Session* s, QueueEntry& e) {
  HistoryNotice n;
  CardRecord c;
  // The card as its log has it: reviews after the card are a save cut off.
  int found = store_find_card_logged(&s->store, e.verse.topic, e.verse.number, &c);
  if (found == 1 && !c.deleted) {
    e.has_card = true;
    e.card = c;
  }
  if (e.has_card && !e.changed.empty()) {
    n.text = "The " + e.changed + " changed since your last review.  Ctrl-R: start it afresh.";
  } else if (!e.has_card && store_find_history(&s->store, e.verse.reference, &n.history, 1) &&
             !n.history.empty()) {
    const CardRecord& h = n.history.front();
    n.text = "Practised before (" + std::to_string(h.card.reps) + " reviews, last " +
             local_text(h.card.last_review).substr(0, 10) + ").  Ctrl-R: take that history back.";
  }
  return n;
}

// Ctrl-R on a card with a notice. The message says what was done.
void act_on_notice(Session* s, QueueEntry& e, HistoryNotice* n) {
  if (e.has_card && !e.changed.empty()) {
    std::string kept;
    if (!store_retire_card(&s->store, e.verse.topic, e.verse.number, &kept)) {
      s->message =
          "The old schedule could not be set aside (record manager error " + std::to_string(db_errno) + ").";
      return;
    }
    e.has_card = false;
    e.card = CardRecord{};
    e.changed.clear();
    n->text = "Started afresh: the old schedule and reviews are kept as history.";
  } else if (!e.has_card && !n->history.empty()) {
    CardRecord back;
    if (!store_take_back(&s->store, n->history.front(), e.verse.topic, e.verse.number, e.verse.reference,
                         text_digest(e.verse.text), &back)) {
      s->message =
          "The history could not be taken back (record manager error " + std::to_string(db_errno) + ").";
      return;
    }
    e.has_card = true;
    e.card = back;
    n->history.clear();
    n->text = "History taken back: " + std::to_string(back.card.reps) + " reviews, due " +
              local_text(back.card.due).substr(0, 10) + ".";
  }
}

CardResult practise_card(Session* s, QueueEntry& e) {
  HistoryNotice notice = history_notice(s, e);
  CardView v;
  v.mode = e.has_card ? e.card.mode : s->mode;
  auto restart = [&](int mode) {
    v = CardView{};
    v.mode = mode;
    v.typing = typing_start(e.verse.text);
    s->mode = mode;
  };
  restart(v.mode);
  Window* w = nullptr;
  for (;;) {
    int64_t now = now_of(*s);
    if (w != nullptr) wn_close(w);
    w = draw_card(*s, e, v, now);
    if (!notice.text.empty()) put(2, 3, notice.text, kWrong);
    if (!s->message.empty()) put(23, 3, s->message, kWrong);
    Key k = ts_getkey();
    if (w != nullptr) {
      wn_close(w);
      w = nullptr;
    }
    bool typing_input =
        !v.answered && (v.mode == MODE_TYPE || v.mode == MODE_TYPE_WORDS || v.mode == MODE_REFERENCE);
    if (k.extended && k.code == KEY_CODE_F1) {
      help();
      continue;
    }
    if (!k.extended && k.code == KEY_CODE_ESC) return CardResult::Back;
    if (!k.extended && k.code == 18) {  // Ctrl-R
      act_on_notice(s, e, &notice);
      continue;
    }
    if ((!k.extended && k.code == 26) || (!typing_input && !k.extended && (k.code == 'u' || k.code == 'U'))) {
      if (s->can_undo) return CardResult::Undo;
      continue;
    }
    bool changes_mode =
        (!k.extended && k.code == KEY_CODE_TAB) || (k.extended && k.code == KEY_CODE_SHIFT_TAB);
    if (changes_mode) {
      static constexpr int kOrder[] = {MODE_READ, MODE_FIRST_LETTERS, MODE_HIDDEN,
                                       MODE_TYPE, MODE_TYPE_WORDS,    MODE_REFERENCE};
      int at = 0;
      for (int i = 0; i < 6; i++)
        if (kOrder[i] == v.mode) at = i;
      restart(kOrder[(at + (k.extended ? 5 : 1)) % 6]);
      continue;
    }
    if (rating_ready(v) && !k.extended) {
      int rating = 0;
      if (k.code >= '1' && k.code <= '4') rating = k.code - '0';
      if (k.code == KEY_CODE_ENTER && v.has_proposal) rating = static_cast<int>(v.proposal);
      if (rating != 0) {
        int mistakes = v.mode == MODE_REFERENCE ? (v.reference_right ? 0 : 1) : v.typing.mistakes;
        if (save(s, e, static_cast<fsrs::Rating>(rating), v.mode, mistakes)) return CardResult::Rated;
        return CardResult::Back;
      }
      continue;
    }
    switch (v.mode) {
      case MODE_FIRST_LETTERS:
        v.revealed = true;
        break;
      case MODE_HIDDEN:
        if (!k.extended && k.code == ' ')
          v.hidden_step++;
        else if (!k.extended && k.code == KEY_CODE_ENTER)
          v.revealed = true;
        break;
      case MODE_TYPE:
        if (!k.extended && k.code > 32 && k.code < 127) typing_letter(&v.typing, static_cast<char>(k.code));
        break;
      case MODE_TYPE_WORDS:
        if (!k.extended && (k.code == ' ' || k.code == KEY_CODE_ENTER)) {
          typing_word(&v.typing, v.typed);
          v.typed.clear();
        } else if (!k.extended && k.code == KEY_CODE_BACKSPACE) {
          if (!v.typed.empty()) v.typed.pop_back();
        } else if (!k.extended && k.code > 32 && k.code < 127 && v.typed.size() < 40) {
          v.typed += static_cast<char>(k.code);
        }
        break;
      case MODE_REFERENCE:
        if (!k.extended && k.code == KEY_CODE_ENTER) {
          v.answered = true;
          v.reference_right = same_reference(e.verse.reference, v.typed);
          v.proposal = v.reference_right ? fsrs::Rating::Good : fsrs::Rating::Again;
          v.has_proposal = true;
        } else if (!k.extended && k.code == KEY_CODE_BACKSPACE) {
          if (!v.typed.empty()) v.typed.pop_back();
        } else if (!k.extended && k.code >= 32 && k.code < 127 && v.typed.size() < 30) {
          v.typed += static_cast<char>(k.code);
        }
        break;
      default:
        break;
    }
    if ((v.mode == MODE_TYPE || v.mode == MODE_TYPE_WORDS) && v.typing.done() && !v.answered) {
      v.answered = true;
      v.proposal = proposed_rating(v.typing.mistakes, static_cast<int>(v.typing.words.size()));
      v.has_proposal = true;
    }
  }
}

// Practises until the queue is empty or the user goes back.
void session(Session* s) {
  for (;;) {
    QueueEntry e;
    if (!next_card(s, &e)) {
      frame(*s, "Press any key to go back.");
      put(6, 10, "Nothing more to practise now. Well done.", kBright);
      if (!s->later.empty()) {
        put(8, 10,
            std::to_string(s->later.size()) + " verse(s) come back later today, the first at " +
                due_text(s->later.front().card.card.due, now_of(*s)) + ".");
      }
      Key k = ts_getkey();
      if (!k.extended && k.code == 26) undo(s);
      return;
    }
    CardResult r = practise_card(s, e);
    if (r == CardResult::Back) {
      s->due.push_front(e);
      return;
    }
    if (r == CardResult::Undo) {
      s->due.push_front(e);
      undo(s);
    }
  }
}

}  // namespace

const char* mode_name(int mode) {
  switch (mode) {
    case MODE_READ:
      return "Read";
    case MODE_FIRST_LETTERS:
      return "First letters";
    case MODE_HIDDEN:
      return "Hidden words";
    case MODE_TYPE:
      return "Type it: first letters";
    case MODE_TYPE_WORDS:
      return "Type it: whole words";
    case MODE_REFERENCE:
      return "Reference";
  }
  return "Read";
}

int practice_run(const PracticeConfig& config) {
  Session s;
  s.cfg = config;
  s.params.retention = config.retention;
  s.params.fuzz = config.fuzz;
  s.params.days = &practice_days();
  const char* verse_table = translation(config.code).verse_table;
  try {
    ts_set_mode(3);
    std::string error;
    for (int attempt = 0;; attempt++) {
      s.verses = db_open(verse_table);
      bool locked = s.verses == nullptr && db_errno == DBE_LOCKED;
      bool store_locked = false;
      bool ok = s.verses != nullptr && (s.verse_idx = db_index(s.verses, verse_table)) != nullptr &&
                store_open(config.code, &s.store, &error, &store_locked);
      // Tables whose session was cut off while writing (their index does
      // not match their data file) are rebuilt first, then opened again.
      std::vector<std::string> stale;
      if (ok) {
        const std::pair<DbTable*, std::string> tables[] = {
            {s.verses, verse_table},
            {s.store.cards, practice_card_table(config.code).name},
            {s.store.log, practice_log_table(config.code).name}};
        for (const auto& [t, name] : tables)
          if (db_writable(t) != 1 && db_errno == DBE_STALE_INDEX) stale.push_back(name);
      }
      if (ok && stale.empty()) {
        for (const std::string& n : s.store.notes) s.notes.push_back(n);
        break;
      }
      const bool had_verses = s.verses != nullptr;
      db_closeall();
      s.store = CardStore{};
      s.verses = nullptr;
      if (ok && attempt == 0 && config.repair) {
        std::string report;
        int status = config.repair(stale, &report);
        show_report(s, status == 0, report);
        s.notes.push_back(status == 0 ? "A session cut off was put right (see the rebuild's report)."
                                      : "The rebuild could not put everything right.");
        continue;
      }
      ts_set_mode(-1);
      ts_clear();
      if (locked || store_locked) {
        scr_console_write("The database is in use by another program.\n");
        std::string holder;
        for (const std::string& t : {std::string(verse_table), practice_card_table(config.code).name})
          if (holder.empty()) holder = pf_lock_holder(("C:" + t + ".DB").c_str());
        if (!holder.empty())
          scr_console_write("The " + config.code + " tables are held by " + holder + ".\n");
      } else if (!had_verses)
        scr_console_write("Database Files missing...please check directory.\n");
      else if (ok)
        scr_console_write(
            "The index files do not match the data files: a session was cut off while "
            "saving.\nRun vu_diz rebuild here first.\n");
      else
        scr_console_write((error.empty() ? std::string("Damaged Index files...run VU_DIZ rebuild.") : error) +
                          "\n");
      scr_exit(1);
    }
    // The way of practising used last.
    {
      std::vector<std::string> f;
      int64_t latest = -1;
      const std::string from = fsrs::format_time(practice_day_start(practice_day(now_of(s)) - 29));
      const char* key[] = {from.c_str()};
      for (int16_t r = db_find(s.store.log, s.store.log_by_time, key);
           r == DB_EXACT || r == DB_NEAR || r == 1; r = db_next(s.store.log, s.store.log_by_time)) {
        LogRecord l;
        if (store_read(s.store.log, s.store.log_by_time, &f) && decode_log(f, &l) && l.time >= latest) {
          latest = l.time;
          s.mode = l.mode;
        }
      }
    }
    for (;;) {
      PracticeStart start;
      load(&s, &start);
      draw_start(s, start);
      Key k = ts_getkey();
      s.message.clear();
      if (!k.extended && k.code == KEY_CODE_ESC) break;
      if (k.extended && k.code == KEY_CODE_F1) help();
      if (!k.extended && k.code == KEY_CODE_TAB) {
        static constexpr int kOrder[] = {MODE_READ, MODE_FIRST_LETTERS, MODE_HIDDEN,
                                         MODE_TYPE, MODE_TYPE_WORDS,    MODE_REFERENCE};
        int at = 0;
        for (int i = 0; i < 6; i++)
          if (kOrder[i] == s.mode) at = i;
        s.mode = kOrder[(at + 1) % 6];
      }
      if (!k.extended && (k.code == 26 || k.code == 'u' || k.code == 'U')) undo(&s);
      if (!k.extended && k.code == KEY_CODE_ENTER) session(&s);
    }
    db_closeall();
    ts_set_mode(-1);
    ts_clear();
    scr_exit(0);
  } catch (const ScreenExit& e) {
    db_closeall();
    return e.status;
  }
}
