// SPDX-License-Identifier: MIT
// The year simulated one day at a time: cards fall due by day, each review
// draws recall from its retrievability, costs the reference simulator's
// default seconds, and is scheduled by the model's interval for the desired
// retention. Days have a time budget; what does not fit waits a day.
#include "practice/workload.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace fsrs {
namespace {

// The reference simulator's defaults: seconds for a first showing rated
// 1-4 and a review rated 1-4, and how ratings fall.
constexpr double kLearnCost[] = {33.79, 24.3, 13.68, 6.5};
constexpr double kReviewCost[] = {23.0, 11.68, 7.33, 5.6};
constexpr double kFirstRating[] = {0.24, 0.094, 0.495, 0.171};
constexpr double kRecallRating[] = {0.224, 0.631, 0.145};  // hard, good, easy when recalled
constexpr double kDayBudget = 1800;                        // seconds a day
constexpr int kDays = 365;

struct Rng {
  uint64_t s;
  double next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<double>((z ^ (z >> 31)) >> 11) / 9007199254740992.0;
  }
};

int pick(Rng& r, const double* p, int n) {
  double x = r.next();
  for (int i = 0; i < n - 1; i++) {
    if (x < p[i]) return i;
    x -= p[i];
  }
  return n - 1;
}

struct Sim {
  double s, d;
  int last, due;
};

}  // namespace

Workload simulate_year(const Weights& w, double retention, int new_per_day, uint64_t seed) {
  Workload out;
  Rng rng{seed};
  const double decay = -w[20], factor = std::pow(0.9, 1 / decay) - 1;
  const double modifier = (std::pow(retention, 1 / decay) - 1) / factor;
  auto interval = [&](double s) {
    return static_cast<int>(std::clamp(std::round(s * modifier), 1.0, static_cast<double>(kMaxInterval)));
  };
  std::vector<Sim> cards;
  std::vector<std::vector<int>> due(static_cast<size_t>(kDays) + 1);
  auto next_state = [&](Sim& c, int t, int g) {
    // One review a day or more after the last (the long-term step).
    double r = std::pow(1 + factor * t / c.s, decay);
    double ns;
    if (g == 1) {
      double f = w[11] * std::pow(c.d, -w[12]) * (std::pow(c.s + 1, w[13]) - 1) * std::exp((1 - r) * w[14]);
      ns = std::min(f, c.s / std::exp(w[17] * w[18]));
    } else {
      double hard = g == 2 ? w[15] : 1, easy = g == 4 ? w[16] : 1;
      ns = c.s * (1 + std::exp(w[8]) * (11 - c.d) * std::pow(c.s, -w[9]) * (std::exp((1 - r) * w[10]) - 1) *
                          hard * easy);
    }
    double d1 = c.d + (10 - c.d) * (-w[6] * (g - 3)) / 9;
    double d4 = w[4] - std::exp(3 * w[5]) + 1;
    c.s = std::clamp(ns, 0.001, 36500.0);
    c.d = std::clamp(w[7] * d4 + (1 - w[7]) * d1, 1.0, 10.0);
  };
  for (int day = 0; day < kDays; day++) {
    double spent = 0;
    std::vector<int> today;
    today.swap(due[static_cast<size_t>(day)]);
    std::vector<int> later;
    for (int id : today) {
      Sim& c = cards[static_cast<size_t>(id)];
      if (spent >= kDayBudget) {
        later.push_back(id);
        continue;
      }
      int t = day - c.last;
      double r = std::pow(1 + factor * t / c.s, decay);
      int g = rng.next() < r ? 2 + pick(rng, kRecallRating, 3) : 1;
      spent += kReviewCost[g - 1];
      out.reviews++;
      next_state(c, t, g);
      c.last = day;
      c.due = std::min(kDays, day + interval(c.s));
      due[static_cast<size_t>(c.due)].push_back(id);
    }
    if (!later.empty()) {
      auto& next = due[static_cast<size_t>(day) + 1];
      next.insert(next.begin(), later.begin(), later.end());
    }
    for (int k = 0; k < new_per_day && spent < kDayBudget; k++) {
      int g = 1 + pick(rng, kFirstRating, 4);
      spent += kLearnCost[g - 1];
      Sim c{std::clamp(w[static_cast<size_t>(g - 1)], kInitStabilityMin, 36500.0),
            std::clamp(w[4] - std::exp(w[5] * (g - 1)) + 1, 1.0, 10.0), day, 0};
      c.due = std::min(kDays, day + interval(c.s));
      due[static_cast<size_t>(c.due)].push_back(static_cast<int>(cards.size()));
      cards.push_back(c);
    }
    out.seconds += spent;
  }
  for (const Sim& c : cards) out.memorized += std::pow(1 + factor * (kDays - c.last) / c.s, decay);
  return out;
}

double least_work_retention(const Weights& w, int new_per_day) {
  double best = 0.9, best_cost = INFINITY;
  for (int k = static_cast<int>(std::lround(kLeastWorkLow * 100)); k <= std::lround(kLeastWorkHigh * 100);
       k++) {
    double r = k / 100.0;
    Workload y = simulate_year(w, r, new_per_day);
    double cost = y.memorized > 0 ? y.seconds / y.memorized : INFINITY;
    if (cost < best_cost) {
      best_cost = cost;
      best = r;
    }
  }
  return best;
}

std::string least_work_text(double retention) {
  char buf[32];
  const char* edge = retention <= kLeastWorkLow + 0.005    ? "<="
                     : retention >= kLeastWorkHigh - 0.005 ? ">="
                                                           : "";
  std::snprintf(buf, sizeof buf, "%s%.2f", edge, retention);
  return buf;
}

}  // namespace fsrs
