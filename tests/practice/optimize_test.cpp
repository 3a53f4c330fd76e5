// SPDX-License-Identifier: MIT
// The optimizer's parts against values the reference optimizer computes for
// the same inputs (its loss and gradient on a small batch, one Adam step,
// the initial-stability search and fill), and the building of items.
#include "practice/optimize.h"

#include <gtest/gtest.h>

#include <cmath>

#include "practice/workload.h"

namespace {

using fsrs::Item;
using fsrs::ItemReview;
using fsrs::Weights;
using namespace fsrs::fit_detail;

// Four histories (rating, days) and the review predicted after each.
std::vector<Item> reference_batch() {
  const int t[4][6] = {{0, 0, 0, 0, 1, 3}, {0, 0, 0, 1, 3, 6}, {0, 0, 0, 1, 3, 6}, {0, 0, 1, 3, 5, 12}};
  const int r[4][6] = {{1, 3, 1, 4, 3, 2}, {2, 4, 4, 3, 1, 3}, {3, 2, 4, 3, 3, 3}, {4, 4, 3, 3, 3, 4}};
  const int now[4] = {4, 11, 12, 23}, label[4] = {1, 1, 1, 0};
  std::vector<Item> items(4);
  for (int j = 0; j < 4; j++) {
    for (int k = 0; k < 6; k++) items[j].reviews.push_back({r[j][k], t[j][k]});
    items[j].reviews.push_back({label[j] != 0 ? 3 : 1, now[j]});
  }
  return items;
}

double batch_loss(const std::vector<Item>& items, const Weights& w, Weights* grad) {
  double loss = 0;
  for (const Item& it : items) loss += item_loss(it, w, 1.0, grad);
  return loss;
}

void expect_near_all(const Weights& got, const std::array<double, 21>& want, double tol) {
  for (size_t i = 0; i < 21; i++)
    EXPECT_NEAR(got[i], want[i], tol * std::max(1.0, std::abs(want[i]))) << "w[" << i << "]";
}

TEST(OptimizeTest, LossGradientAndTwoAdamStepsAsTheReference) {
  std::vector<Item> items = reference_batch();
  Weights w = fsrs::kDefaultWeights, grad{};
  EXPECT_NEAR(batch_loss(items, w, &grad), 4.0466027, 1e-5);
  expect_near_all(grad, {-0.095688485, -0.0051607806, -0.0012249565, 0.007462064,  0.03650761, -0.082112335,
                         0.0593964,    -2.1474836,    0.57626534,    -2.8751316,   0.7154875,  -0.028993709,
                         0.0099172965, -0.2189217,    -0.0017800558, -0.089381434, 0.299141,   0.068104014,
                         -0.011605468, -0.25398168,   0.27700496},
                  2e-4);
  // Adam's first step moves each weight by the learning rate against its gradient.
  Weights m{}, v{};
  auto adam = [&](int t) {
    double lr = 0.04;
    for (size_t i = 0; i < 21; i++) {
      m[i] = 0.9 * m[i] + 0.1 * grad[i];
      v[i] = 0.999 * v[i] + 0.001 * grad[i] * grad[i];
      w[i] -= lr * (m[i] / (1 - std::pow(0.9, t))) / (std::sqrt(v[i] / (1 - std::pow(0.999, t))) + 1e-8);
    }
    w = clip_weights(w, 1, true);
  };
  adam(1);
  expect_near_all(w, {0.252,       1.3331,     2.3464994,  8.2556, 6.3733,     0.87340003,  2.9794,
                      0.040999997, 1.8322,     0.20660001, 0.756,  1.5235,     0.021400042, 0.3029,
                      1.6882998,   0.64140004, 1.8329,     0.5025, 0.13119997, 0.1058,      0.1142},
                  1e-5);
  grad = Weights{};
  EXPECT_NEAR(batch_loss(items, w, &grad), 3.767796, 1e-5);
  expect_near_all(grad, {-0.040530164, -0.0041278866, -0.0010157757, 0.007239434,  0.009321215, -0.120117955,
                         0.039143264,  -0.8628009,    0.5794302,     -2.5713828,   0.7669307,   -0.024242667,
                         0.0,          -0.16912507,   -0.0017008218, -0.061857328, 0.28093633,  0.064058185,
                         0.0063592787, -0.1903223,    0.6257775},
                  2e-4);
  adam(2);
  expect_near_all(w, {0.2882918,  1.3726242, 2.3861322, 8.215636,   6.339965,   0.9130969,  2.940639,
                      0.07696985, 1.7921946, 0.2464217, 0.71595186, 1.5631561,  0.001,      0.34230903,
                      1.7282416,  0.68038,   1.7929853, 0.46258268, 0.14039303, 0.14509967, 0.1},
                  1e-4);
}

TEST(OptimizeTest, GradientAgreesWithFiniteDifferencesOnEveryBranch) {
  // Lapses, same-day reviews below and above the short-term floor, hard and easy.
  std::vector<Item> items = reference_batch();
  items.push_back({{{2, 0}, {1, 0}, {2, 0}, {3, 2}, {1, 9}, {4, 0}, {2, 3}, {1, 30}}});
  items.push_back({{{4, 0}, {4, 5}, {4, 40}, {2, 0}, {3, 120}}});
  Weights w = fsrs::kDefaultWeights;
  w[19] = 0.3;
  w[7] = 0.05;
  Weights grad{};
  batch_loss(items, w, &grad);
  for (size_t i = 0; i < 21; i++) {
    const double h = 1e-6;
    Weights up = w, down = w;
    up[i] += h;
    down[i] -= h;
    double numeric = (batch_loss(items, up, nullptr) - batch_loss(items, down, nullptr)) / (2 * h);
    EXPECT_NEAR(grad[i], numeric, 1e-5 + 1e-4 * std::abs(numeric)) << "w[" << i << "]";
  }
}

TEST(OptimizeTest, ClippingKeepsTheReferenceBounds) {
  Weights low{}, high{};
  low.fill(-1000);
  high.fill(1000);
  Weights a = clip_weights(low, 1, true), b = clip_weights(high, 1, false);
  // First stabilities stop at the scheduler's floor, above the reference's 0.001.
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(a[i], fsrs::kInitStabilityMin);
  EXPECT_EQ(a[4], 1.0);
  EXPECT_EQ(a[19], 0.01);
  EXPECT_EQ(a[20], 0.1);
  EXPECT_EQ(b[3], 100.0);
  EXPECT_EQ(b[12], 0.25);
  EXPECT_EQ(b[17], 2.0);
  EXPECT_EQ(b[20], 0.8);
  Weights nan = fsrs::kDefaultWeights;
  nan[9] = NAN;
  EXPECT_EQ(clip_weights(nan, 1, true)[9], fsrs::kDefaultWeights[9]);
  // Two relearning steps bound w[17] and w[18] by the lapse stability.
  EXPECT_LT(clip_weights(high, 2, true)[17], 2.0);
}

// A learner who forgets every verse by the next day pulls the first
// stabilities down as far as they go: the scheduler must then give a new
// card exactly the stability that was fitted, or the fit's loss belongs to
// a model practice does not run.
TEST(OptimizeTest, FittedFirstStabilitiesAreTheOnesTheSchedulerUses) {
  std::vector<Item> items;
  for (int card = 0; card < 300; card++) {
    const int first = 1 + card % 4;
    items.push_back({{{first, 0}, {1, 1}}});
    items.push_back({{{first, 0}, {1, 1}, {1, 1 + card % 3}}});
  }
  fsrs::FitResult result;
  Weights w = fsrs::fit_weights(items, fsrs::FitOptions{}, &result);
  ASSERT_EQ(result, fsrs::FitResult::Fitted);
  fsrs::Params p;
  std::copy(w.begin(), w.end(), p.w.begin());
  for (int g = 1; g <= 4; g++) {
    SCOPED_TRACE(g);
    EXPECT_GE(w[static_cast<size_t>(g - 1)], fsrs::kInitStabilityMin);
    fsrs::Card c = fsrs::review(p, fsrs::new_card(0), 0, static_cast<fsrs::Rating>(g));
    EXPECT_NEAR(c.stability, w[static_cast<size_t>(g - 1)], 1e-8);
    // The model scored is the scheduler's: a first stability below the
    // floor predicts as the floor does.
    Weights below = w;
    below[static_cast<size_t>(g - 1)] = 0.001;
    Weights at = w;
    at[static_cast<size_t>(g - 1)] = fsrs::kInitStabilityMin;
    const Item probe{{{g, 0}, {3, 2}}};
    EXPECT_EQ(predict(probe, below), predict(probe, at));
  }
}

// One pass over a card's history for all its items gives what the items
// give one by one: the loss, every gradient and each prediction, on every
// branch (same-day steps, lapses, recalls; first ratings of all kinds).
TEST(OptimizeTest, OnePassOverACardIsTheSumOfItsItems) {
  const std::vector<ItemReview> history = {{2, 0}, {3, 0}, {3, 1}, {1, 3},  {3, 0}, {1, 0}, {3, 1},
                                           {4, 4}, {2, 9}, {3, 0}, {1, 20}, {3, 1}, {3, 2}, {4, 6}};
  Weights w = fsrs::kDefaultWeights;
  w[0] = 0.3;
  w[19] = 0.2;
  std::vector<Item> items;
  for (size_t n = 3; n <= history.size(); n++)
    if (history[n - 1].delta_t > 0)
      items.push_back({std::vector<ItemReview>(history.begin(), history.begin() + static_cast<long>(n)), 7});
  std::vector<fsrs::fit_detail::WeightedItem> weighted;
  Weights each{}, once{};
  double sum = 0;
  for (size_t m = 0; m < items.size(); m++) {
    double weight = 0.25 + 0.1 * static_cast<double>(m);
    weighted.push_back({&items[items.size() - 1 - m], weight});  // any order
    sum += item_loss(items[items.size() - 1 - m], w, weight, &each);
  }
  std::vector<double> p;
  EXPECT_NEAR(prefix_loss(weighted, w, &once, &p), sum, 1e-12);
  expect_near_all(once, each, 1e-12);
  for (size_t m = 0; m < weighted.size(); m++) EXPECT_NEAR(p[m], predict(*weighted[m].item, w), 1e-15);
  // build_items tells each card's items apart from another's.
  std::vector<fsrs::LoggedReview> log = {
      {"a", 0, 3}, {"a", 2000, 3}, {"b", 10, 3}, {"b", 3000, 3}, {"a", 9000, 1}};
  std::vector<Item> built = fsrs::build_items(log, nullptr);
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(built[0].card, built[2].card);
  EXPECT_NE(built[0].card, built[1].card);
}

TEST(OptimizeTest, CosineScheduleAsTheReference) {
  const double want[] = {0.04,
                         0.03618033988749895,
                         0.026180339887498946,
                         0.013819660112501051,
                         0.0038196601125010526,
                         0.0,
                         0.003819660112501051,
                         0.013819660112501048,
                         0.026180339887498943,
                         0.03618033988749895,
                         0.039999999999999994};
  for (int k = 0; k < 11; k++) EXPECT_NEAR(cosine_rate(0.04, 5, k), want[k], 1e-12) << k;
}

TEST(OptimizeTest, InitialStabilitySearchAsTheReference) {
  std::vector<double> dt = {1, 2, 3, 4, 5},
                      recall = {0.86666667, 0.90721649, 0.73015873, 0.76315789, 0.67857143},
                      count = {435, 97, 63, 38, 28};
  EXPECT_NEAR(init_loss(dt, recall, count, 0.7840586, fsrs::kDefaultWeights[0]), 279.9206961069712, 1e-7);
  // The same figures as reviews: first rated Again, then passed or failed.
  const int passed[] = {377, 88, 46, 29, 19};
  std::vector<Item> items;
  for (int k = 0; k < 5; k++)
    for (int i = 0; i < count[static_cast<size_t>(k)]; i++)
      items.push_back({{{1, 0}, {i < passed[k] ? 3 : 1, k + 1}}});
  std::array<double, 4> s0;
  std::array<int, 5> counts;
  ASSERT_TRUE(initial_stability(items, 0.94302857, &s0, &counts));
  EXPECT_NEAR(s0[0], 0.7355089, 1e-5);
  EXPECT_EQ(counts[1], 661);
  // One rating known: the others are the defaults scaled alike.
  EXPECT_NEAR(s0[2] / s0[0], fsrs::kDefaultWeights[2] / fsrs::kDefaultWeights[0], 1e-9);
}

TEST(OptimizeTest, SmoothAndFillAsTheReference) {
  std::array<double, 4> out;
  ASSERT_TRUE(
      smooth_and_fill({0, 0.4, 0, 2.3, 10.9}, {false, true, false, true, true}, {0, 1, 1, 1, 1}, &out));
  const double want1[] = {0.4, 1.1227008, 2.3, 10.9};
  for (size_t i = 0; i < 4; i++) EXPECT_NEAR(out[i], want1[i], 1e-6);
  ASSERT_TRUE(smooth_and_fill({0, 0, 0.35, 0, 0}, {false, false, true, false, false}, {0, 0, 1, 0, 0}, &out));
  // The reference fills w[0] with 0.05738148; ours stops at the scheduler's floor.
  const double want2[] = {fsrs::kInitStabilityMin, 0.35, 0.6242943, 2.2453482};
  for (size_t i = 0; i < 4; i++) EXPECT_NEAR(out[i], want2[i], 1e-6);
  // Out of order: the rating with more reviews decides.
  ASSERT_TRUE(smooth_and_fill({0, 3, 2, 4, 9}, {false, true, true, true, true}, {0, 50, 10, 10, 10}, &out));
  EXPECT_EQ(out[1], 3.0);
  EXPECT_FALSE(smooth_and_fill({}, {}, {}, &out));
}

TEST(OptimizeTest, ItemsFollowEachCardInTheUsersDays) {
  // Days of 24 hours from 04:00 UTC, as a stand-in for a local 4 a.m. day.
  static const fsrs::DayCount four_am{[](int64_t m) -> int64_t { return (m - 240) / 1440; },
                                      [](int64_t m, int32_t d) -> int64_t { return m + d * int64_t{1440}; }};
  const int64_t day = 1440, t0 = 20000 * day + 600;  // 10:00
  std::vector<fsrs::LoggedReview> log = {
      {"b", t0 + 120, 4},       {"a", t0, 3},           {"a", t0 + 10, 3},
      {"a", t0 + day, 3},       {"a", t0 + 4 * day, 1}, {"a", t0 + 4 * day + 10, 3},
      {"a", t0 + 5 * day, 3},   {"b", t0 + 900, 3},  // 01:00 the next morning: still the same day
      {"b", t0 + 900 + day, 3}, {"c", t0, 7},
  };
  std::vector<Item> items = fsrs::build_items(log, &four_am);
  auto text = [](const Item& it) {
    std::string s;
    for (const ItemReview& r : it.reviews)
      s += std::to_string(r.rating) + ":" + std::to_string(r.delta_t) + " ";
    return s;
  };
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(text(items[0]), "3:0 3:0 3:1 ");
  EXPECT_EQ(text(items[1]), "4:0 3:0 3:1 ");
  EXPECT_EQ(text(items[2]), "3:0 3:0 3:1 1:3 ");
  EXPECT_EQ(text(items[3]), "3:0 3:0 3:1 1:3 3:0 3:1 ");
}

}  // namespace

