// SPDX-License-Identifier: MIT
// FSRS-6 scheduling. Every intermediate value is rounded to 8 decimals where
// the reference model rounds it, so that results agree to the last digit that
// matters; rounding is half up, as the reference does.
#include "practice/fsrs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace fsrs {
namespace {

// Stability is counted in days. The lower bound also keeps it off zero, by which curve() would
// divide and which next_state()'s formulas would raise to a negative power.
constexpr double kSMin = 0.001, kSMax = 36500;
constexpr int64_t kDay = 1440;

// Nearest integer, halves up.
double round_half_up(double x) {
  // Starting from floor makes halves go up on the negative side too: -2.5 gives -2, where
  // std::round would give -3.
  double f = std::floor(x);
  return x - f >= 0.5 ? f + 1 : f;
}
double round8(double x) {
  return round_half_up(x * 1e8) / 1e8;
}

// The model's formulas for one set of parameters, with the constants derived from them once. It
// keeps a reference to the Params, so it must not outlive them; preview() builds one for the
// length of a call.
struct Model {
  const Params& p;
  double decay, factor, modifier;

  explicit Model(const Params& params) : p(params) {
    decay = -p.w[20];
    // Chosen so that curve(s, s) is 0.9: stability is the number of days after which recall has
    // fallen to 90%. With the default w[20] of 0.1542 the factor is about 0.98.
    factor = round8(std::exp(std::log(0.9) / decay) - 1);
    // The curve solved for time: days to wait per day of stability until recall falls to the
    // desired retention. It is 1 at a retention of 0.9 and 0 at 1, where interval() still gives
    // one day.
    modifier = round8((std::pow(p.retention, 1 / decay) - 1) / factor);
  }
  double curve(double t, double s) const { return round8(std::pow(1 + factor * t / s, decay)); }
  double init_stability(int g) const { return std::max(p.w[g - 1], kInitStabilityMin); }
  // Left unclamped, since next_difficulty() reverts towards the raw value for Easy, about -4.77
  // with the default weights. next_state() clamps it for a new card.
  double init_difficulty(int g) const { return round8(p.w[4] - std::exp((g - 1) * p.w[5]) + 1); }
  double next_difficulty(double d, int g) const {
    // Good gives no change. The factor (10 - d) / 9 shrinks the change as d nears 10: with the
    // default weights Again adds about 3.35 at d = 5 and nothing at d = 10.
    double delta = -p.w[6] * (g - 3);
    double next = d + round8(delta * (10 - d) / 9);
    double reverted = round8(p.w[7] * init_difficulty(4) + (1 - p.w[7]) * next);
    return std::clamp(reverted, 1.0, 10.0);
  }
  // The gain grows as r falls, so a late success earns more; at r = 1 it is zero and the stability
  // stays as it was.
  double recall_stability(double d, double s, double r, int g) const {
    double hard = g == 2 ? p.w[15] : 1, easy = g == 4 ? p.w[16] : 1;
    double inc =
        std::exp(p.w[8]) * (11 - d) * std::pow(s, -p.w[9]) * (std::exp((1 - r) * p.w[10]) - 1) * hard * easy;
    return round8(std::clamp(s * (1 + inc), kSMin, kSMax));
  }
  double forget_stability(double d, double s, double r) const {
    double v = p.w[11] * std::pow(d, -p.w[12]) * (std::pow(s + 1, p.w[13]) - 1) * std::exp((1 - r) * p.w[14]);
    return round8(std::clamp(v, kSMin, kSMax));
  }
  double short_term_stability(double s, int g) const {
    double sinc = std::pow(s, -p.w[19]) * std::exp(p.w[17] * (g - 3 + p.w[18]));
    // A same-day Hard, Good or Easy may not lower the stability; Again may.
    if (g >= 2) sinc = std::max(sinc, 1.0);
    return round8(std::clamp(s * sinc, kSMin, kSMax));
  }
  // New difficulty and stability after rating g, t days after the last review.
  void next_state(const Card& c, int64_t t, int g, double r, double* d_out, double* s_out) const {
    double d = c.difficulty, s = c.stability;
    // Both zero marks a card without a memory state. A reviewed card cannot look like that,
    // because its difficulty is at least 1.
    if (d == 0 && s == 0) {
      *d_out = std::clamp(init_difficulty(g), 1.0, 10.0);
      *s_out = init_stability(g);
      return;
    }
    // Damaged or imported values are brought into the model's range.
    d = std::clamp(d, 1.0, 10.0);
    s = std::clamp(s, kSMin, kSMax);
    double new_s;
    if (t == 0) {
      new_s = short_term_stability(s, g);
    } else if (g == 1) {
      // For all its name this is an upper limit: after a lapse the stability is at most s /
      // exp(w[17] * w[18]), s / 1.05 with the default weights, whatever forget_stability() gives.
      double floor_s = round8(s / std::exp(p.w[17] * p.w[18]));
      new_s = std::min(std::max(floor_s, kSMin), forget_stability(d, s, r));
    } else {
      new_s = recall_stability(d, s, r, g);
    }
    *d_out = next_difficulty(d, g);
    *s_out = new_s;
  }
  int fuzz(double ivl, int64_t elapsed, uint64_t seed) const {
    if (!p.fuzz || ivl < 2.5) return static_cast<int>(round_half_up(ivl));
    struct Range {
      double start, end, factor;
    };
    static constexpr Range kRanges[] = {{2.5, 7, 0.15}, {7, 20, 0.1}, {20, 1e300, 0.05}};
    double delta = 1;
    // Each range adds its share for the part of ivl that lies in it. For 10 days: 1 + 0.15 * 4.5 +
    // 0.1 * 3 = 1.975, so the draw is from 8 to 12 days.
    for (const Range& rg : kRanges) delta += rg.factor * std::max(std::min(ivl, rg.end) - rg.start, 0.0);
    ivl = std::min(ivl, static_cast<double>(p.max_interval));
    int lo = static_cast<int>(std::max(2.0, round_half_up(ivl - delta)));
    int hi = static_cast<int>(std::min(round_half_up(ivl + delta), static_cast<double>(p.max_interval)));
    // An interval longer than the wait just ended stays longer after the draw: with 9 days
    // elapsed, 8 to 12 becomes 10 to 12. The next line holds lo to hi, since max_interval may
    // leave no such day.
    if (ivl > static_cast<double>(elapsed)) lo = static_cast<int>(std::max<int64_t>(lo, elapsed + 1));
    lo = std::min(lo, hi);
    // splitmix64 of the seed gives a uniform fraction in [0, 1).
    uint64_t z = seed + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // The top 53 bits over 2^53 are exact in a double and below 1, so each whole day from lo to hi
    // is about equally likely and hi is not passed.
    double frac = static_cast<double>(z >> 11) / 9007199254740992.0;
    return static_cast<int>(std::floor(frac * (hi - lo + 1) + lo));
  }
  int interval(double s, int64_t elapsed, uint64_t seed) const {
    double ivl = std::min(std::max(1.0, round_half_up(s * modifier)), static_cast<double>(p.max_interval));
    return fuzz(ivl, elapsed, seed);
  }
};

int64_t utc_day(int64_t minute) {
  // Integer division truncates towards zero, so negative minutes are floored by hand: minute -1
  // belongs to day -1, not to day 0.
  return minute >= 0 ? minute / kDay : -((-minute + kDay - 1) / kDay);
}

// Minutes of the step that rating g leads to from a (re)learning card, and
// the step it leaves the card on; 0 minutes means "graduate to review".
void learning_step(State state, int step, int g, int* minutes, int* next_step) {
  *minutes = 0;
  *next_step = 0;
  bool relearn = state == State::Review || state == State::Relearning;
  const int* steps = relearn ? kRelearningSteps : kLearningSteps;
  int n =
      relearn ? static_cast<int>(std::size(kRelearningSteps)) : static_cast<int>(std::size(kLearningSteps));
  if (step < 0) step = 0;
  // A stored step beyond the table leaves 0 minutes, so the card graduates instead of reading past
  // the end.
  if (step >= n) return;
  if (state == State::Review) {
    if (g == 1) *minutes = steps[step];
    return;
  }
  // On the first learning step Again gives 1 minute, Hard 6 (5.5 rounded up) and Good 10 with a
  // move to the next step. Easy, and Good on the last step, match no branch and graduate. With the
  // one relearning step Hard gives 15.
  if (g == 1) {
    *minutes = steps[0];
  } else if (g == 2) {
    *minutes = n == 1 ? static_cast<int>(round_half_up(steps[0] * 1.5))
                      : static_cast<int>(round_half_up((steps[0] + steps[1]) / 2.0));
    *next_step = step;
  } else if (g == 3 && step + 1 < n) {
    *minutes = steps[step + 1];
    *next_step = step + 1;
  }
}

}  // namespace

