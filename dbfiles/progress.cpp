// SPDX-License-Identifier: MIT
#include "dbfiles/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

bool g_allowed = true;

// A terminal that can take a carriage return and an erase to the line's end.
bool can_redraw(FILE* out) {
  if (!g_allowed || out == nullptr || isatty(fileno(out)) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

}  // namespace

void progress_allowed(bool allowed) {
  g_allowed = allowed;
}

Progress::Progress(std::string what, std::string unit, FILE* out, std::chrono::milliseconds show_after)
    : what_(std::move(what)),
      unit_(std::move(unit)),
      out_(out),
      terminal_(can_redraw(out)),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_),
      show_after_(show_after) {}

Progress::~Progress() {
  if (!shown_) return;
  std::fputs("\r\033[K", out_);  // the line goes; what the work printed stays
  std::fflush(out_);
}

void Progress::tick(long n) {
  count_ += n;
  if (!terminal_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - start_ < show_after_) return;
  if (shown_ && now - last_draw_ < std::chrono::milliseconds(200)) return;
  last_draw_ = now;
  draw();
}

void Progress::draw() {
  double seconds = std::chrono::duration<double>(last_draw_ - start_).count();
  double rate = seconds > 0 ? static_cast<double>(count_) / seconds : 0;
  std::fflush(stdout);  // what the work printed comes first
  // Drawn from the left edge and the cursor put back there, so that a line
  // printed on standard output meanwhile starts where it should.
  if (total_ > 0)
    std::fprintf(out_, "\r%s: %ld of %ld %s (%ld%%), %.0f/s\033[K\r", what_.c_str(), count_, total_,
                 unit_.c_str(), std::min(100L, count_ * 100 / total_), rate);
  else
    std::fprintf(out_, "\r%s: %ld %s, %.0f/s\033[K\r", what_.c_str(), count_, unit_.c_str(), rate);
  std::fflush(out_);
  shown_ = true;
}
