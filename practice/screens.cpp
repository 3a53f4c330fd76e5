// SPDX-License-Identifier: MIT
#include "practice/screens.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iterator>
#include <map>

#include "common/number.h"
#include "common/utf8.h"
#include "platform/names.h"
#include "practice/answer.h"
#include "practice/fitted.h"
#include "practice/queue.h"
#include "practice/store.h"
#include "practice/workload.h"
#include "recmgr/filename.h"
#include "screen/screen.h"
#include "verse/schema.h"

namespace {

// Colours as one byte: the high digit is the background and the low one the text, so 0x1C is
// colour 12 on colour 1. put() splits them for the text screen, while windows take the byte whole.
constexpr int kBlue = 0x17, kBright = 0x1F, kWrong = 0x1C, kRight = 0x1A, kBar = 0x1E, kBox = 0x1F;
constexpr int kTextWidth = 60, kTextRows = 9;
constexpr int kLearnAhead = 20;  // minutes: learning cards shown this much early when nothing else is left

const char* const kTitle = "Quivelle Verse Practice";
const char* const kRatingNames[] = {"Again", "Hard", "Good", "Easy"};

// The ways of practice in the order Tab goes through them (Shift-Tab back).
constexpr int kWays[] = {MODE_READ, MODE_FIRST_LETTERS, MODE_HIDDEN,
                         MODE_TYPE, MODE_TYPE_WORDS,    MODE_REFERENCE};
constexpr int kWayCount = static_cast<int>(std::size(kWays));

// The way `steps` places after `mode` in kWays (a negative count goes back).
int way_after(int mode, int steps) {
  int at = 0;
  for (int i = 0; i < kWayCount; i++)
    if (kWays[i] == mode) at = i;
  return kWays[((at + steps) % kWayCount + kWayCount) % kWayCount];
}

// What a key asks of the card screen, apart from answers and ratings.
enum class CardCommand { kNone, kHelp, kHistory, kBack, kAfresh, kUndo, kNextWay, kPreviousWay };
struct CardKey {
  int code;
  CardCommand command;
  bool extended;
  bool letter;  // a plain letter: a command only while no answer is being typed
};
constexpr CardKey kCardKeys[] = {
    {KEY_CODE_F1, CardCommand::kHelp, true, false},
    {KEY_CODE_F2, CardCommand::kHistory, true, false},
    {'h', CardCommand::kHistory, false, true},
    {'H', CardCommand::kHistory, false, true},
    {KEY_CODE_ESC, CardCommand::kBack, false, false},
    {KEY_CODE_CTRL_R, CardCommand::kAfresh, false, false},
    {KEY_CODE_CTRL_Z, CardCommand::kUndo, false, false},
    {'u', CardCommand::kUndo, false, true},
    {'U', CardCommand::kUndo, false, true},
    {KEY_CODE_TAB, CardCommand::kNextWay, false, false},
    {KEY_CODE_SHIFT_TAB, CardCommand::kPreviousWay, true, false},
};

CardCommand card_command(Key k, bool typing) {
  for (const CardKey& c : kCardKeys)
    if (c.extended == k.extended && c.code == k.code && !(c.letter && typing)) return c.command;
  return CardCommand::kNone;
}

// Whether k takes back the last rating: Ctrl-Z, or U where no answer is typed.
bool is_undo_key(Key k, bool typing) {
  return card_command(k, typing) == CardCommand::kUndo;
}

struct UndoStep {
  QueueEntry before;                      // the verse as it was before the rating
  LogRecord log;                          // the review saved
  fsrs::Rating cap = fsrs::Rating::Easy;  // the most the verse could be rated then
};

using VerseKey = std::pair<std::string, std::string>;  // topic, number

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
  // The ratings of this run, for undo back to its start.
  std::vector<UndoStep> undo;
  // The verses whose text was shown (or a test begun) in this run and are
  // not rated yet: the most each may be rated (Again, or what a test earned).
  std::map<VerseKey, fsrs::Rating> caps;
  std::string message;
  std::vector<std::string> notes;  // what opening the tables did on its own, for the start screen
  FittedWeights weights;           // the weights in use (fitted by vu_diz optimize, else the defaults)
  double least_work = 0;           // the desired retention with the least work for them
};

// Whole minutes since the epoch, from the configured clock when there is one, so that all times of
// a session come from the same source.
int64_t now_of(const Session& s) {
  if (s.cfg.clock) return s.cfg.clock();
  return static_cast<int64_t>(std::time(nullptr)) / 60;
}

void put(int row, int col, const std::string& text, int attr = kBlue) {
  if (row < 1 || row > 24 || col < 1 || col > 80) return;
  ts_background((attr >> 4) & 7);
  ts_textcolor(attr & 15);
  ts_goto(row, col);
  ts_puts(text.substr(0, utf8_prefix_columns(text, 81 - col)));
}

