// SPDX-License-Identifier: MIT
// Fitting the scheduler's weights to 20,000 reviews (the largest simulated
// learner of tests/practice/optimizer_vectors.txt, in Berlin's 4 a.m. days):
// the items built from the log, one fit, the five fits of the time-series
// test that vu_diz optimize runs first, and the year's workload simulation
// behind the start screen's advice. The goal for one fit: under 5 s on one core.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "practice/optimize.h"
#include "practice/queue.h"
#include "practice/workload.h"

namespace {

std::vector<fsrs::LoggedReview> largest_log() {
  std::ifstream in(OPTIMIZER_VECTORS);
  std::vector<fsrs::LoggedReview> best, cur;
  std::string line;
  int64_t minute = 0;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string kind;
    s >> kind;
    if (kind == "log") {
      cur.clear();
      minute = 0;
    } else if (kind == "r") {
      int64_t delta;
      fsrs::LoggedReview r;
      s >> delta >> r.card >> r.rating;
      minute += delta;
      r.time = minute;
      cur.push_back(r);
    } else if (kind == "end" && cur.size() > best.size()) {
      best = cur;
    }
  }
  return best;
}

const std::vector<fsrs::Item>& items() {
  static const std::vector<fsrs::Item> v = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return fsrs::build_items(largest_log(), &practice_days());
  }();
  return v;
}

void BM_BuildItems(benchmark::State& state) {
  std::vector<fsrs::LoggedReview> log = largest_log();
  for (auto _ : state) benchmark::DoNotOptimize(fsrs::build_items(log, &practice_days()));
  state.counters["reviews"] = static_cast<double>(log.size());
}
BENCHMARK(BM_BuildItems)->Unit(benchmark::kMillisecond);

void BM_FitWeights(benchmark::State& state) {
  const auto& v = items();
  for (auto _ : state) benchmark::DoNotOptimize(fsrs::fit_weights(v, fsrs::FitOptions{}));
  state.counters["items"] = static_cast<double>(v.size());
}
BENCHMARK(BM_FitWeights)->Unit(benchmark::kMillisecond);

void BM_TimeSeriesEvaluation(benchmark::State& state) {
  const auto& v = items();
  for (auto _ : state) benchmark::DoNotOptimize(fsrs::evaluate_time_series(v, fsrs::FitOptions{}));
}
BENCHMARK(BM_TimeSeriesEvaluation)->Unit(benchmark::kMillisecond);

void BM_LeastWorkRetention(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fsrs::least_work_retention(fsrs::kDefaultWeights));
}
BENCHMARK(BM_LeastWorkRetention)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
