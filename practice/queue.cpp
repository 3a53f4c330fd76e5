// SPDX-License-Identifier: MIT
#include "practice/queue.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>

#include "common/ascii.h"
#include "verse/schema.h"

namespace {

// Minutes of UTC since the epoch as a time_t and back.
time_t to_time(int64_t minute) {
  return static_cast<time_t>(minute * 60);
}

// read_fields in one read of the data file (the record into a buffer of
// the longest a record can be, so that its length is not read first); the
// buffers are kept from record to record.
struct RecordReader {
  std::vector<char> buffer = std::vector<char>(32767);
  std::vector<char*> pointers;
  bool read(DbTable* t, DbIndex* i, std::vector<std::string>* fields) {
    if (t->field_count < 1 || t->field_count > 64) return false;
    pointers.resize(static_cast<size_t>(t->field_count) + 1);
    if (db_read(t, i, pointers.data(), buffer.data(), static_cast<int16_t>(buffer.size())) != 1) return false;
    fields->clear();
    for (int k = 0; k < t->field_count; k++)
      fields->push_back(pointers[static_cast<size_t>(k)] != nullptr ? pointers[static_cast<size_t>(k)] : "");
    return true;
  }
};

bool read_verse(DbTable* t, DbIndex* i, Verse* v, RecordReader* reader = nullptr) {
  std::vector<std::string> f;
  if (!(reader != nullptr ? reader->read(t, i, &f) : read_fields(t, i, &f)) ||
      f.size() != verse_field::kCount)
    return false;
  *v = Verse{f[verse_field::kTopic], f[verse_field::kNumber], f[verse_field::kReference],
             f[verse_field::kText]};
  return true;
}

}  // namespace

int64_t practice_day(int64_t minute) {
  // The local date, one day less before 4 a.m. (counted in local hours, so
  // that a change to or from summer time moves the boundary with the clock).
  time_t t = to_time(minute);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return minute / 1440;
  return fsrs::days_from_civil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) -
         (local.tm_hour < kDayStartHour ? 1 : 0);
}

int64_t practice_add_days(int64_t minute, int32_t days) {
  time_t t = to_time(minute);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return minute + static_cast<int64_t>(days) * 1440;
  local.tm_mday += days;
  local.tm_isdst = -1;
  time_t back = mktime(&local);
  if (back == static_cast<time_t>(-1)) return minute + static_cast<int64_t>(days) * 1440;
  int64_t out = static_cast<int64_t>(back) / 60;
  // A time of day that a change to summer time skips is moved on by the
  // change, and the day stays; never before `minute`.
  return std::max(out, minute);
}

const fsrs::DayCount& practice_days() {
  static const fsrs::DayCount days{practice_day, practice_add_days};
  return days;
}

int64_t practice_day_start(int64_t day) {
  int64_t y;
  int m, d;
  fsrs::civil_from_days(day, &y, &m, &d);
  struct tm local {};
  local.tm_year = static_cast<int>(y - 1900);
  local.tm_mon = m - 1;
  local.tm_mday = d;
  local.tm_hour = kDayStartHour;
  local.tm_isdst = -1;
  time_t t = mktime(&local);
  if (t == static_cast<time_t>(-1)) return day * 1440 + static_cast<int64_t>(kDayStartHour) * 60;
  return static_cast<int64_t>(t) / 60;
}

int practice_find_verse(DbTable* verses, DbIndex* verse_idx, const std::string& topic,
                        const std::string& number, Verse* out) {
  const char* key[] = {topic.c_str(), number.c_str()};
  int16_t r = db_find(verses, verse_idx, key);
  if (r == -1) return -1;
  if (r != DB_EXACT) return 0;
  if (!read_verse(verses, verse_idx, out)) return -1;
  return out->topic == topic && out->number == number ? 1 : 0;
}