// Text over up to `rows` rows from (row, col), broken at blanks to `width`
// columns (a word longer than a row is broken where the row ends); what
// does not fit in the rows is left out.
void put_wrapped(int row, int col, const std::string& text, int width, int rows, int attr = kBlue) {
  std::string rest = text;
  for (int r = 0; r < rows && !rest.empty(); r++) {
    size_t fits = utf8_prefix_columns(rest, width);
    size_t cut = fits;
    if (fits < rest.size()) {
      size_t blank = rest.rfind(' ', fits);
      if (blank != std::string::npos && blank > 0) cut = blank;
    }
    put(row + r, col, rest.substr(0, cut), attr);
    rest = rest.substr(cut);
    if (!rest.empty() && rest[0] == ' ') rest = rest.substr(1);
  }
}

void frame(const Session& s, const std::string& status) {
  wn_clear_screen(kBlue);
  ts_status_line(1, 9, kTitle);
  ts_goto(1, 53);
  ts_puts("[F1] = Help");
  ts_goto(1, 75);
  ts_puts(s.cfg.code);
  ts_status_line(24, 3, status);
}

// Rounds down to whole units below a year: 90 minutes give "1h" and 1440 give "1d". From 365 days
// on it shows years with one decimal, so 600 days give "1.6y". Anything under a minute shows as
// "1m".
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
  // Today is the practice day, which ends at 4 a.m.: at 11 p.m., a card due at 1:30 still shows a
  // time and not tomorrow's date.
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

// Depends only on the verse and its number of reviews, so the preview on the screen and the saved
// review get the same seed. The tab keeps topic and number apart, and the unsigned cast makes
// bytes above 127 hash alike whether char is signed or not.
uint64_t fuzz_seed(const QueueEntry& e) {
  uint64_t h = 1469598103934665603ULL;
  for (char c : e.verse.topic + "\t" + e.verse.number)
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h ^ static_cast<uint64_t>(e.has_card ? e.card.card.reps : 0);
}

// A verse without a card is treated as a new card due at this moment, so preview and review need
// no case of their own for it.
fsrs::Card card_of(const QueueEntry& e, int64_t now) {
  return e.has_card ? e.card.card : fsrs::new_card(now);
}

void help() {
  const char* lines[] = {
      "Start screen: Enter starts, Tab changes the way of practising,",
      "  U takes back the last rating, Esc leaves.",
      "A card: Tab or Shift-Tab changes the way of practising:",
      "  Read: say the verse, then Space shows it (a new verse is shown",
      "    first; Space hides it to test you).",
      "  First letters: any key shows the text.",
      "  Hidden words: Space hides more, Enter shows all.",
      "  Type it: each word's first letter, or each word and a blank;",
      "    only Enter ends it. A typo (first letter right, a quarter of",
      "    the letters off) is noted, not a mistake.",
      "  Reference: type it (\"jn 3 16\" will do) and press Enter.",
      "  Text seen, or a test begun: Again (or what it earned) at most.",
      "Then rate: 1 again, 2 hard, 3 good, 4 easy; each key shows when",
      "  the verse comes back. After a test Enter takes the proposed",
      "  rating. Words missed last time are marked in yellow.",
      "F2 or H: the verse's history. Ctrl-Z or U: take back a rating,",
      "  as far back as the start. Esc: back to the start.",
      "",
      "Press any key to go on.",
  };
  const int rows = static_cast<int>(std::size(lines));
  Window* w = wn_open(510, 2, 5, 70, rows + 2, kBox, kBox);
  if (w == nullptr) return;
  wn_title(w, " Practice keys ");
  int row = 0;
  for (const char* l : lines) {
    wn_locate(w, row++, 1);
    wn_printf(w, "%s", l);
  }
  ts_getkey();
  wn_close(w);
}

// The report of a rebuild done on its own at the start: every line
// wrapped at the screen's width, a page at a time, until a key after the
// last page.
void show_report(const Session& s, bool done, const std::string& report) {
  constexpr int kWidth = 76, kFirstRow = 3, kLastRow = 22;
  std::vector<std::string> heading =
      utf8_wrap(done ? "A session was cut off while saving. The tables were rebuilt (the old files are kept):"
                     : "A session was cut off while saving. The rebuild could not mend everything:",
                kWidth);
  std::string text = report;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> lines = utf8_wrap(text, kWidth);
  for (std::string& l : lines) l = utf8_sanitize(l);  // a control byte shows as '?', one column
  const int first_body = kFirstRow + static_cast<int>(heading.size()) + 1;
  const size_t per_page = static_cast<size_t>(std::max(1, kLastRow - first_body + 1));
  const size_t pages = std::max<size_t>(1, (lines.size() + per_page - 1) / per_page);
  for (size_t page = 0; page < pages; page++) {
    frame(s, page + 1 < pages ? "Page " + std::to_string(page + 1) + " of " + std::to_string(pages) +
                                    ": press any key for more."
                              : std::string("Press any key to go on."));
    int row = kFirstRow;
    for (const std::string& h : heading) put(row++, 3, h, kBright);
    row = first_body;
    for (size_t i = page * per_page; i < lines.size() && i < (page + 1) * per_page; i++)
      put(row++, 3, lines[i]);
    ts_getkey();
  }
}

// --- The start screen -----------------------------------------------------

