#include "practice/queue.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

#include "verse/schema.h"

namespace {

// Minutes of UTC since the epoch as a time_t and back.
time_t to_time(int64_t minute) {
  return static_cast<time_t>(minute * 60);
}

bool read_verse(DbTable* t, DbIndex* i, Verse* v) {
  std::vector<std::string> f;
  if (!store_read(t, i, &f) || f.size() != verse_field::kCount) return false;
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

bool practice_due_cards(CardStore* s, int64_t now, std::vector<CardRecord>* out) {
  const std::string end = fsrs::format_time(practice_day_start(practice_day(now) + 1));
  std::vector<std::string> f;
  for (int16_t r = db_first(s->cards, s->by_due); r == 1; r = db_next(s->cards, s->by_due)) {
    if (!store_read(s->cards, s->by_due, &f)) return false;
    CardRecord c;
    if (f.size() > card_field::kDue && f[card_field::kDue] >= end) break;
    if (decode_card(f, &c)) out->push_back(c);
  }
  return true;
}

bool practice_load(CardStore* s, DbTable* verses, DbIndex* verse_idx, const PracticeOptions& o, int64_t now,
                   PracticeStart* out, std::string* error) {
  *out = PracticeStart{};
  const int64_t today = practice_day(now);
  const int64_t today_start = practice_day_start(today);
  const std::string horizon = fsrs::format_time(practice_day_start(today + kForecastDays));
  // The due index up to the forecast's end: today's queue and the forecast.
  std::map<std::pair<std::string, std::string>, CardRecord> soon;
  std::vector<CardRecord> due_today;
  std::vector<std::string> f;
  for (int16_t r = db_first(s->cards, s->by_due); r == 1; r = db_next(s->cards, s->by_due)) {
    if (!store_read(s->cards, s->by_due, &f)) {
      *error = "a card cannot be read";
      return false;
    }
    if (f.size() > card_field::kDue && f[card_field::kDue] >= horizon) break;
    CardRecord c;
    if (!decode_card(f, &c)) continue;
    int64_t day = std::max<int64_t>(practice_day(c.card.due), today) - today;
    if (day < kForecastDays) out->forecast[static_cast<size_t>(day)]++;
    soon[{c.topic, c.number}] = c;
    if (day == 0) due_today.push_back(c);
  }
  // Cards due today whose verse is gone are dropped; the others join the queue.
  std::set<std::pair<std::string, std::string>> dropped;
  for (const CardRecord& c : due_today) {
    QueueEntry e;
    int found = practice_find_verse(verses, verse_idx, c.topic, c.number, &e.verse);
    if (found <= 0) {
      if (found == 0 && store_drop_card(s, c.topic, c.number)) out->dropped++;
      dropped.insert({c.topic, c.number});
      out->forecast[0]--;
      continue;
    }
    if (!o.topic.empty() && c.topic != o.topic) continue;
    e.has_card = true;
    e.card = c;
    out->due.push_back(e);
  }
  // Verses of the log's last 30 days, and the new ones started today.
  const std::string month_ago = fsrs::format_time(practice_day_start(today - 29));
  std::set<std::pair<std::string, std::string>> reviewed;
  {
    const char* key[] = {month_ago.c_str()};
    for (int16_t r = db_find(s->log, s->log_by_time, key); r == DB_EXACT || r == DB_NEAR || r == 1;
         r = db_next(s->log, s->log_by_time)) {
      LogRecord l;
      if (!store_read(s->log, s->log_by_time, &f) || !decode_log(f, &l)) continue;
      out->reviews_30++;
      if (l.rating != fsrs::Rating::Again) out->recalled_30++;
      if (l.after.reps == 1 && l.time >= today_start) out->new_today++;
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
      if (fsrs::format_time(l.time) < month_ago || before.after.state != fsrs::State::Review) continue;
      bool mature = before.after.scheduled_days >= kMatureDays;
      bool recalled = l.rating != fsrs::Rating::Again;
      (mature ? out->mature_30 : out->young_30)++;
      if (recalled) (mature ? out->mature_recalled_30 : out->young_recalled_30)++;
    }
  }
  // The streak: one probe of the time index per day, back from today.
  for (int64_t d = today; d > today - 36600; d--) {
    std::string from = fsrs::format_time(practice_day_start(d)),
                to = fsrs::format_time(practice_day_start(d + 1));
    const char* key[] = {from.c_str()};
    int16_t r = db_find(s->log, s->log_by_time, key);
    bool reviewed = false;
    if ((r == DB_EXACT || r == DB_NEAR) && store_read(s->log, s->log_by_time, &f) &&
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
  for (int16_t r = db_first(verses, verse_idx); r == 1; r = db_next(verses, verse_idx)) {
    Verse v;
    if (!read_verse(verses, verse_idx, &v)) continue;
    matched.insert({v.topic, v.number});
    if (out->topics.empty() || out->topics.back().topic != v.topic)
      out->topics.push_back(TopicFigures{v.topic});
    TopicFigures& t = out->topics.back();
    auto near = soon.find({v.topic, v.number});
    const char* key[] = {v.topic.c_str(), v.number.c_str()};
    int16_t has = near != soon.end() ? DB_EXACT : db_find(s->cards, s->by_verse, key);
    if (has == -1) {
      *error = "the card index cannot be read";
      return false;
    }
    if (near != soon.end() && dropped.count(near->first) == 0) {
      const fsrs::Card& c = near->second.card;
      bool learning = c.state == fsrs::State::Learning || c.state == fsrs::State::Relearning;
      if (learning)
        t.learning++;
      else if (practice_day(c.due) <= today)
        t.due++;
      else
        t.review++;
    } else if (has == DB_EXACT) {
      t.review++;
    } else {
      t.fresh++;
      if (o.topic.empty() || v.topic == o.topic) candidates.push_back({out->topics.size(), v});
    }
  }
  // Cards of the forecast whose verse the walk did not meet: dropped when a
  // search confirms that the verse is gone.
  for (const auto& [key, c] : soon) {
    if (matched.count(key) != 0 || dropped.count(key) != 0) continue;
    Verse v;
    if (practice_find_verse(verses, verse_idx, key.first, key.second, &v) != 0) continue;
    if (!store_drop_card(s, key.first, key.second)) continue;
    out->dropped++;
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
  if (!o.topic.empty()) {
    std::vector<TopicFigures> only;
    for (const TopicFigures& t : out->topics)
      if (t.topic == o.topic) only.push_back(t);
    out->topics = only;
  }
  return true;
}