namespace {

// A card's verse as the card knows it, against the verse at its number now.
enum class Match { Same, Changed, Other, Unknown };
Match match(const CardRecord& c, const Verse& v, std::string* changed) {
  changed->clear();
  if (c.reference.empty() && c.digest.empty()) return Match::Unknown;
  bool same_ref = c.reference == v.reference, same_text = c.digest == text_digest(v.text);
  if (same_ref && same_text) return Match::Same;
  if (!same_ref && !same_text) return Match::Other;
  *changed = same_ref ? "text" : "reference";
  return Match::Changed;
}

// Where the due index's cards with a time begin (deleted cards, never due,
// have an empty DUE and come first). 1 on a card, else no card with a time.
int16_t first_dated(CardStore* s) {
  const char* key[] = {"0", nullptr};
  int16_t r = db_find(s->cards, s->by_due, key);
  if (r == -1) return -1;
  return s->by_due->state == DB_ON_RECORD ? 1 : DB_AFTER_LAST;
}

// A key as the indexes compare it (the two values, each with its NUL,
// byte by byte with A-Z as a-z): keys alike here are one key to db_find.
std::string folded_key(const std::string& topic, const std::string& number) {
  std::string k = ascii_fold(topic);
  k += '\0';
  k += ascii_fold(number);
  return k;
}

// The records of each folded key: how many, and the first in index order.
struct Slot {
  int count = 0;
  size_t first = 0;
};

// The verse table read whole in its index's order, once, so that the start
// looks its verses up without a search of the file. A lookup answers as
// practice_find_verse would: from the copy where the key is the only one of
// its folded form, else (two keys alike but for letter case, or a record
// the walk could not read) by practice_find_verse itself.
struct VerseScan {
  DbTable* table = nullptr;
  DbIndex* index = nullptr;
  bool whole = true;          // every record of the walk was read
  std::vector<Verse> verses;  // the index's order
  std::unordered_map<std::string, Slot> slots;

  void read(DbTable* t, DbIndex* i) {
    table = t;
    index = i;
    RecordReader reader;
    for (int16_t r = db_first(t, i); r == 1; r = db_next(t, i)) {
      Verse v;
      if (!read_verse(t, i, &v, &reader)) {
        whole = false;
        continue;
      }
      Slot& slot = slots[folded_key(v.topic, v.number)];
      if (slot.count++ == 0) slot.first = verses.size();
      verses.push_back(std::move(v));
    }
  }
  int find(const std::string& topic, const std::string& number, Verse* out) const {
    if (!whole) return practice_find_verse(table, index, topic, number, out);
    auto f = slots.find(folded_key(topic, number));
    if (f == slots.end()) return 0;
    if (f->second.count != 1) return practice_find_verse(table, index, topic, number, out);
    const Verse& v = verses[f->second.first];
    if (v.topic != topic || v.number != number) return 0;  // the one key differs in letter case
    *out = v;
    return 1;
  }
};

// The card table read whole in its verse index's order, once; a lookup
// answers as store_find_card would, from the copy where the key is the
// only one of its folded form and no change of this start touched it, else
// by store_find_card itself.
struct CardScan {
  CardStore* store = nullptr;
  bool whole = true;  // every card read and decoded
  std::vector<CardRecord> cards;
  std::unordered_map<std::string, Slot> slots;
  std::set<std::string> touched;  // folded keys of cards retired or adopted since the walk

  void read(CardStore* s) {
    store = s;
    std::vector<std::string> f;
    RecordReader reader;
    for (int16_t r = db_first(s->cards, s->by_verse); r == 1 && whole; r = db_next(s->cards, s->by_verse)) {
      CardRecord c;
      if (!reader.read(s->cards, s->by_verse, &f) || !decode_card(f, &c)) {
        whole = false;
        break;
      }
      Slot& slot = slots[folded_key(c.topic, c.number)];
      if (slot.count++ == 0) slot.first = cards.size();
      cards.push_back(std::move(c));
    }
  }
  int find(const std::string& topic, const std::string& number, CardRecord* out) const {
    std::string k = folded_key(topic, number);
    if (!whole || touched.count(k) != 0) return store_find_card(store, topic, number, out);
    auto f = slots.find(k);
    if (f == slots.end()) return 0;
    if (f->second.count != 1) return store_find_card(store, topic, number, out);
    const CardRecord& c = cards[f->second.first];
    if (c.topic != topic || c.number != number) return -1;  // store_find_card's answer to such a card
    *out = c;
    return 1;
  }
  void touch(const std::string& topic, const std::string& number) {
    touched.insert(folded_key(topic, number));
  }
};

}  // namespace