bool load(Session* s, PracticeStart* start) {
  // When the tables cannot be read, the queues keep what they held and the message is left for
  // draw_start.
  std::string error;
  PracticeOptions o{s->cfg.topic, s->cfg.new_limit};
  if (!practice_load(&s->store, s->verses, s->verse_idx, o, now_of(*s), start, &error)) {
    s->message = "The practice tables cannot be read: " + error;
    return false;
  }
  // Copied rather than moved, because draw_start still needs the size of start->fresh.
  s->due.assign(start->due.begin(), start->due.end());
  s->fresh.assign(start->fresh.begin(), start->fresh.end());
  s->later.clear();
  // Learning cards due later today wait in `later`, not at the front.
  int64_t now = now_of(*s);
  std::deque<QueueEntry> ready;
  // Only learning cards wait for their minute. A review card due later today stays in the queue
  // and can be shown at once, and the order by due time is kept in both parts.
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
  auto share = [](int recalled, int of) {
    return of == 0 ? std::string("none")
                   : std::to_string((recalled * 100 + of / 2) / of) + "% of " + std::to_string(of);
  };
  std::string ret = st.young_30 + st.mature_30 == 0
                        ? "no reviews of review cards yet"
                        : "young " + share(st.young_recalled_30, st.young_30) + ", mature " +
                              share(st.mature_recalled_30, st.mature_30);
  std::snprintf(line, sizeof line, "Streak: %d day%s.  Retention, 30 days: %s.", st.streak,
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
    // The name cut and padded to 16 screen columns, never inside a character.
    std::string name = utf8_sanitize(t.topic);
    name = name.substr(0, utf8_prefix_columns(name, 16));
    name += std::string(static_cast<size_t>(16 - utf8_columns(name)), ' ');
    std::snprintf(line, sizeof line, " %4d %5d %6d %4d", t.due, t.learning, t.review, t.fresh);
    put(7 + shown++, 3, name + line);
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
  // The weights in use, and the retention that would cost least for them.
  std::snprintf(line, sizeof line, "Weights: %s",
                s.weights.fitted ? ("fitted to " + std::to_string(s.weights.reviews) + " reviews").c_str()
                                 : "defaults");
  put(18, 46, line);
  std::snprintf(line, sizeof line, "Retention %.2f; least work %s", s.cfg.retention,
                fsrs::least_work_text(s.least_work).c_str());
  put(19, 46, line);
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
    put_wrapped(22, 3, s.notes.back(), 76, 2);
}

// --- One card -------------------------------------------------------------

struct CardView {
  int mode;
  int hidden_step = 1;
  bool revealed = false;
  bool learning = false;  // a new verse's first showing in Read: the text shown to learn it
  TypingCheck typing;
  std::string typed;  // the word or reference being typed
  bool answered = false;
  bool reference_right = false;
  fsrs::Rating proposal = fsrs::Rating::Good;
  bool has_proposal = false;
  // The most this showing may be rated: lowered by text shown, or a test
  // begun, in a way since left (or before Esc).
  fsrs::Rating cap = fsrs::Rating::Easy;
  std::vector<int> last_missed;  // the words missed at the verse's last review
};

bool is_typing_mode(int mode) {
  return mode == MODE_TYPE || mode == MODE_TYPE_WORDS;
}

// Lays words out in the text window: each as `shown[i]` in `attrs[i]`,
// wrapped at the window's width in screen columns.
void draw_words(Window* w, const std::vector<Word>& words, const std::vector<std::string>& shown,
                const std::vector<int>& attrs) {
  int row = 1, col = 0;
  bool blank = false;  // a blank goes before the next word
  for (size_t i = 0; i < words.size() && i < shown.size(); i++) {
    std::string s = utf8_sanitize(shown[i]);
    int width = utf8_columns(s);
    if (width > kTextWidth) {
      s = s.substr(0, utf8_prefix_columns(s, kTextWidth));
      width = utf8_columns(s);
    }
    if (col > 0 && col + (blank ? 1 : 0) + width > kTextWidth) {
      row++;
      col = 0;
      blank = false;
    }
    if (row > kTextRows) break;
    if (blank) col++;
    wn_locate(w, row, col);
    wn_color(w, attrs[i], kBox);
    wn_printf(w, "%s", s.c_str());
    col += width;
    blank = words[i].blank_after;
  }
}

// The word forms of a view and their colours; the words missed last time in
// yellow until the answer is in.
void draw_view(Window* w, const std::string& text, const CardView& v) {
  std::vector<Word> words = text_words(text);
  std::vector<std::string> shown(words.size());
  std::vector<int> attrs(words.size(), kBright);
  std::vector<bool> hidden =
      v.mode == MODE_HIDDEN ? hidden_at_step(text, v.hidden_step) : std::vector<bool>{};
  const Grade& g = v.typing.grade;
  bool typing = is_typing_mode(v.mode);
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& full = words[i].shown;
    Mark mark = typing && i < g.marks.size() ? g.marks[i] : Mark::Pending;
    if (typing && mark == Mark::Pending) {
      shown[i] = hide_words(full, {true});
      attrs[i] = i == g.reached && !v.typing.done() ? 0x71 : kBlue;  // the word to type next
    } else if (typing) {
      shown[i] = full;
      attrs[i] = mark == Mark::Right ? kBright : mark == Mark::Typo ? kRight : kWrong;
    } else if (v.mode == MODE_READ && !v.revealed && !v.learning) {
      shown[i] = hide_words(full, {true});
      attrs[i] = kBlue;
    } else if (v.mode == MODE_FIRST_LETTERS && !v.revealed) {
      shown[i] = first_letters(full);
    } else if (v.mode == MODE_HIDDEN && !v.revealed && i < hidden.size() && hidden[i]) {
      shown[i] = hide_words(full, {true});
    } else {
      shown[i] = full;
    }
  }
  if (!v.answered && !v.revealed)
    for (int p : v.last_missed)
      if (static_cast<size_t>(p) < words.size() && attrs[static_cast<size_t>(p)] != 0x71)
        attrs[static_cast<size_t>(p)] = kBar;
  draw_words(w, words, shown, attrs);
}

