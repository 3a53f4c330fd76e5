// SPDX-License-Identifier: MIT
// See compare_svg.h. Axes span whole decades around the data.
#include "bench/compare_svg.h"

#include <cmath>
#include <cstdio>

namespace {

// The right margin is the widest because the legend stands there, outside the plot area.
constexpr double kW = 640, kH = 400, kLeft = 80, kRight = 170, kTop = 40, kBottom = 50;
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e",
                                "#9467bd", "#8c564b", "#e377c2", "#7f7f7f"};

// Escapes what would break text between tags; quotes pass unchanged, so the result suits element
// content, not attribute values.
std::string esc(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else
      out += c;
  }
  return out;
}

std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

// Labels 10^e: 4 gives "10k", while exponents outside the table fall back to forms such as "1e-1"
// or "1e10".
std::string decade(int e) {
  static const char* const names[] = {"1", "10", "100", "1k", "10k", "100k", "1M", "10M", "100M", "1G"};
  return e >= 0 && e < 10 ? names[e] : "1e" + std::to_string(e);
}

}  // namespace

std::string svg_plot(const std::string& title, const std::vector<PlotLine>& lines) {
  double xmin = 1e300, xmax = 0, ymin = 1e300, ymax = 0;
  for (const PlotLine& l : lines)
    for (auto [x, y] : l.points) {
      // A log axis has no place for zero or negative values; the drawing loops below repeat this
      // test, so px and py never take such a logarithm.
      if (x <= 0 || y <= 0) continue;
      xmin = std::fmin(xmin, x), xmax = std::fmax(xmax, x), ymin = std::fmin(ymin, y),
      ymax = std::fmax(ymax, y);
    }
  // xmax still 0 means no point could be plotted; one decade per axis then keeps the logarithms
  // finite.
  if (xmax <= 0) xmin = 1, xmax = 10, ymin = 1, ymax = 10;
  // Exponents of the enclosing decades: N from 10,000 to 1,000,000 gives 4 and 6. A single N of
  // 10,000 would give 4 and 4, so the upper end is forced to 5, or px would divide by zero.
  const int x0 = static_cast<int>(std::floor(std::log10(xmin))),
            x1 = std::max(x0 + 1, static_cast<int>(std::ceil(std::log10(xmax))));
  const int y0 = static_cast<int>(std::floor(std::log10(ymin))),
            y1 = std::max(y0 + 1, static_cast<int>(std::ceil(std::log10(ymax))));
  const double pw = kW - kLeft - kRight, ph = kH - kTop - kBottom;
  // With decades 4 to 6, x = 100,000 lies halfway: 80 + 0.5 * 390 = 275.
  auto px = [&](double x) { return kLeft + (std::log10(x) - x0) / (x1 - x0) * pw; };
  // Subtracted from the bottom edge because SVG's y grows downwards.
  auto py = [&](double y) { return kTop + ph - (std::log10(y) - y0) / (y1 - y0) * ph; };
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kW) + "\" height=\"" + num(kH) +
                  "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" "
                  "fill=\"white\"/>\n";
  s += "<text x=\"" + num(kLeft) + "\" y=\"24\" font-size=\"15\">" + esc(title) + "</text>\n";
  // Both ends are included, so n decades get n + 1 grid lines. SVG paints in document order, which
  // puts the grid beneath the curves.
  for (int e = x0; e <= x1; ++e) {
    double x = kLeft + static_cast<double>(e - x0) / (x1 - x0) * pw;
    s += "<line x1=\"" + num(x) + "\" y1=\"" + num(kTop) + "\" x2=\"" + num(x) + "\" y2=\"" + num(kTop + ph) +
         "\" stroke=\"#ddd\"/>\n<text x=\"" + num(x) + "\" y=\"" + num(kTop + ph + 18) +
         "\" text-anchor=\"middle\">" + decade(e) + "</text>\n";
  }
  for (int e = y0; e <= y1; ++e) {
    double y = kTop + ph - static_cast<double>(e - y0) / (y1 - y0) * ph;
    s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(y) + "\" x2=\"" + num(kLeft + pw) + "\" y2=\"" +
         num(y) + "\" stroke=\"#ddd\"/>\n<text x=\"" + num(kLeft - 6) + "\" y=\"" + num(y + 4) +
         "\" text-anchor=\"end\">" + decade(e) + "</text>\n";
  }
  s += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(kTop) + "\" width=\"" + num(pw) + "\" height=\"" +
       num(ph) + "\" fill=\"none\" stroke=\"#333\"/>\n";
  s += "<text x=\"" + num(kLeft + pw / 2) + "\" y=\"" + num(kH - 10) +
       "\" text-anchor=\"middle\">N (keys or records)</text>\n";
  s += "<text transform=\"translate(18," + num(kTop + ph / 2) +
       ") rotate(-90)\" text-anchor=\"middle\">operations per second</text>\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    // Colours repeat from the ninth line on.
    const char* colour = kColours[i % (sizeof kColours / sizeof kColours[0])];
    std::string pts;
    // A skipped point leaves no gap: the polyline joins its neighbours directly.
    for (auto [x, y] : lines[i].points)
      if (x > 0 && y > 0) pts += num(px(x)) + "," + num(py(y)) + " ";
    s += "<polyline fill=\"none\" stroke=\"" + std::string(colour) + "\" stroke-width=\"2\" points=\"" + pts +
         "\"/>\n";
    // The circles keep a line with a single point visible, as a polyline needs two to draw a
    // stroke.
    for (auto [x, y] : lines[i].points)
      if (x > 0 && y > 0)
        s +=
            "<circle cx=\"" + num(px(x)) + "\" cy=\"" + num(py(y)) + "\" r=\"3\" fill=\"" + colour + "\"/>\n";
    // Legend rows follow the index, 20 units apart, so a line without points still takes its row
    // and colour.
    double ly = kTop + 10 + static_cast<double>(i) * 20;
    s += "<line x1=\"" + num(kW - kRight + 15) + "\" y1=\"" + num(ly) + "\" x2=\"" + num(kW - kRight + 40) +
         "\" y2=\"" + num(ly) + "\" stroke=\"" + colour + "\" stroke-width=\"2\"/>\n<text x=\"" +
         num(kW - kRight + 46) + "\" y=\"" + num(ly + 4) + "\">" + esc(lines[i].label) + "</text>\n";
  }
  return s + "</svg>\n";
}