bool practice_load(CardStore* s, DbTable* verses, DbIndex* verse_idx, const PracticeOptions& o, int64_t now,
                   PracticeStart* out, std::string* error) {
  *out = PracticeStart{};
  // A move of a history cut off is finished first, so that no review is
  // counted twice; one that fails is tried again at the next load.
  std::vector<std::string> moved;
  store_finish_moves(s, &moved);
  const int64_t today = practice_day(now);
  const int64_t today_start = practice_day_start(today), tomorrow_start = practice_day_start(today + 1);
  const std::string horizon = fsrs::format_time(practice_day_start(today + kForecastDays));
  // The verses in one walk of their index; every lookup below is answered from it.
  VerseScan scan;
  scan.read(verses, verse_idx);
  // The due index up to the forecast's end: today's queue and the forecast.
  std::map<std::pair<std::string, std::string>, CardRecord> soon;
  std::vector<std::pair<std::string, std::string>> order;  // the due index's order
  std::vector<CardRecord> due_today;
  std::vector<std::string> f;
  for (int16_t r = first_dated(s); r == 1; r = db_next(s->cards, s->by_due)) {
    if (!read_fields(s->cards, s->by_due, &f)) {
      *error = "a card cannot be read";
      return false;
    }
    if (f.size() > card_field::kDue && f[card_field::kDue] >= horizon) break;
    CardRecord c;
    if (!decode_card(f, &c) || c.deleted) continue;
    if (soon.emplace(std::pair{c.topic, c.number}, c).second) order.push_back({c.topic, c.number});
  }
  // Each card of the forecast against its verse: kept, retired, or adopted.
  std::set<std::pair<std::string, std::string>> retired;
  std::map<std::pair<std::string, std::string>, std::string> changed;
  int adopted = 0;
  CardScan cards;  // read once the forecast's cards are settled, before the walk of the verses
  auto retire = [&](const std::string& topic, const std::string& number) {
    std::string to;
    if (store_retire_card(s, topic, number, &to)) out->retired++;
    retired.insert({topic, number});
    cards.touch(topic, number);
  };
  for (const auto& key : order) {
    CardRecord& c = soon[key];
    Verse v;
    int found = scan.find(c.topic, c.number, &v);
    if (found < 0) continue;
    std::string what;
    Match m = found == 0 ? Match::Other : match(c, v, &what);
    if (m == Match::Other) {
      retire(c.topic, c.number);
      continue;
    }
    if (m == Match::Unknown && store_adopt(s, &c, v.reference, text_digest(v.text))) adopted++;
    if (m == Match::Changed) changed[key] = what;
    int64_t day = std::max<int64_t>(practice_day(c.card.due), today) - today;
    if (day < kForecastDays) out->forecast[static_cast<size_t>(day)]++;
    if (day == 0) due_today.push_back(c);
  }
  for (const auto& key : retired) soon.erase(key);
  for (const CardRecord& c : due_today) {
    if (!o.topic.empty() && c.topic != o.topic) continue;
    QueueEntry e;
    if (scan.find(c.topic, c.number, &e.verse) != 1) continue;
    e.has_card = true;
    e.card = c;
    auto ch = changed.find({c.topic, c.number});
    if (ch != changed.end()) e.changed = ch->second;
    out->due.push_back(e);
  }
  // Verses of the log's last 30 days, the new ones started today, and the
  // latest review (a time after now is a clock set back: it counts for no
  // day, so that it neither uses today's new verses nor the retention).
  const std::string month_ago = fsrs::format_time(practice_day_start(today - 29));
  std::set<std::pair<std::string, std::string>> reviewed;
  {
    const char* key[] = {month_ago.c_str()};
    for (int16_t r = db_find(s->log, s->log_by_time, key); r == DB_EXACT || r == DB_NEAR || r == 1;
         r = db_next(s->log, s->log_by_time)) {
      if (s->log_by_time->state != DB_ON_RECORD) break;
      LogRecord l;
      if (!read_fields(s->log, s->log_by_time, &f) || !decode_log(f, &l)) continue;
      out->latest_review = std::max(out->latest_review, l.time);
      if (l.time > now) continue;
      out->reviews_30++;
      if (l.rating != fsrs::Rating::Again) out->recalled_30++;
      if (l.after.reps == 1 && l.time >= today_start && l.time < tomorrow_start) out->new_today++;
      reviewed.insert({l.topic, l.number});
    }
  }
  // Retention counts the reviews of cards in review only: what the review
  // before each one left decides, and its interval says young or mature.
  for (const auto& [topic, number] : reviewed) {
    std::vector<LogRecord> log;
    if (!store_card_history(s, topic, number, &log)) continue;
    for (size_t i = 1; i < log.size(); i++) {
      const LogRecord &before = log[i - 1], &l = log[i];
      if (l.time > now || fsrs::format_time(l.time) < month_ago || before.after.state != fsrs::State::Review)
        continue;
      bool mature = before.after.scheduled_days >= kMatureDays;
      bool recalled = l.rating != fsrs::Rating::Again;
      (mature ? out->mature_30 : out->young_30)++;
      if (recalled) (mature ? out->mature_recalled_30 : out->young_recalled_30)++;
    }
  }
  out->clock_behind = out->latest_review > now;
  if (out->latest_review < 0) {
    // Nothing in the last 30 days: is there a review within reach at all?
    const std::string year_ago = fsrs::format_time(std::max<int64_t>(0, now - kClockAheadDays * 1440));
    const char* key[] = {year_ago.c_str()};
    int16_t r = db_find(s->log, s->log_by_time, key);
    bool recent = (r == DB_EXACT || r == DB_NEAR) && s->log_by_time->state == DB_ON_RECORD;
    out->clock_ahead = !recent && db_first(s->log, s->log_by_time) == 1;
  }
  // The streak: one probe of the time index per day, back from today.
  for (int64_t d = today; d > today - 36600; d--) {
    std::string from = fsrs::format_time(practice_day_start(d)),
                to = fsrs::format_time(practice_day_start(d + 1));
    const char* key[] = {from.c_str()};
    int16_t r = db_find(s->log, s->log_by_time, key);
    bool reviewed = false;
    if ((r == DB_EXACT || r == DB_NEAR) && read_fields(s->log, s->log_by_time, &f) &&
        f.size() > log_field::kTime)
      reviewed = f[log_field::kTime] < to;
    if (reviewed) {
      out->streak++;
    } else if (d != today) {
      break;  // today without a review yet does not end the streak
    }
  }
  // The verses, topic by topic: new ones and the figures.
  int fresh_left = std::max(0, o.new_limit - out->new_today);
  std::vector<std::pair<size_t, Verse>> candidates;  // (topic's place, verse)
  std::set<std::pair<std::string, std::string>> matched;
  cards.read(s);
  for (const Verse& v : scan.verses) {
    matched.insert({v.topic, v.number});
    if (out->topics.empty() || out->topics.back().topic != v.topic)
      out->topics.push_back(TopicFigures{v.topic});
    TopicFigures& t = out->topics.back();
    auto near = soon.find({v.topic, v.number});
    bool has = near != soon.end();
    if (!has) {
      // A card due later: read, so that a card of another verse is found.
      CardRecord c;
      int found = cards.find(v.topic, v.number, &c);
      if (found < 0) {
        *error = "the card index cannot be read";
        return false;
      }
      has = found == 1 && !c.deleted;
      std::string what;
      Match m = has ? match(c, v, &what) : Match::Same;
      if (m == Match::Other) {
        retire(c.topic, c.number);
        has = false;
      } else if (m == Match::Unknown) {
        cards.touch(c.topic, c.number);
        if (store_adopt(s, &c, v.reference, text_digest(v.text))) adopted++;
      }
    }
    if (near != soon.end()) {
      const fsrs::Card& c = near->second.card;
      bool learning = c.state == fsrs::State::Learning || c.state == fsrs::State::Relearning;
      if (learning)
        t.learning++;
      else if (practice_day(c.due) <= today)
        t.due++;
      else
        t.review++;
    } else if (has) {
      t.review++;
    } else {
      t.fresh++;
      if (o.topic.empty() || v.topic == o.topic) candidates.push_back({out->topics.size(), v});
    }
  }
  // Cards of the forecast whose verse the walk did not meet: retired when a
  // search confirms that the verse is gone.
  for (const auto& [key, c] : soon) {
    if (matched.count(key) != 0) continue;
    Verse v;
    if (scan.find(key.first, key.second, &v) != 0) continue;
    retire(key.first, key.second);
    int64_t day = std::max<int64_t>(practice_day(c.card.due), today) - today;
    if (day < kForecastDays) out->forecast[static_cast<size_t>(day)]--;
  }
  // New verses topic by topic, each topic's in the order of their numbers.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return std::atoi(a.second.number.c_str()) < std::atoi(b.second.number.c_str());
  });
  for (size_t i = 0; i < candidates.size() && static_cast<int>(i) < fresh_left; i++) {
    QueueEntry e;
    e.verse = candidates[i].second;
    out->fresh.push_back(e);
  }
  if (adopted > 0) db_flush(s->cards);  // the cards of the first format that met their verse
  if (!o.topic.empty()) {
    std::vector<TopicFigures> only;
    for (const TopicFigures& t : out->topics)
      if (t.topic == o.topic) only.push_back(t);
    out->topics = only;
  }
  return true;
}
