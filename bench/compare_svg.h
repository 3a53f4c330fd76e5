// SPDX-License-Identifier: MIT
// A small SVG writer for the report's plots: operations per second against
// N, both axes on log scales, one line per engine.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct PlotLine {
  std::string label;
  std::vector<std::pair<double, double>> points;  // (N, operations per second)
};

// The whole SVG document.
std::string svg_plot(const std::string& title, const std::vector<PlotLine>& lines);
