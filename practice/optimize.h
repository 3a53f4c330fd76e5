// SPDX-License-Identifier: MIT
// Fitting the 21 FSRS-6 parameters to one person's review log, by the
// method of the reference optimizer: the log made into training items (for
// each review after a day's gap, the card's earlier reviews and it), the
// initial stabilities found first from the first review's rating and the
// outcome of the next day's, then mini-batch gradient steps (Adam, cosine
// learning rate, the reference's parameter bounds) on the binary
// cross-entropy of the predicted recall against each outcome, with a
// penalty for straying from the defaults. Pure functions of their inputs:
// no clock, no files, no randomness but seeded.
//
// Invariants of every result: each weight within its bound (clip_weights),
// w[0] <= w[1] <= w[2] <= w[3] once fitted, all finite.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "practice/fsrs.h"

namespace fsrs {

using Weights = std::array<double, kParamCount>;

// One review of an item: its rating (1-4) and the days since the review
// before it (0 for the first, and for a review the same day as the last).
struct ItemReview {
  int rating = 3;
  int delta_t = 0;
};
// A review to be predicted (the last) with the card's reviews before it.
struct Item {
  std::vector<ItemReview> reviews;
  // Items of the same card (>= 0, as build_items numbers them) are each a
  // prefix of the card's history: one pass over the longest serves them all.
  // -1: an item of its own.
  int32_t card = -1;
  int long_term_count() const;  // reviews with delta_t > 0
};

// A review of the log as fitting sees it: the card it belongs to (any key
// that tells cards apart), its time (UTC minute) and rating.
struct LoggedReview {
  std::string card;
  int64_t time = 0;
  int rating = 3;
};

// The training items of a review log: each card's reviews in time order
// (ties kept in the order given), days counted by `days` (UTC days when
// null); one item for each review that follows the one before it by at
// least a day. Same-day reviews stay in the histories with delta_t 0. The
// items come in the order of their last review's time. Reviews with a
// rating outside 1-4 are left out.
std::vector<Item> build_items(std::vector<LoggedReview> log, const DayCount* days);

struct FitOptions {
  bool short_term = true;    // same-day reviews in the log: w[17]-w[19] are fitted too
  int relearning_steps = 1;  // the scheduler's relearning steps (bounds w[17] and w[18])
  int epochs = 5;
  int batch_size = 512;
  double learning_rate = 4e-2;
  double gamma = 1.0;  // weight of the penalty for leaving the defaults
  uint64_t seed = 2023;
  size_t max_reviews = 1024;  // longer items are left out of the gradient steps
  // Told after every batch: items done and items in all (over every epoch).
  std::function<void(long done, long total)> progress;
};

enum class FitResult {
  Fitted,            // gradient steps were taken
  Initialized,       // too few items for steps: the initial stabilities alone
  Defaults,          // fewer than 8 items left to train on: nothing was learned
  NoFirstStability,  // no first rating's verses shared a first delay: nothing was learned
};

// The weights fitted to `items` (in time order, as build_items gives them).
Weights fit_weights(const std::vector<Item>& items, const FitOptions& options, FitResult* result = nullptr);

struct Metrics {
  double log_loss = 0;
  double rmse_bins = 0;
  size_t count = 0;
};
// Log loss and RMSE over bins (of interval, review count and lapses) of the
// recall that `w` predicts for each item.
Metrics evaluate(const std::vector<Item>& items, const Weights& w);

struct SplitEvaluation {
  Metrics defaults, fitted;
};
// The reference's time-series evaluation: the items cut into six parts in
// time order; five fits, each on the parts before one part and tested on
// it; both sets scored on the same reviews. `progress` is told of each fit's
// batches through options.progress with the five fits' totals summed.
SplitEvaluation evaluate_time_series(const std::vector<Item>& items, const FitOptions& options,
                                     std::vector<Weights>* folds = nullptr);
// The same scoring for weights fitted elsewhere: folds[k] fitted to the
// first k+1 sixths of the items, tested on the next sixth (the last on the
// rest). Requires: five folds.
Metrics evaluate_ahead(const std::vector<Item>& items, const std::vector<Weights>& folds);

// Parts open for tests and tools.
namespace fit_detail {
// Each weight brought within the reference's bounds.
Weights clip_weights(const Weights& w, int relearning_steps, bool short_term);
// Predicted recall of an item's last review, and the stability before it.
double predict(const Item& item, const Weights& w, double* stability = nullptr);
// Weighted loss -wt*(y ln p + (1-y) ln(1-p)) of one item, and its gradient
// added into *grad.
double item_loss(const Item& item, const Weights& w, double weight, Weights* grad);
// An item with its weight in a loss.
struct WeightedItem {
  const Item* item;
  double weight;
};
// The summed item_loss of items that are prefixes of the longest of them
// (all of one card), in one pass over it; the gradient added into *grad
// when not null; each one's predicted recall in *p (in their order) when
// not null.
double prefix_loss(const std::vector<WeightedItem>& items, const Weights& w, Weights* grad,
                   std::vector<double>* p = nullptr);
// Learning rate of the cosine schedule at step `step` (0 first) of t_max.
double cosine_rate(double initial, double t_max, long step);
// The initial stabilities fitted to the items with one long-term review
// (w[0..3]); counts of first ratings in *counts. False when there are none.
bool initial_stability(const std::vector<Item>& for_init, double average_recall, std::array<double, 4>* s0,
                       std::array<int, 5>* counts);
bool initial_stability(const std::vector<const Item*>& for_init, double average_recall,
                       std::array<double, 4>* s0, std::array<int, 5>* counts);
// Missing or out-of-order initial stabilities filled and smoothed from
// those known. `known` has the found ones; `counts` their item counts.
bool smooth_and_fill(std::array<double, 5> found, std::array<bool, 5> known, const std::array<int, 5>& counts,
                     std::array<double, 4>* out);
// The loss that the initial-stability search minimises for one rating.
double init_loss(const std::vector<double>& delta_t, const std::vector<double>& recall,
                 const std::vector<double>& count, double s0, double default_s0);
// The items for the initial stabilities and for training, outliers removed.
void prepare(const std::vector<const Item*>& items, std::vector<const Item*>* for_init,
             std::vector<const Item*>* train);
}  // namespace fit_detail

}  // namespace fsrs
