// SPDX-License-Identifier: MIT
// The practice screens, on the editor's screen layer: the start screen
// (figures per topic, a 30-day forecast drawn in text, streak, retention),
// the card screen in five ways of practising, the rating keys with the due
// time each would give, undo of the last rating, and help. Works in the
// current directory on one translation; never changes a verse record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct PracticeConfig {
  std::string code = "KJV";  // KJV or NIV
  std::string topic;         // only this topic when not empty
  int new_limit = 5;
  double retention = 0.9;
  bool fuzz = true;
  bool strict = false;             // typed words: no typo tolerance
  std::function<int64_t()> clock;  // UTC minute; the system clock when empty
  // Rebuilds the tables named (their session was cut off) as vu_diz rebuild
  // does, its report in *report: 0 done, else the rebuild's exit status.
  // Practice without it refuses such tables.
  std::function<int(const std::vector<std::string>& tables, std::string* report)> repair;
};

// Ways of practising, as stored in a card's MODE field.
enum PracticeMode : int {
  MODE_READ = 1,
  MODE_FIRST_LETTERS = 2,
  MODE_HIDDEN = 3,
  MODE_TYPE = 4,  // typing first letters
  MODE_REFERENCE = 5,
  MODE_TYPE_WORDS = 6,  // typing whole words
};
const char* mode_name(int mode);

// Runs practice until the user leaves. The screen back end must be started.
// Returns the exit status (0; 1 when the tables cannot be opened, after the
// message on the console).
int practice_run(const PracticeConfig& config);
