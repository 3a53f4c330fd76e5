// SPDX-License-Identifier: MIT
// Fitting the scheduler's weights to 20,000 reviews (the largest simulated
// learner of tests/practice/optimizer_vectors.txt, in Berlin's 4 a.m. days):
// the items built from the log, one fit, the five fits of the time-series
// test that vu_diz optimize runs first, and the year's workload simulation
// behind the start screen's advice; and the whole of vu_diz optimize on
// 100,000 reviews of long and of short histories. The goal for one fit of
// 20,000 reviews: under 5 s on one core.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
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

// A log of `cards` verses reviewed `per_card` times each over the years:
// gaps of one to thirty days, a fifth of the reviews again the same day,
// nine in ten recalled. 100,000 reviews as 62 verses of 1,600 reviews each
// (long histories: the costly case) and as 1,000 verses of 100.
const std::vector<fsrs::Item>& long_items(int cards, int per_card) {
  static std::map<std::pair<int, int>, std::vector<fsrs::Item>> made;
  auto [it, fresh] = made.try_emplace({cards, per_card});
  if (!fresh) return it->second;
  uint64_t x = 88172645463325252ULL;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::vector<fsrs::LoggedReview> log;
  for (int c = 0; c < cards; c++) {
    int64_t t = 28000000 + c * 7;
    for (int k = 0; k < per_card; k++) {
      t += next() % 5 == 0 ? 60 + static_cast<int64_t>(next() % 300)
                           : 1440 * (1 + static_cast<int64_t>(next() % 30));
      log.push_back({std::to_string(c), t, next() % 10 == 0 ? 1 : 3});
    }
  }
  it->second = fsrs::build_items(log, nullptr);
  return it->second;
}

// What vu_diz optimize runs: the five fits of the time-series test, then the fit kept.
void BM_OptimizeLongHistories(benchmark::State& state) {
  const auto& v = long_items(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(fsrs::evaluate_time_series(v, fsrs::FitOptions{}));
    benchmark::DoNotOptimize(fsrs::fit_weights(v, fsrs::FitOptions{}));
  }
  state.counters["items"] = static_cast<double>(v.size());
}
BENCHMARK(BM_OptimizeLongHistories)->Args({62, 1613})->Args({1000, 100})->Unit(benchmark::kMillisecond);

void BM_LeastWorkRetention(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fsrs::least_work_retention(fsrs::kDefaultWeights));
}
BENCHMARK(BM_LeastWorkRetention)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
