// SPDX-License-Identifier: MIT
// The spaced-repetition scheduler: the FSRS-6 memory model (stability,
// difficulty, retrievability) with learning steps of 1 and 10 minutes, one
// relearning step of 10 minutes, same-day ("short-term") reviews and an
// optional interval fuzz. Pure functions of a card, a time and a rating: no
// clock, no files.
//
// Times are whole minutes since 1970-01-01T00:00Z. Elapsed days between two
// reviews are counted in the days of Params::days: UTC calendar days unless
// told (as the reference scheduler counts them), the user's local days in
// practice; a review card falls due the given number of those days after
// its review. Invariants of every result: 1 <= difficulty <= 10,
// 0.001 <= stability <= 36500, due >= review time; of a review-state
// preview: hard interval < good interval < easy interval.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace fsrs {

enum class State : int { New = 0, Learning = 1, Review = 2, Relearning = 3 };
enum class Rating : int { Again = 1, Hard = 2, Good = 3, Easy = 4 };

constexpr int kParamCount = 21;
constexpr std::array<double, kParamCount> kDefaultWeights = {
    0.212,  1.2931, 2.3065, 8.2956, 6.4133, 0.8334, 3.0194, 0.001,  1.8722, 0.1666, 0.796,
    1.4835, 0.0614, 0.2629, 1.6483, 0.6014, 1.8729, 0.5425, 0.0912, 0.0658, 0.1542};
constexpr int kLearningSteps[] = {1, 10};  // minutes
constexpr int kRelearningSteps[] = {10};   // minutes
constexpr int kMaxInterval = 36500;        // days
// The least first stability (days) the scheduler gives a new card, whatever
// w[0..3] say; the optimizer fits w[0..3] within it, so that the model it
// scores is the one practice runs.
constexpr double kInitStabilityMin = 0.1;

// A way of counting days: the day of a minute, and the minute `days` days
// after `minute` at the same time of day. Both must be monotone.
struct DayCount {
  int64_t (*day)(int64_t minute);
  int64_t (*add_days)(int64_t minute, int32_t days);
};

struct Params {
  std::array<double, kParamCount> w = kDefaultWeights;
  double retention = 0.9;  // desired retention, in (0, 1]
  int max_interval = kMaxInterval;
  bool fuzz = false;
  const DayCount* days = nullptr;  // UTC days when null
  // Review intervals stay within max_interval even where keeping hard <
  // good < easy would push them past it (the reference scheduler lets good
  // and easy reach max_interval + 1 and + 2).
  bool cap_intervals = true;
};

struct Card {
  State state = State::New;
  double stability = 0;
  double difficulty = 0;
  int64_t due = 0;          // minute
  int64_t last_review = 0;  // minute; meaningless while New
  int32_t scheduled_days = 0;
  int32_t step = 0;  // index into the learning or relearning steps
  int32_t reps = 0;
  int32_t lapses = 0;
};

// A card never reviewed, due at `now`.
Card new_card(int64_t now);

// The card as each rating (Again, Hard, Good, Easy, in that order) would
// leave it when reviewed at `now`. `fuzz_seed` picks the fuzz (used only
// when params.fuzz). A review before the last one counts as zero days.
// Requires: 0 < params.retention <= 1.
std::array<Card, 4> preview(const Params& params, const Card& card, int64_t now, uint64_t fuzz_seed = 0);
Card review(const Params& params, const Card& card, int64_t now, Rating rating, uint64_t fuzz_seed = 0);

// "again", "hard", "good", "easy" and back; false for anything else.
const char* rating_name(Rating r);
bool parse_rating(const std::string& text, Rating* out);
// "new", "learning", "review", "relearning".
const char* state_name(State s);
bool parse_state(const std::string& text, State* out);

// Minute <-> "YYYY-MM-DDTHH:MMZ" (UTC), years 0000 to 9999. parse_time is
// strict about the form; format_time gives "0000-00-00T00:00Z" outside that
// range (callers refuse such times first: see time_fits).
constexpr int64_t kLastMinute = 4223371679;  // 9999-12-31T23:59Z
inline bool time_fits(int64_t minute) {
  return minute >= 0 && minute <= kLastMinute;
}
std::string format_time(int64_t minute);
bool parse_time(const std::string& text, int64_t* minute);

// Days since 1970-01-01 of a date of the Gregorian calendar, and back.
int64_t days_from_civil(int64_t year, int month, int day);
void civil_from_days(int64_t days, int64_t* year, int* month, int* day);

}  // namespace fsrs