namespace {

TEST(WorkloadTest, AHigherRetentionCostsMoreAndKeepsMore) {
  fsrs::Workload low = fsrs::simulate_year(fsrs::kDefaultWeights, 0.75),
                 high = fsrs::simulate_year(fsrs::kDefaultWeights, 0.95);
  EXPECT_GT(high.reviews, low.reviews);
  EXPECT_GT(high.seconds, low.seconds);
  EXPECT_GT(high.memorized, low.memorized);
  // 3,650 verses learned in the year at most: what is kept is at most that.
  EXPECT_LE(high.memorized, 3650);
  // The same weights always give the same year.
  EXPECT_EQ(fsrs::simulate_year(fsrs::kDefaultWeights, 0.9).reviews,
            fsrs::simulate_year(fsrs::kDefaultWeights, 0.9).reviews);
}

TEST(WorkloadTest, LeastWorkRetentionOfTheDefaultsIsTheOneKnownAhead) {
  EXPECT_EQ(fsrs::least_work_retention(fsrs::kDefaultWeights), fsrs::kDefaultsLeastWork);
  // Other weights give an answer within the retentions tried.
  fsrs::Weights strong = fsrs::kDefaultWeights;
  for (size_t i = 0; i < 4; i++) strong[i] *= 4;
  double r = fsrs::least_work_retention(strong);
  EXPECT_GE(r, 0.70);
  EXPECT_LE(r, 0.95);
}

}  // namespace
