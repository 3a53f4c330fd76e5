// SPDX-License-Identifier: MIT
// The review logs of simulated learners and the reference optimizer's fits
// of them (tests/practice/optimizer_vectors.txt, made by
// tools/fsrs-optimizer-vectors), read for the tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "practice/optimize.h"

struct Vector {
  std::string name;
  fsrs::Weights truth{}, reference{};
  double split_loss = 0, split_rmse = 0;
  size_t items = 0;
  std::string digest;
  std::vector<fsrs::Weights> folds;  // the reference's fit of each fold
  std::vector<fsrs::LoggedReview> log;
};

inline std::vector<Vector> read_vectors(const std::string& path) {
  std::ifstream in(path);
  std::vector<Vector> out;
  std::string line;
  int64_t minute = 0;
  auto weights = [](std::istringstream& s, fsrs::Weights* w) {
    for (double& x : *w) s >> x;
  };
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string kind;
    s >> kind;
    if (kind == "log") {
      out.emplace_back();
      s >> out.back().name;
      minute = 0;  // the first review's minute is given whole
    } else if (kind == "true") {
      weights(s, &out.back().truth);
    } else if (kind == "reference") {
      weights(s, &out.back().reference);
    } else if (kind == "fold") {
      int k;
      s >> k;
      out.back().folds.emplace_back();
      weights(s, &out.back().folds.back());
    } else if (kind == "split") {
      s >> out.back().split_loss >> out.back().split_rmse;
    } else if (kind == "items") {
      s >> out.back().items >> out.back().digest;
    } else if (kind == "r") {
      int64_t delta;
      fsrs::LoggedReview r;
      s >> delta >> r.card >> r.rating;
      minute += delta;
      r.time = minute;
      out.back().log.push_back(r);
    }
  }
  return out;
}
