// SPDX-License-Identifier: MIT
// The year ahead of practice, simulated as the reference's workload
// simulator does: new verses learned each day, every review's recall drawn
// from the memory model, the time each kind of answer takes, the next
// interval from the desired retention. From it, the desired retention that
// costs the least time for the knowledge kept at the year's end. Seeded:
// the same weights always give the same answer.
#pragma once

#include <string>

#include "practice/optimize.h"

namespace fsrs {

struct Workload {
  double seconds = 0;    // time spent on all reviews and first showings
  double memorized = 0;  // the sum of every verse's recall at the end
  long reviews = 0;
};

// One simulated year at `retention` with `new_per_day` new verses a day.
Workload simulate_year(const Weights& w, double retention, int new_per_day = 10, uint64_t seed = 42);
// The retentions tried, as the reference's search does.
constexpr double kLeastWorkLow = 0.70, kLeastWorkHigh = 0.95;
// The retention among 0.70, 0.71, ... 0.95 whose year costs least per
// verse kept (seconds / memorized).
double least_work_retention(const Weights& w, int new_per_day = 10);
// A least-work retention as screens show it: "0.82"; at the end of the range
// tried, where the true optimum may lie beyond it, "<=0.70" or ">=0.95".
std::string least_work_text(double retention);
// least_work_retention(kDefaultWeights), known ahead so that practice starts
// without the simulation when nothing was fitted (a test keeps it true).
constexpr double kDefaultsLeastWork = 0.73;

}  // namespace fsrs
