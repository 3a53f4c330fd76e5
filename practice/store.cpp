#include "practice/store.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

#include "practice/tables.h"
#include "verse/schema.h"

namespace {

std::string num(int64_t v) {
  return std::to_string(v);
}
std::string dec8(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.8f", v);
  return buf;
}
bool parse_int(const std::string& s, int64_t lo, int64_t hi, int64_t* out) {
  if (s.empty() || s.size() > 12) return false;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}
bool parse_double(const std::string& s, double lo, double hi, double* out) {
  if (s.empty() || s.size() > 40) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (*end != '\0' || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}
bool parse_i32(const std::string& s, int64_t lo, int64_t hi, int32_t* out) {
  int64_t v;
  if (!parse_int(s, lo, hi, &v)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

std::vector<const char*> pointers(const std::vector<std::string>& f) {
  std::vector<const char*> p;
  for (const std::string& s : f) p.push_back(s.c_str());
  p.push_back(nullptr);
  return p;
}

// "verse N (TOPIC)" from the TOPIC and NUMBER of a card or a review (the
// same positions in both), shown safely.
std::string who_of(const std::vector<std::string>& f) {
  static_assert(int{card_field::kTopic} == int{log_field::kTopic} &&
                int{card_field::kNumber} == int{log_field::kNumber});
  auto safe = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s.substr(0, 40)) out += c >= 32 && c < 127 ? static_cast<char>(c) : '?';
    return out;
  };
  auto at = [&](int field) {
    return f.size() > static_cast<size_t>(field) ? safe(f[static_cast<size_t>(field)]) : "?";
  };
  return "verse " + at(card_field::kNumber) + " (" + at(card_field::kTopic) + ")";
}

bool flush_both(CardStore* s) {
  bool ok = db_flush(s->log) == 1;
  return db_flush(s->cards) == 1 && ok;
}

// Positions log_by_card on the first log record of a card at or after `from`
// (a time text; empty for all). 1 on one, 0 none, -1 error.
int seek_log(CardStore* s, const std::string& topic, const std::string& number, const std::string& from,
             std::vector<std::string>* f) {
  const char* key[] = {topic.c_str(), number.c_str(), from.c_str(), ""};
  int16_t r = db_find(s->log, s->log_by_card, key);
  if (r == -1) return -1;
  if ((r != DB_EXACT && r != DB_NEAR) || s->log_by_card->state != DB_ON_RECORD) return 0;
  if (!store_read(s->log, s->log_by_card, f)) return -1;
  return f->size() > log_field::kNumber && (*f)[log_field::kTopic] == topic &&
                 (*f)[log_field::kNumber] == number
             ? 1
             : 0;
}

// Removes the log records of a card from time `from` on.
bool delete_log_from(CardStore* s, const std::string& topic, const std::string& number,
                     const std::string& from, int* removed) {
  for (int guard = 0; guard < 1000000; guard++) {
    std::vector<std::string> f;
    int r = seek_log(s, topic, number, from, &f);
    if (r < 0) return false;
    if (r == 0) return true;
    if (db_delete(s->log, s->log_by_card) != 1) return false;
    if (removed != nullptr) ++*removed;
  }
  return false;
}

}  // namespace

std::vector<std::string> encode_card(const CardRecord& c) {
  using namespace card_field;
  const fsrs::Card& k = c.card;
  std::vector<std::string> f(kCount);
  f[kTopic] = c.topic;
  f[kNumber] = c.number;
  f[kState] = fsrs::state_name(k.state);
  f[kStability] = dec8(k.stability);
  f[kDifficulty] = dec8(k.difficulty);
  f[kDue] = fsrs::format_time(k.due);
  f[kLast] = k.state == fsrs::State::New ? "" : fsrs::format_time(k.last_review);
  f[kReps] = num(k.reps);
  f[kLapses] = num(k.lapses);
  f[kMode] = num(c.mode);
  f[kStep] = num(k.step);
  f[kDays] = num(k.scheduled_days);
  return f;
}

bool decode_card(const std::vector<std::string>& f, CardRecord* out) {
  using namespace card_field;
  if (f.size() != kCount) return false;
  CardRecord c;
  c.topic = f[kTopic];
  c.number = f[kNumber];
  int64_t mode;
  fsrs::Card& k = c.card;
  bool ok = fsrs::parse_state(f[kState], &k.state) && parse_double(f[kStability], 0, 36500, &k.stability) &&
            parse_double(f[kDifficulty], 0, 10, &k.difficulty) && fsrs::parse_time(f[kDue], &k.due) &&
            (f[kLast].empty() ? k.state == fsrs::State::New : fsrs::parse_time(f[kLast], &k.last_review)) &&
            parse_i32(f[kReps], 0, 1000000, &k.reps) && parse_i32(f[kLapses], 0, 1000000, &k.lapses) &&
            parse_int(f[kMode], 1, 6, &mode) && parse_i32(f[kStep], 0, 100, &k.step) &&
            parse_i32(f[kDays], 0, 36500, &k.scheduled_days);
  if (!ok) return false;
  c.mode = static_cast<int>(mode);
  *out = c;
  return true;
}

std::vector<std::string> encode_log(const LogRecord& l) {
  using namespace log_field;
  const fsrs::Card& k = l.after;
  std::vector<std::string> f(kCount);
  f[kTopic] = l.topic;
  f[kNumber] = l.number;
  f[kTime] = fsrs::format_time(l.time);
  f[kRating] = fsrs::rating_name(l.rating);
  f[kMode] = num(l.mode);
  f[kMistakes] = num(l.mistakes);
  f[kDays] = num(k.scheduled_days);
  f[kState] = fsrs::state_name(k.state);
  f[kStability] = dec8(k.stability);
  f[kDifficulty] = dec8(k.difficulty);
  f[kDue] = fsrs::format_time(k.due);
  f[kStep] = num(k.step);
  f[kReps] = num(k.reps);
  f[kLapses] = num(k.lapses);
  f[kMissed] = l.missed;
  return f;
}

bool decode_log(const std::vector<std::string>& f, LogRecord* out) {
  using namespace log_field;
  if (f.size() != kCount && f.size() != kMissed) return false;
  LogRecord l;
  if (f.size() == kCount) {
    if (f[kMissed].size() > 2000 || f[kMissed].find_first_not_of("0123456789,") != std::string::npos)
      return false;
    l.missed = f[kMissed];
  }
  l.topic = f[kTopic];
  l.number = f[kNumber];
  int64_t mode, mistakes;
  fsrs::Card& k = l.after;
  bool ok = fsrs::parse_time(f[kTime], &l.time) && fsrs::parse_rating(f[kRating], &l.rating) &&
            parse_int(f[kMode], 1, 6, &mode) && parse_int(f[kMistakes], 0, 10000, &mistakes) &&
            parse_i32(f[kDays], 0, 36500, &k.scheduled_days) && fsrs::parse_state(f[kState], &k.state) &&
            parse_double(f[kStability], 0, 36500, &k.stability) &&
            parse_double(f[kDifficulty], 0, 10, &k.difficulty) && fsrs::parse_time(f[kDue], &k.due) &&
            parse_i32(f[kStep], 0, 100, &k.step) && parse_i32(f[kReps], 0, 1000000, &k.reps) &&
            parse_i32(f[kLapses], 0, 1000000, &k.lapses);
  if (!ok) return false;
  l.mode = static_cast<int>(mode);
  l.mistakes = static_cast<int>(mistakes);
  l.after.last_review = l.time;
  *out = l;
  return true;
}

bool store_read(DbTable* t, DbIndex* i, std::vector<std::string>* fields) {
  int16_t len = 0;
  if (t->field_count < 1 || t->field_count > 64) return false;
  if (db_reclen(t, i, &len) != 1 || len < 0) return false;
  std::vector<char> buf(static_cast<size_t>(len) + 1);
  std::vector<char*> f(static_cast<size_t>(t->field_count) + 1);
  if (db_read(t, i, f.data(), buf.data(), static_cast<int16_t>(buf.size() > 32767 ? 32767 : buf.size())) != 1)
    return false;
  fields->clear();
  for (int k = 0; k < t->field_count; k++)
    fields->push_back(f[static_cast<size_t>(k)] != nullptr ? f[static_cast<size_t>(k)] : "");
  return true;
}

bool store_open(const std::string& code, CardStore* s, std::string* error, bool* locked) {
  *locked = false;
  *s = CardStore{};
  if (!create_practice_tables(".", code, error)) return false;
  const TableDef &ct = practice_card_table(code), &lt = practice_log_table(code);
  s->cards = db_open(ct.name.c_str());
  if (s->cards == nullptr && db_errno == DBE_LOCKED) *locked = true;
  s->log = db_open(lt.name.c_str());
  if (s->log == nullptr && db_errno == DBE_LOCKED) *locked = true;
  if (s->cards != nullptr && s->log != nullptr) {
    s->by_verse = db_index(s->cards, ct.name.c_str());
    s->by_due = db_index(s->cards, kDueIndex);
    s->log_by_card = db_index(s->log, lt.name.c_str());
    s->log_by_time = db_index(s->log, kTimeIndex);
  }
  bool ok = s->cards != nullptr && s->log != nullptr && s->by_verse != nullptr && s->by_due != nullptr &&
            s->log_by_card != nullptr && s->log_by_time != nullptr &&
            s->cards->field_count == static_cast<int16_t>(ct.fields.size()) &&
            field_count_known(lt, static_cast<size_t>(s->log->field_count));
  if (!ok) {
    *error = *locked ? "the practice tables are in use by another program"
                     : "the practice tables " + ct.name + " and " + lt.name +
                           " cannot be used; run vu_diz rebuild";
    store_close(s);
  }
  return ok;
}

void store_close(CardStore* s) {
  if (s->cards != nullptr) db_close(s->cards);
  if (s->log != nullptr) db_close(s->log);
  *s = CardStore{};
}

int store_find_card(CardStore* s, const std::string& topic, const std::string& number, CardRecord* out) {
  const char* key[] = {topic.c_str(), number.c_str()};
  int16_t r = db_find(s->cards, s->by_verse, key);
  if (r == -1) return -1;
  if (r != DB_EXACT) return 0;
  std::vector<std::string> f;
  if (!store_read(s->cards, s->by_verse, &f)) return -1;
  if (!decode_card(f, out) || out->topic != topic || out->number != number) return -1;
  return 1;
}

bool store_save_review(CardStore* s, const CardRecord& after, const LogRecord& log) {
  CardRecord old;
  int found = store_find_card(s, after.topic, after.number, &old);
  if (found < 0) return false;
  // Log records after the card's last review were left by an interrupted
  // save; they go before this review's record is added.
  std::string from =
      found == 1 && old.card.state != fsrs::State::New ? fsrs::format_time(old.card.last_review + 1) : "";
  if (!delete_log_from(s, after.topic, after.number, from, nullptr)) return false;
  std::vector<std::string> lf = encode_log(log);
  if (db_add(s->log, nullptr, pointers(lf).data()) != 1) return false;
  std::vector<std::string> cf = encode_card(after);
  if (found == 1) {
    if (store_find_card(s, after.topic, after.number, &old) != 1) return false;
    if (db_update(s->cards, s->by_verse, pointers(cf).data()) != 1) return false;
  } else if (db_add(s->cards, nullptr, pointers(cf).data()) != 1) {
    return false;
  }
  return flush_both(s);
}

bool store_undo_review(CardStore* s, const LogRecord& log, const CardRecord* before) {
  const std::string t = fsrs::format_time(log.time), reps = num(log.after.reps);
  const char* key[] = {log.topic.c_str(), log.number.c_str(), t.c_str(), reps.c_str()};
  int16_t r = db_find(s->log, s->log_by_card, key);
  if (r == -1) return false;
  if (r == DB_EXACT && db_delete(s->log, s->log_by_card) != 1) return false;
  CardRecord now;
  int found = store_find_card(s, log.topic, log.number, &now);
  if (found < 0) return false;
  if (before == nullptr) {
    if (found == 1 && db_delete(s->cards, s->by_verse) != 1) return false;
  } else {
    std::vector<std::string> cf = encode_card(*before);
    if (found == 1 ? db_update(s->cards, s->by_verse, pointers(cf).data()) != 1
                   : db_add(s->cards, nullptr, pointers(cf).data()) != 1)
      return false;
  }
  return flush_both(s);
}

bool store_drop_card(CardStore* s, const std::string& topic, const std::string& number) {
  CardRecord c;
  int found = store_find_card(s, topic, number, &c);
  if (found < 0) return false;
  if (found == 1 && db_delete(s->cards, s->by_verse) != 1) return false;
  if (!delete_log_from(s, topic, number, "", nullptr)) return false;
  return flush_both(s);
}

bool store_reconcile(CardStore* s, bool repair, std::vector<std::string>* notes) {
  // Every log record, by card, in time order; then every card against it.
  // Records that cannot be read are reported and, in a repair, removed.
  std::map<std::pair<std::string, std::string>, std::vector<LogRecord>> logs;
  std::vector<std::string> f;
  bool ok = true;
  // Moves on after the record at the cursor was read: past it, or onto the
  // one that follows when it was removed.
  auto step = [&](DbTable* t, DbIndex* i, bool remove) -> int16_t {
    if (!remove) return db_next(t, i);
    if (db_delete(t, i) != 1) {
      ok = false;
      return db_next(t, i);
    }
    return i->state == DB_ON_RECORD ? 1 : DB_AFTER_LAST;
  };
  for (int16_t r = db_first(s->log, s->log_by_card); r == 1;) {
    LogRecord l;
    if (!store_read(s->log, s->log_by_card, &f)) return false;
    bool bad = !decode_log(f, &l);
    if (bad)
      notes->push_back("a review of " + who_of(f) + " cannot be read" + (repair ? "; removed" : ""));
    else
      logs[{l.topic, l.number}].push_back(l);
    r = step(s->log, s->log_by_card, bad && repair);
  }
  std::vector<CardRecord> cards;
  for (int16_t r = db_first(s->cards, s->by_verse); r == 1;) {
    CardRecord c;
    if (!store_read(s->cards, s->by_verse, &f)) return false;
    bool bad = !decode_card(f, &c);
    if (bad)
      notes->push_back("the card of " + who_of(f) + " cannot be read" + (repair ? "; removed" : ""));
    else
      cards.push_back(c);
    r = step(s->cards, s->by_verse, bad && repair);
  }
  // Two cards of one verse (a rebuild that kept both copies of a card whose
  // moving update was cut off): the one that agrees with its log stays, else
  // the one reviewed last. Without this, the second copy met an empty log
  // and a removal by key could take the copy that should stay.
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> copies;
  for (size_t k = 0; k < cards.size(); k++) copies[{cards[k].topic, cards[k].number}].push_back(k);
  std::map<std::pair<std::string, std::string>, size_t> kept;  // verse -> which copy, in index order
  for (const auto& [key, at] : copies) {
    if (at.size() < 2) continue;
    const std::vector<LogRecord>& l = logs[key];
    auto agrees = [&](const CardRecord& c) {
      return c.card.reps == static_cast<int32_t>(l.size()) && !l.empty() &&
             l.back().time == c.card.last_review;
    };
    auto rank = [&](const CardRecord& c) {
      return std::tuple(agrees(c), c.card.state != fsrs::State::New ? c.card.last_review : INT64_MIN,
                        c.card.reps);
    };
    size_t best = 0;
    for (size_t k = 1; k < at.size(); k++)
      if (rank(cards[at[k]]) > rank(cards[at[best]])) best = k;
    kept[key] = best;
    notes->push_back(who_of({key.first, key.second}) + ": " + std::to_string(at.size()) + " cards; one kept" +
                     (repair ? ", the others removed" : ""));
  }
  if (!kept.empty()) {
    std::vector<CardRecord> single;
    for (size_t k = 0; k < cards.size(); k++) {
      const std::vector<size_t>& at = copies[{cards[k].topic, cards[k].number}];
      auto it = kept.find({cards[k].topic, cards[k].number});
      if (it == kept.end() || at[it->second] == k) single.push_back(cards[k]);
    }
    cards.swap(single);
    // The copies not kept go, found again by their place among the verse's
    // cards in index order (nothing has changed since the walk above).
    std::map<std::pair<std::string, std::string>, size_t> seen;
    for (int16_t r = repair ? db_first(s->cards, s->by_verse) : 0; r == 1;) {
      CardRecord c;
      if (!store_read(s->cards, s->by_verse, &f)) return false;
      bool drop = false;
      if (decode_card(f, &c)) {
        auto it = kept.find({c.topic, c.number});
        drop = it != kept.end() && seen[{c.topic, c.number}]++ != it->second;
      }
      r = step(s->cards, s->by_verse, drop);
    }
  }
  for (CardRecord& c : cards) {
    std::vector<LogRecord>& l = logs[{c.topic, c.number}];
    std::string who = who_of({c.topic, c.number});
    // The log decides: each of its records holds the card as that review
    // left it, and a review saved in the log is never taken back (a card
    // behind its log is one whose save was cut off, or a copy a rebuild
    // kept of two).
    if (c.card.reps != static_cast<int32_t>(l.size()) ||
        (!l.empty() && l.back().time != c.card.last_review)) {
      notes->push_back(who + ": its card says " + std::to_string(c.card.reps) + " reviews, its log holds " +
                       std::to_string(l.size()) + "; the card follows the log");
      if (l.empty()) {
        if (repair &&
            (store_find_card(s, c.topic, c.number, &c) != 1 || db_delete(s->cards, s->by_verse) != 1))
          ok = false;
        continue;
      }
      CardRecord fixed = c;
      fixed.card = l.back().after;
      fixed.card.last_review = l.back().time;
      fixed.card.reps = static_cast<int32_t>(l.size());
      fixed.mode = l.back().mode;
      std::vector<std::string> cf = encode_card(fixed);
      CardRecord dummy;
      if (repair && (store_find_card(s, c.topic, c.number, &dummy) != 1 ||
                     db_update(s->cards, s->by_verse, pointers(cf).data()) != 1))
        ok = false;
    }
    logs.erase({c.topic, c.number});
  }
  // Reviews without a card (its first save cut off, or its record lost):
  // the card is made again from them.
  for (auto& [key, l] : logs) {
    if (l.empty()) continue;
    notes->push_back(who_of({key.first, key.second}) + ": " + std::to_string(l.size()) +
                     " review(s) without a card; the card is made from them");
    CardRecord made{key.first, key.second, l.back().after, l.back().mode};
    made.card.last_review = l.back().time;
    made.card.reps = static_cast<int32_t>(l.size());
    if (repair && db_add(s->cards, nullptr, pointers(encode_card(made)).data()) != 1) ok = false;
  }
  if (repair && !flush_both(s)) ok = false;
  return ok;
}

bool store_card_history(CardStore* s, const std::string& topic, const std::string& number,
                        std::vector<LogRecord>* out) {
  out->clear();
  std::vector<std::string> f;
  int r = seek_log(s, topic, number, "", &f);
  for (int guard = 0; r == 1 && guard < 1000000; guard++) {
    LogRecord l;
    if (decode_log(f, &l)) out->push_back(l);
    int16_t n = db_next(s->log, s->log_by_card);
    if (n == -1) return false;
    if (n != 1) break;
    if (!store_read(s->log, s->log_by_card, &f)) return false;
    r = f.size() > log_field::kNumber && f[log_field::kTopic] == topic && f[log_field::kNumber] == number;
  }
  std::stable_sort(out->begin(), out->end(),
                   [](const LogRecord& a, const LogRecord& b) { return a.time < b.time; });
  return r >= 0;
}