bool rating_ready(const CardView& v) {
  switch (v.mode) {
    case MODE_READ:
    case MODE_FIRST_LETTERS:
      return v.revealed;
    case MODE_HIDDEN:
      return v.revealed || v.hidden_step >= 3;
    default:
      return v.answered;
  }
}

// A test under way: something typed and not yet graded whole.
bool test_started(const CardView& v) {
  if (is_typing_mode(v.mode)) return !v.typing.typed.empty() || !v.typed.empty() || v.answered;
  return v.mode == MODE_REFERENCE && (!v.typed.empty() || v.answered);
}

// The rating proposed, if any: a test's, or the cap when the text was seen;
// never above the cap.
bool proposal_of(const CardView& v, fsrs::Rating* out) {
  bool capped = v.cap != fsrs::Rating::Easy;
  if (!v.has_proposal && !capped) return false;
  fsrs::Rating r = v.has_proposal ? v.proposal : v.cap;
  *out = static_cast<int>(r) > static_cast<int>(v.cap) ? v.cap : r;
  return true;
}

// Leaving a way (Tab, Esc, undo): what it showed or earned lowers the cap.
// Reference shows the whole text, Hidden words most of it once a key was
// pressed there, Read and First letters all of it once shown; a test begun
// caps at what it earned (Again when unfinished).
void lower_cap(const CardView& v, fsrs::Rating* cap) {
  fsrs::Rating r = fsrs::Rating::Easy;
  bool seen = (v.mode == MODE_READ && v.revealed) || (v.mode == MODE_FIRST_LETTERS && v.revealed) ||
              (v.mode == MODE_HIDDEN && (v.revealed || v.hidden_step > 1));
  if (v.mode == MODE_REFERENCE || seen)
    r = fsrs::Rating::Again;
  else if (test_started(v))
    r = v.has_proposal ? v.proposal : fsrs::Rating::Again;
  if (static_cast<int>(r) < static_cast<int>(*cap)) *cap = r;
}