Card new_card(int64_t now) {
  Card c;
  c.due = now;
  return c;
}

std::array<Card, 4> preview(const Params& params, const Card& card, int64_t now, uint64_t fuzz_seed) {
  Model m(params);
  int64_t elapsed = 0;
  auto day = [&](int64_t minute) {
    return params.days != nullptr ? params.days->day(minute) : utc_day(minute);
  };
  auto after_days = [&](int32_t n) {
    return params.days != nullptr ? params.days->add_days(now, n) : now + static_cast<int64_t>(n) * kDay;
  };
  // A new card has no last review to count from, and a clock set back must not give negative days.
  if (card.state != State::New) elapsed = std::max<int64_t>(0, day(now) - day(card.last_review));
  Card base = card;
  base.last_review = now;
  base.reps += 1;
  if (base.state != State::Learning && base.state != State::Relearning && base.state != State::Review)
    base.state = State::New;
  std::array<Card, 4> out;
  // The floor is for a new card, whose stability of 0 would make this 0 / 0.
  double r = m.curve(static_cast<double>(elapsed), std::max(card.stability, kSMin));
  for (int g = 1; g <= 4; g++) {
    Card c = base;
    m.next_state(card, elapsed, g, r, &c.difficulty, &c.stability);
    out[g - 1] = c;
  }
  // Each rating has its own fuzz draw, so that equal intervals do not stay equal.
  auto seed_for = [&](int g) { return fuzz_seed * 4 + static_cast<uint64_t>(g); };
  if (card.state == State::Review) {
    int hard = m.interval(out[1].stability, elapsed, seed_for(2));
    int good = m.interval(out[2].stability, elapsed, seed_for(3));
    // Hard is lowered to good first, then good and easy are pushed up: draws of 5, 5, 5 become 5,
    // 6, 7.
    hard = std::min(hard, good);
    good = std::max(good, hard + 1);
    int easy = std::max(m.interval(out[3].stability, elapsed, seed_for(4)), good + 1);
    // At the limit the ordering gives 36500, 36501, 36502; counting back from easy turns that into
    // 36498, 36499, 36500. The floor of 3 leaves room for 1, 2 and 3 under a smaller limit.
    if (params.cap_intervals && easy > params.max_interval) {
      easy = std::max(3, params.max_interval);
      good = std::min(good, easy - 1);
      hard = std::min(hard, good - 1);
    }
    const int days[] = {0, hard, good, easy};
    for (int g = 2; g <= 4; g++) {
      Card& c = out[g - 1];
      c.state = State::Review;
      c.step = 0;
      c.scheduled_days = days[g - 1];
      c.due = after_days(days[g - 1]);
    }
  }
  // Ratings that go through the minute steps: all four for a card not in review, and Again alone
  // for one in review, as the others were dated above.
  for (int g = 1; g <= 4; g++) {
    if (card.state == State::Review && g != 1) continue;
    Card& c = out[g - 1];
    State to = card.state == State::Review ? State::Relearning
               : card.state == State::New  ? State::Learning
                                           : card.state;
    int minutes, next_step;
    learning_step(card.state == State::New ? State::Learning : card.state, card.step, g, &minutes,
                  &next_step);
    if (minutes > 0 && minutes < kDay) {
      c.step = next_step;
      c.scheduled_days = 0;
      c.state = to;
      c.due = now + minutes;
    } else {
      c.state = State::Review;
      if (minutes >= kDay) {
        c.step = next_step;
        c.due = now + minutes;
        c.scheduled_days = minutes / static_cast<int>(kDay);
      } else {
        c.step = 0;
        int days = m.interval(c.stability, elapsed, seed_for(g));
        c.scheduled_days = days;
        c.due = after_days(days);
      }
    }
    if (card.state == State::Review) c.lapses += 1;
  }
  return out;
}

