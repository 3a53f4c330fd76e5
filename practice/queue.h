// SPDX-License-Identifier: MIT
// What a practice session works through, and the figures of the start
// screen. Read from the indexes, never by reading a whole table: the cards
// due come from the due index up to the end of today, the forecast from it up
// to 30 days on, the verses from the verse index, whether a verse has a card
// from one probe of the card index, the retention from the last 30 days of
// the log's time index (with the earlier reviews of the cards it names, to
// know what each review found) and the streak from one probe of it per day.
//
// Days follow the local time zone, each starting at 4 a.m. local time. The
// queue holds the cards due today, the oldest due first, then up to the
// daily limit of new verses (less those started today), topic by topic in the
// order of the verse index, each topic's verses by number.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "practice/store.h"

constexpr int kDayStartHour = 4;
constexpr int kForecastDays = 30;
constexpr int kMatureDays = 21;  // a card whose interval is this long or longer is mature

// The practice day of a UTC minute: days since 1970-01-01 of the local date
// that began at 4 a.m. at or before it.
int64_t practice_day(int64_t minute);
// The UTC minute at which a practice day begins (4 a.m. local time).
int64_t practice_day_start(int64_t day);
// The UTC minute `days` practice days after `minute` at the same local time
// of day (so on the practice day `days` on, whatever summer time does).
int64_t practice_add_days(int64_t minute, int32_t days);
// The scheduler's days in practice: practice_day and practice_add_days.
const fsrs::DayCount& practice_days();

// How far the clock may run past the latest review before the start screen
// names it (a year and a day: a break of a year is a break, more is more
// likely a wrong clock).
constexpr int64_t kClockAheadDays = 366;

struct Verse {
  std::string topic, number, reference, text;
};

struct QueueEntry {
  Verse verse;
  bool has_card = false;
  CardRecord card;  // when has_card
  // What changed in the verse since its card's last review: "text",
  // "reference" or empty.
  std::string changed;
};

struct TopicFigures {
  std::string topic;
  int due = 0, learning = 0, review = 0, fresh = 0;
};

struct PracticeOptions {
  std::string topic;  // only this topic when not empty
  int new_limit = 5;
};

struct PracticeStart {
  std::vector<QueueEntry> due;    // due today, oldest first
  std::vector<QueueEntry> fresh;  // new verses for today, in order
  std::vector<TopicFigures> topics;
  std::array<int, kForecastDays> forecast{};  // cards due on today + i (overdue count for today)
  int streak = 0;                             // days in a row with a review, up to today or yesterday
  int reviews_30 = 0, recalled_30 = 0;        // reviews of the last 30 days; not rated again
  int new_today = 0;                          // verses started today
  int retired = 0;                            // cards whose verse is gone, kept now as its history
  int64_t latest_review = -1;                 // the latest review's time; -1 without one in reach
  bool clock_behind = false;                  // the latest review is after `now`
  bool clock_ahead = false;  // no review within kClockAheadDays before `now`, but some before
  // Of those, the reviews of cards in review (learning steps left out),
  // split by the interval the card had: young under 21 days, mature from 21.
  int young_30 = 0, young_recalled_30 = 0, mature_30 = 0, mature_recalled_30 = 0;
};

// Reads what a session at `now` starts with. A card whose verse is gone, or
// whose number now holds another verse (reference and text both differ from
// the card's), is kept as that verse's history (store_retire_card) and the
// verse there is new; a card whose verse's reference or text alone changed
// keeps its schedule and says so (QueueEntry::changed). A verse that cannot
// be read retires nothing. Reviews dated after `now` (a clock set back)
// count for no day. False with a message when a table cannot be read.
bool practice_load(CardStore* s, DbTable* verses, DbIndex* verse_idx, const PracticeOptions& o, int64_t now,
                   PracticeStart* out, std::string* error);

// The verse of a card: 1 found, 0 no such verse, -1 it cannot be read.
int practice_find_verse(DbTable* verses, DbIndex* verse_idx, const std::string& topic,
                        const std::string& number, Verse* out);