Window* draw_card(const Session& s, const QueueEntry& e, const CardView& v, int64_t now) {
  size_t left = s.due.size() + s.fresh.size() + s.later.size();
  std::string undo = s.undo.empty() ? "" : "U: undo.  ";
  bool typing_input = !v.answered && (is_typing_mode(v.mode) || v.mode == MODE_REFERENCE);
  frame(s, rating_ready(v) ? "Rate: 1 again, 2 hard, 3 good, 4 easy.  " + undo + "F2: history.  <ESC>: back."
           : typing_input ? std::string("<TAB>: another way.  ") + (s.undo.empty() ? "" : "Ctrl-Z: undo.  ") +
                                "F2: history.  <ESC>: back."
                          : "<TAB>: another way.  " + undo + "F2: history.  <ESC>: back.");
  char line[400];
  std::snprintf(line, sizeof line, "%s  |  %s  |  done %d, left %zu  |  %s",
                utf8_sanitize(e.verse.topic).c_str(),
                e.has_card ? fsrs::state_name(e.card.card.state) : "new", s.done, left, mode_name(v.mode));
  put(3, 3, line);
  Window* w = wn_open(510, 4, 8, kTextWidth + 2, kTextRows + 2, kBlue, kBox);
  if (w == nullptr) return nullptr;
  bool show_ref = v.mode != MODE_REFERENCE || v.answered;
  wn_title(w, show_ref ? " " + utf8_sanitize(e.verse.reference) + " " : " ? ");
  const std::string& text = e.verse.text;
  draw_view(w, text, v);
  if (!v.answered && !v.revealed && !v.last_missed.empty())
    put(23, 3,
        "In yellow: " + std::to_string(v.last_missed.size()) + " word" +
            (v.last_missed.size() == 1 ? "" : "s") + " missed last time.",
        kBar);
  if (is_typing_mode(v.mode) && !v.typing.grade.notes.empty()) {
    std::string notes = "Typos: ";
    for (size_t i = 0; i < v.typing.grade.notes.size(); i++)
      notes += (i > 0 ? ", " : "") + v.typing.grade.notes[i];
    put(20, 3, notes.substr(0, utf8_prefix_columns(notes, 76)), kRight);
  }
  if (is_typing_mode(v.mode)) {
    std::snprintf(line, sizeof line, "%s  Mistakes: %d",
                  v.answered            ? "Done."
                  : v.typing.complete() ? "Every word typed: <ENTER> ends the test."
                  : v.mode == MODE_TYPE ? "Type each word's first letter; <ENTER> ends."
                                        : "Type each word, then a blank; <ENTER> ends.",
                  v.typing.mistakes());
    put(18, 3, line);
    if (!v.answered && v.typing.typed.empty() && v.typed.empty())
      put(21, 3, "To give up, <TAB> to Read, then <SPACE> shows the text.");
    if (v.mode == MODE_TYPE_WORDS && !v.answered) put(19, 3, "> " + v.typed + "_", kBright);
  } else if (v.mode == MODE_REFERENCE) {
    put(18, 3, "The reference of this text, then <ENTER>:");
    put(19, 3, "> " + v.typed + (v.answered ? "" : "_"), kBright);
    if (v.answered)
      put(20, 3,
          v.reference_right ? "Right: " + utf8_sanitize(e.verse.reference)
                            : "Not right: it is " + utf8_sanitize(e.verse.reference),
          v.reference_right ? kRight : kWrong);
  } else if (v.mode == MODE_READ && v.learning) {
    put(18, 3, "A new verse: read it until you know it, then <SPACE> hides it to test you.");
  } else if (v.mode == MODE_READ && !v.revealed) {
    put(18, 3, "Say the verse, then <SPACE> shows the text.");
  } else if (v.mode == MODE_FIRST_LETTERS && !v.revealed) {
    put(18, 3, "Any key shows the text.");
  } else if (v.mode == MODE_HIDDEN && !rating_ready(v)) {
    put(18, 3, "<SPACE> hides more words, <ENTER> shows them all.");
  }
  if (rating_ready(v)) {
    std::array<fsrs::Card, 4> next = fsrs::preview(s.params, card_of(e, now), now, fuzz_seed(e));
    for (int g = 0; g < 4; g++) {
      std::string key = std::to_string(g + 1) + " " + kRatingNames[g] + " " +
                        interval_text(next[static_cast<size_t>(g)].due - now) + " " +
                        due_text(next[static_cast<size_t>(g)].due, now);
      fsrs::Rating p{};
      bool proposed = proposal_of(v, &p) && static_cast<int>(p) == g + 1;
      bool allowed = g + 1 <= static_cast<int>(v.cap);
      put(22, 2 + g * 20, key, proposed ? 0x70 : allowed ? kBright : kBlue);
    }
    fsrs::Rating p{};
    if (v.cap != fsrs::Rating::Easy)
      put(21, 3,
          std::string("The text was shown or tried before: ") + kRatingNames[static_cast<int>(v.cap) - 1] +
              " at most; <ENTER> takes it.");
    else if (proposal_of(v, &p))
      put(21, 3, "<ENTER> takes the rating shown in grey.");
  }
  return w;
}