Card review(const Params& params, const Card& card, int64_t now, Rating rating, uint64_t fuzz_seed) {
  // Taken from preview(), so that an answer gets just what was shown for the same time and seed.
  // The rating indexes the array and must be 1 to 4.
  return preview(params, card, now, fuzz_seed)[static_cast<int>(rating) - 1];
}

const char* rating_name(Rating r) {
  switch (r) {
    case Rating::Again:
      return "again";
    case Rating::Hard:
      return "hard";
    case Rating::Good:
      return "good";
    case Rating::Easy:
      return "easy";
  }
  return "?";
}

bool parse_rating(const std::string& text, Rating* out) {
  for (int g = 1; g <= 4; g++) {
    if (text == rating_name(static_cast<Rating>(g))) {
      *out = static_cast<Rating>(g);
      return true;
    }
  }
  return false;
}

const char* state_name(State s) {
  switch (s) {
    case State::New:
      return "new";
    case State::Learning:
      return "learning";
    case State::Review:
      return "review";
    case State::Relearning:
      return "relearning";
  }
  return "?";
}

bool parse_state(const std::string& text, State* out) {
  for (int s = 0; s <= 3; s++) {
    if (text == state_name(static_cast<State>(s))) {
      *out = static_cast<State>(s);
      return true;
    }
  }
  return false;
}

