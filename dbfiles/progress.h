// SPDX-License-Identifier: MIT
// A progress line for work that can take more than a second: "what: N unit,
// R/s" on standard error, redrawn in place at most five times a second and
// cleared when the work ends. It is drawn only when standard error is a
// terminal that can redraw a line (TERM set and not dumb, and not refused
// by progress_allowed), and only once the work has run for a second, so
// pipes, files and tests never see it.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

// Whether progress lines may be drawn at all (true unless told): a program
// that knows its terminal cannot move the cursor says false.
void progress_allowed(bool allowed);

class Progress {
 public:
  // Requires: what and unit are plain text. `out` is where the line goes;
  // show_after is how long the work runs before the line first appears.
  Progress(std::string what, std::string unit, FILE* out = stderr,
           std::chrono::milliseconds show_after = std::chrono::milliseconds(1000));
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Counts n more items done; redraws the line when it is due.
  void tick(long n = 1);
  // The count the work will reach: the line then says "N of T unit (P%)".
  void set_total(long total) { total_ = total; }
  long count() const { return count_; }
  bool shown() const { return shown_; }

 private:
  void draw();

  std::string what_, unit_;
  FILE* out_;
  bool terminal_;
  bool shown_ = false;
  long count_ = 0;
  long total_ = 0;  // 0: not known
  std::chrono::steady_clock::time_point start_, last_draw_;
  std::chrono::milliseconds show_after_;
};

// A container walked with a progress line: `for (auto& x : with_progress(v,
// "fill", "verses"))` ticks once for each element. The container is kept
// (moved in when it is a temporary) for as long as the loop runs.
template <typename Container>
class WithProgress {
 public:
  WithProgress(Container c, const std::string& what, const std::string& unit)
      : items_(std::forward<Container>(c)), progress_(what, unit) {}

  class iterator {
   public:
    iterator(decltype(std::begin(std::declval<Container&>())) it, Progress* p) : it_(it), p_(p) {}
    decltype(auto) operator*() const { return *it_; }
    iterator& operator++() {
      ++it_;
      p_->tick();
      return *this;
    }
    bool operator!=(const iterator& o) const { return it_ != o.it_; }

   private:
    decltype(std::begin(std::declval<Container&>())) it_;
    Progress* p_;
  };
  iterator begin() { return iterator(std::begin(items_), &progress_); }
  iterator end() { return iterator(std::end(items_), &progress_); }

 private:
  Container items_;
  Progress progress_;
};

template <typename Container>
WithProgress<Container> with_progress(Container&& c, const std::string& what, const std::string& unit) {
  return WithProgress<Container>(std::forward<Container>(c), what, unit);
}
