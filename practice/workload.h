// SPDX-License-Identifier: MIT
// The year ahead of practice, simulated as the reference's workload
// simulator does: new verses learned each day, every review's recall drawn
// from the memory model, the time each kind of answer takes, the next
// interval from the desired retention. From it, the desired retention that
// costs the least time for the knowledge kept at the year's end. Seeded:
// the same weights always give the same answer.
#pragma once

#include "practice/optimize.h"

namespace fsrs {

struct Workload {
  double seconds = 0;    // time spent on all reviews and first showings
  double memorized = 0;  // the sum of every verse's recall at the end
  long reviews = 0;
};

// One simulated year at `retention` with `new_per_day` new verses a day.
Workload simulate_year(const Weights& w, double retention, int new_per_day = 10, uint64_t seed = 42);
// The retention among 0.70, 0.71, ... 0.95 whose year costs least per
// verse kept (seconds / memorized).
double least_work_retention(const Weights& w, int new_per_day = 10);
// least_work_retention(kDefaultWeights), known ahead so that practice starts
// without the simulation when nothing was fitted (a test keeps it true).
constexpr double kDefaultsLeastWork = 0.73;

}  // namespace fsrs