// Days since 1970-01-01 of a civil date and back (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last: January 1970 is the eleventh month
  // of 1969.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
void civil_from_days(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far before dividing by 365, so that the last day of a leap
  // year does not spill into the next.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

std::string format_time(int64_t minute) {
  int64_t day = utc_day(minute), y;
  // The day is floored, so this is 0 to 1439 before 1970 as well.
  int64_t in_day = minute - day * kDay;
  int m, d;
  civil_from_days(day, &y, &m, &d);
  if (y < 0 || y > 9999) return "0000-00-00T00:00Z";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02dZ", static_cast<int>(y), m, d,
                static_cast<int>(in_day / 60), static_cast<int>(in_day % 60));
  return buf;
}

bool parse_time(const std::string& t, int64_t* minute) {
  if (t.size() != 17 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != 'Z')
    return false;
  auto num = [&](size_t at, size_t n, int* v) {
    *v = 0;
    for (size_t i = at; i < at + n; i++) {
      if (t[i] < '0' || t[i] > '9') return false;
      *v = *v * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi;
  if (!num(0, 4, &y) || !num(5, 2, &mo) || !num(8, 2, &d) || !num(11, 2, &h) || !num(14, 2, &mi))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 days in February, and the second test refuses that day outside leap years.
  // A refused text leaves *minute untouched.
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
  *minute = days_from_civil(y, mo, d) * kDay + static_cast<int64_t>(h) * 60 + mi;
  return true;
}

}  // namespace fsrs