// Saves a rating of the current card. False when it could not be saved.
bool save(Session* s, QueueEntry& e, fsrs::Rating r, int mode, int mistakes, const std::vector<int>& missed) {
  int64_t now = now_of(*s);
  fsrs::Card before = card_of(e, now);
  CardRecord after;
  after.topic = e.verse.topic;
  after.number = e.verse.number;
  after.card = fsrs::review(s->params, before, now, r, fuzz_seed(e));
  after.mode = mode;
  after.reference = e.verse.reference;
  after.digest = text_digest(e.verse.text);
  LogRecord log{e.verse.topic, e.verse.number, now, r, mode, mistakes, after.card, format_positions(missed)};
  if (!fsrs::time_fits(now) || !fsrs::time_fits(after.card.due)) {
    s->message = "Not saved: the review or its next date would be after the year 9999.";
    return false;
  }
  if (!store_save_review(&s->store, after, log)) {
    s->message = "The review could not be saved (record manager error " + std::to_string(db_errno) + ").";
    return false;
  }
  s->undo.push_back(UndoStep{e, log, fsrs::Rating::Easy});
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

// Takes back the last rating of this run: the card as it was goes to the
// front of the queue, and no other copy of it stays anywhere in the queue.
bool undo(Session* s) {
  if (s->undo.empty()) return false;
  const UndoStep step = s->undo.back();
  const QueueEntry& e = step.before;
  if (!store_undo_review(&s->store, step.log, e.has_card ? &e.card : nullptr)) {
    s->message = "The last rating could not be taken back.";
    return false;
  }
  s->undo.pop_back();
  // The verse comes back as it was at the rating, cap included.
  const VerseKey key{e.verse.topic, e.verse.number};
  if (step.cap != fsrs::Rating::Easy)
    s->caps[key] = step.cap;
  else
    s->caps.erase(key);
  auto same = [&](const QueueEntry& x) {
    return x.verse.topic == e.verse.topic && x.verse.number == e.verse.number;
  };
  s->later.erase(std::remove_if(s->later.begin(), s->later.end(), same), s->later.end());
  for (std::deque<QueueEntry>* q : {&s->due, &s->fresh})
    q->erase(std::remove_if(q->begin(), q->end(), same), q->end());
  s->due.push_front(e);
  s->done--;
  s->message.clear();
  return true;
}

// The next card, or false when nothing is left for now.
bool next_card(Session* s, QueueEntry* out) {
  // Learning cards whose time has come go first, then due cards, then new verses, and last the
  // learning cards that are nearly due. The entry leaves its queue; when the result is false, *out
  // is untouched and `later` is sorted, which session() uses.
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
  // With nothing else left at minute 1000, a card due at 1010 is shown early, while one due at
  // 1025 stays in `later` and the result is false.
  if (!s->later.empty() && s->later.front().card.card.due <= now + kLearnAhead) {
    *out = s->later.front();
    s->later.erase(s->later.begin());
    return true;
  }
  return false;
}

// "Mar 01 11:00" in local time.
std::string when_text(int64_t minute) {
  time_t t = static_cast<time_t>(minute * 60);
  struct tm local {};
  char buf[32] = "";
  if (localtime_r(&t, &local) != nullptr) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return buf;
}

// The verse's reviews, newest last, in a window; any key closes it.
void show_history(Session* s, const QueueEntry& e) {
  std::vector<LogRecord> log;
  bool ok = store_card_history(&s->store, e.verse.topic, e.verse.number, &log);
  Window* w = wn_open(510, 3, 2, 74, 18, kBox, kBox);
  if (w == nullptr) return;
  wn_title(w, " History of " + utf8_sanitize(e.verse.reference) + " ");
  std::vector<Word> words = text_words(e.verse.text);
  std::vector<std::string> lines;
  if (!ok) lines.push_back("The reviews cannot be read.");
  if (ok && log.empty()) lines.push_back("No reviews yet.");
  const size_t rows = 14;
  size_t from = log.size() > rows ? log.size() - rows : 0;
  if (from > 0) lines.push_back("... " + std::to_string(from) + " older review(s)");
  for (size_t i = from + (from > 0 ? 1 : 0); i < log.size(); i++) {
    const LogRecord& l = log[i];
    std::string missed;
    for (int p : parse_positions(l.missed, words.size()))
      missed += (missed.empty() ? "" : " ") + utf8_sanitize(words[static_cast<size_t>(p)].shown);
    char line[200];
    std::snprintf(line, sizeof line, "%s  %-22s %-5s %2d", when_text(l.time).c_str(), mode_name(l.mode),
                  fsrs::rating_name(l.rating), l.mistakes);
    std::string text = line;
    if (!missed.empty()) text += "  " + missed;
    lines.push_back(text.substr(0, utf8_prefix_columns(text, 72)));
  }
  wn_locate(w, 0, 1);
  wn_printf(w, "%s", "When              Way                    Rating  Mistakes, words missed");
  for (size_t i = 0; i < lines.size() && i < rows + 1; i++) {
    wn_locate(w, static_cast<int>(i) + 1, 1);
    wn_printf(w, "%s", lines[i].c_str());
  }
  wn_locate(w, 16, 1);
  wn_printf(w, "%s", "Press any key to go on.");
  ts_getkey();
  wn_close(w);
}

// The words missed in a typed test, offered again one by one: typed whole,
// each shown right or corrected. Esc ends it early. True when Ctrl-Z asked
// to take the rating back.
bool drill(Session* s, const QueueEntry& e, const std::vector<int>& missed) {
  std::vector<Word> words = text_words(e.verse.text);
  std::vector<int> todo;
  for (int p : missed)
    if (static_cast<size_t>(p) < words.size() && todo.size() < 10) todo.push_back(p);
  std::vector<int> state(words.size(), 0);  // 1 a drill word still to type, 2 typed right, 3 typed wrong
  for (int p : todo) state[static_cast<size_t>(p)] = 1;
  std::string typed, result;
  size_t at = 0;
  for (;;) {
    frame(*s, at < todo.size() ? "Type the word marked, then a blank.  <ESC>: skip the drill."
                               : "Press any key to go on.");
    put(3, 3,
        "Drill: the words you missed, once more  |  " + std::to_string(std::min(at + 1, todo.size())) +
            " of " + std::to_string(todo.size()));
    Window* w = wn_open(510, 4, 8, kTextWidth + 2, kTextRows + 2, kBlue, kBox);
    if (w != nullptr) {
      wn_title(w, " " + utf8_sanitize(e.verse.reference) + " ");
      std::vector<std::string> shown(words.size());
      std::vector<int> attrs(words.size(), kBright);
      for (size_t i = 0; i < words.size(); i++) {
        shown[i] = state[i] == 1 ? hide_words(words[i].shown, {true}) : words[i].shown;
        if (state[i] == 1) attrs[i] = at < todo.size() && static_cast<int>(i) == todo[at] ? 0x71 : kBar;
        if (state[i] == 2) attrs[i] = kRight;
        if (state[i] == 3) attrs[i] = kWrong;
      }
      draw_words(w, words, shown, attrs);
    }
    if (at < todo.size()) put(19, 3, "> " + typed + "_", kBright);
    if (!result.empty()) put(20, 3, result, result.rfind("Right", 0) == 0 ? kRight : kWrong);
    if (at >= todo.size()) put(18, 3, "Drill done.", kBright);
    Key k = ts_getkey();
    if (w != nullptr) wn_close(w);
    const bool undo_key = !k.extended && k.code == KEY_CODE_CTRL_Z;  // the drill is typed: no U
    if (at >= todo.size()) return undo_key;
    if (!k.extended && k.code == KEY_CODE_ESC) return false;
    if (undo_key) return true;
    if (k.extended) continue;
    if (k.code == ' ' || k.code == KEY_CODE_ENTER) {
      if (typed.empty()) continue;
      const Word& want = words[static_cast<size_t>(todo[at])];
      Grade g = grade_words({want}, text_words(typed), true, false, s->cfg.strict);
      bool right = g.mistakes == 0;
      result = right ? "Right: " + utf8_sanitize(want.shown) : "It is: " + utf8_sanitize(want.shown);
      state[static_cast<size_t>(todo[at])] = right ? 2 : 3;
      at++;
      typed.clear();
    } else if (k.code == KEY_CODE_BACKSPACE) {
      if (!typed.empty()) typed.erase(utf8_prev(typed, typed.size()));
    } else if (k.code >= 32 && k.code != 127 && utf8_char_printable(static_cast<char32_t>(k.code)) &&
               utf8_length(typed) < 40) {
      typed += utf8_encode(static_cast<char32_t>(k.code));
    }
  }
}

// Back also stands for a rating that could not be saved: the user returns to the start screen,
// where the message is shown.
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
    n.text = "Practised before (" + count_of(h.card.reps, "review") + ", last " +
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
    n->text = "History taken back: " + count_of(back.card.reps, "review") + ", due " +
              local_text(back.card.due).substr(0, 10) + ".";
  }
}

