// SPDX-License-Identifier: MIT
// Our fit against the reference optimizer's on review logs of simulated
// learners (tests/practice/optimizer_vectors.txt, made by
// tools/fsrs-optimizer-vectors): the same training items, a time-series log
// loss within 1% of the reference's, and how near each fit comes to the
// learner's true weights (printed for both).
#include "practice/optimizer_vectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "practice/optimize.h"
#include "practice/queue.h"

namespace {

std::string digest(const std::vector<fsrs::Item>& items) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto add = [&](const std::string& t) {
    for (unsigned char c : t) h = (h ^ c) * 0x100000001b3ULL;
  };
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) add("\n");
    for (size_t k = 0; k < items[i].reviews.size(); k++)
      add((k > 0 ? " " : "") + std::to_string(items[i].reviews[k].rating) + ":" +
          std::to_string(items[i].reviews[k].delta_t));
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Distance between two weight sets, each weight in units of its spread
// across users (the penalty's scale), as a root mean square.
double distance(const fsrs::Weights& a, const fsrs::Weights& b) {
  const double sd[] = {6.43, 9.66, 17.58, 27.85, 0.57, 0.28, 0.6,  0.12, 0.39, 0.18, 0.33,
                       0.3,  0.09, 0.16,  0.57,  0.25, 1.03, 0.31, 0.32, 0.14, 0.27};
  double sum = 0;
  for (size_t i = 0; i < a.size(); i++) sum += std::pow((a[i] - b[i]) / sd[i], 2);
  return std::sqrt(sum / static_cast<double>(a.size()));
}

class OptimizerVectors : public testing::Test {
 protected:
  void SetUp() override {
    // The learners lived in Berlin, their days starting at 4 a.m.
    const char* tz = std::getenv("TZ");
    saved_ = tz != nullptr ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(OptimizerVectors, FitsAsWellAsTheReference) {
  std::vector<Vector> vectors = read_vectors(OPTIMIZER_VECTORS);
  ASSERT_EQ(vectors.size(), 4u);
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    std::vector<fsrs::Item> items = fsrs::build_items(v.log, &practice_days());
    ASSERT_EQ(items.size(), v.items);
    EXPECT_EQ(digest(items), v.digest) << "the items differ from the reference's";
    fsrs::FitOptions o;
    ASSERT_EQ(v.folds.size(), 5u);
    fsrs::SplitEvaluation split = fsrs::evaluate_time_series(items, o);
    fsrs::Metrics ahead = fsrs::evaluate_ahead(items, v.folds);
    EXPECT_LE(split.fitted.log_loss, ahead.log_loss * 1.01)
        << "ours " << split.fitted.log_loss << ", the reference's " << ahead.log_loss;
    fsrs::Weights ours = fsrs::fit_weights(items, o);
    fsrs::Metrics mine = fsrs::evaluate(items, ours), theirs = fsrs::evaluate(items, v.reference);
    std::printf(
        "%-8s %5zu reviews: time-series log loss %.4f (reference %.4f; its own figure %.4f), RMSE %.4f "
        "(%.4f; %.4f), defaults %.4f (RMSE %.4f);\n"
        "         whole log %.4f (reference's weights %.4f); distance to the learner's weights %.3f "
        "(reference %.3f)\n",
        v.name.c_str(), v.log.size(), split.fitted.log_loss, ahead.log_loss, v.split_loss,
        split.fitted.rmse_bins, ahead.rmse_bins, v.split_rmse, split.defaults.log_loss,
        split.defaults.rmse_bins, mine.log_loss, theirs.log_loss, distance(ours, v.truth),
        distance(v.reference, v.truth));
    EXPECT_LE(mine.log_loss, theirs.log_loss * 1.01);
    for (double w : ours) EXPECT_TRUE(std::isfinite(w));
  }
}

}  // namespace