CardResult practise_card(Session* s, QueueEntry& e) {
  HistoryNotice notice = history_notice(s, e);
  CardView v;
  v.mode = e.has_card ? e.card.mode : s->mode;
  std::vector<int> last_missed;
  {
    std::vector<LogRecord> log;
    // The positions name words of the text as it was: none when it changed.
    if (e.has_card && e.changed != "text" &&
        store_card_history(&s->store, e.verse.topic, e.verse.number, &log) && !log.empty())
      last_missed = parse_positions(log.back().missed, text_words(e.verse.text).size());
  }
  auto restart = [&](int mode) {
    v = CardView{};
    v.mode = mode;
    v.typing = typing_start(e.verse.text, mode == MODE_TYPE, s->cfg.strict);
    v.learning = mode == MODE_READ && !e.has_card;
    v.last_missed = last_missed;
    s->mode = mode;
  };
  const VerseKey key{e.verse.topic, e.verse.number};
  fsrs::Rating cap = s->caps.count(key) != 0 ? s->caps[key] : fsrs::Rating::Easy;
  restart(v.mode);
  v.cap = cap;
  // Leaving the card unrated keeps what it showed for its next showing.
  auto leave = [&] {
    lower_cap(v, &cap);
    if (cap != fsrs::Rating::Easy) s->caps[key] = cap;
  };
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
    bool typing_input = !v.answered && (is_typing_mode(v.mode) || v.mode == MODE_REFERENCE);
    const CardCommand command = card_command(k, typing_input);
    if (command == CardCommand::kHelp) {
      help();
      continue;
    }
    if (command == CardCommand::kHistory) {
      show_history(s, e);
      continue;
    }
    if (command == CardCommand::kBack) {
      leave();
      return CardResult::Back;
    }
    if (command == CardCommand::kAfresh) {
      act_on_notice(s, e, &notice);
      continue;
    }
    if (command == CardCommand::kUndo) {
      if (!s->undo.empty()) {
        leave();
        return CardResult::Undo;
      }
      continue;
    }
    if (command == CardCommand::kNextWay || command == CardCommand::kPreviousWay) {
      int to = way_after(v.mode, command == CardCommand::kNextWay ? 1 : -1);
      // What this way showed or earned caps the card from here on; Read
      // after that shows the text and proposes the cap.
      lower_cap(v, &cap);
      restart(to);
      v.cap = cap;
      if (to == MODE_READ && cap != fsrs::Rating::Easy) {
        v.revealed = true;
        v.learning = false;
      }
      continue;
    }
    if (rating_ready(v) && !k.extended) {
      int rating = 0;
      if (k.code >= '1' && k.code <= '4') rating = k.code - '0';
      fsrs::Rating proposed{};
      if (k.code == KEY_CODE_ENTER && proposal_of(v, &proposed)) rating = static_cast<int>(proposed);
      if (rating > static_cast<int>(v.cap)) rating = 0;  // seen before it was recalled
      if (rating != 0) {
        int mistakes = v.mode == MODE_REFERENCE ? (v.reference_right ? 0 : 1) : v.typing.mistakes();
        std::vector<int> missed = is_typing_mode(v.mode) ? v.typing.grade.missed() : std::vector<int>{};
        if (!save(s, e, static_cast<fsrs::Rating>(rating), v.mode, mistakes, missed)) {
          leave();
          return CardResult::Back;
        }
        s->undo.back().cap = v.cap;
        s->caps.erase(key);
        if (!missed.empty() && drill(s, e, missed)) return CardResult::Undo;
        return CardResult::Rated;
      }
      continue;
    }
    switch (v.mode) {
      case MODE_READ:
        if (!k.extended && k.code == ' ') {
          if (v.learning)
            v.learning = false;  // hidden now: recall it
          else
            v.revealed = true;
        }
        break;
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
        // Only Enter ends a typed test, and not before something is typed: a
        // key after the last word is an extra word, never a rating.
        if (!k.extended && k.code == KEY_CODE_ENTER) {
          if (!v.typing.typed.empty()) typing_finish(&v.typing);
        } else if (!k.extended && k.code > 32 && k.code != 127 &&
                   utf8_char_printable(static_cast<char32_t>(k.code))) {
          typing_letter(&v.typing, static_cast<char32_t>(k.code));
        }
        break;
      case MODE_TYPE_WORDS:
        // Enter ends the test once something is typed: with a word in the
        // input after the last word reached, or on an empty input (the words
        // left are missing); before the end a word's Enter is its blank.
        if (!k.extended && (k.code == ' ' || k.code == KEY_CODE_ENTER)) {
          bool had_word = !v.typed.empty();
          if (had_word) typing_word(&v.typing, v.typed);
          v.typed.clear();
          if (k.code == KEY_CODE_ENTER && !v.typing.typed.empty() && (!had_word || v.typing.complete()))
            typing_finish(&v.typing);
        } else if (!k.extended && k.code == KEY_CODE_BACKSPACE) {
          if (!v.typed.empty()) v.typed.erase(utf8_prev(v.typed, v.typed.size()));
        } else if (!k.extended && k.code > 32 && k.code != 127 &&
                   utf8_char_printable(static_cast<char32_t>(k.code)) && utf8_length(v.typed) < 40) {
          v.typed += utf8_encode(static_cast<char32_t>(k.code));
        }
        break;
      case MODE_REFERENCE:
        if (!k.extended && k.code == KEY_CODE_ENTER) {
          v.answered = true;
          v.reference_right = same_reference(e.verse.reference, v.typed);
          v.proposal = v.reference_right ? fsrs::Rating::Good : fsrs::Rating::Again;
          v.has_proposal = true;
        } else if (!k.extended && k.code == KEY_CODE_BACKSPACE) {
          if (!v.typed.empty()) v.typed.erase(utf8_prev(v.typed, v.typed.size()));
        } else if (!k.extended && k.code >= 32 && k.code != 127 &&
                   utf8_char_printable(static_cast<char32_t>(k.code)) && utf8_length(v.typed) < 30) {
          v.typed += utf8_encode(static_cast<char32_t>(k.code));
        }
        break;
      default:
        break;
    }
    if (is_typing_mode(v.mode) && v.typing.done() && !v.answered) {
      v.answered = true;
      v.proposal = proposed_rating(v.typing.grade);
      v.has_proposal = true;
    }
  }
}

// Practises until the queue is empty or the user goes back.
void session(Session* s) {
  for (;;) {
    QueueEntry e;
    if (!next_card(s, &e)) {
      frame(*s, s->undo.empty() ? "Press any key to go back."
                                : "U: undo the last rating.  Any other key goes back.");
      put(6, 10, "Nothing more to practise now. Well done.", kBright);
      if (!s->later.empty()) {
        put(8, 10,
            std::to_string(s->later.size()) + " verse(s) come back later today, the first at " +
                due_text(s->later.front().card.card.due, now_of(*s)) + ".");
      }
      Key k = ts_getkey();
      if (is_undo_key(k, false) && undo(s)) continue;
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

// The end of a run on the virtual screen: thrown from deep in the
// session's loops by scr_exit and caught at the top of practice_run only.
struct RunEnded {
  int status;
};
[[noreturn]] void end_run(int status) {
  throw RunEnded{status};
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
  scr_on_exit(end_run);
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
        s.weights = s.store.weights;
        s.params.w = s.weights.w;
        s.least_work =
            s.weights.least_work > 0 ? s.weights.least_work : fsrs::least_work_retention(s.weights.w);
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
          if (holder.empty()) holder = pf_lock_holder(table_dos_name(t, TableFile::kData).c_str());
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
        if (read_fields(s.store.log, s.store.log_by_time, &f) && decode_log(f, &l) && l.time >= latest) {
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
      if (!k.extended && k.code == KEY_CODE_TAB) s.mode = way_after(s.mode, 1);
      if (is_undo_key(k, false)) undo(&s);
      if (!k.extended && k.code == KEY_CODE_ENTER) session(&s);
    }
    db_closeall();
    ts_set_mode(-1);
    ts_clear();
    scr_exit(0);
  } catch (const RunEnded& e) {
    db_closeall();
    return e.status;
  }
}
