// SPDX-License-Identifier: MIT
// vu_diz schedule: what the scheduler does with a run of ratings. A new card
// is reviewed first at the start time and then each time at the due time of
// the review before, fuzz off; one tab-separated line per review.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/escape.h"
#include "practice/fitted.h"
#include "practice/fsrs.h"
#include "repair/files.h"
#include "tools/vu_diz/options.h"
#include "tools/vu_diz/vu_diz.h"

// The whole string must be a number: "0.9" passes, "0.9x" and "90" do not. The range test is
// written as a negation so that NaN, which fails every comparison, is refused too. On failure *out
// is untouched.
bool parse_retention(const std::string& text, double* out) {
  char* end = nullptr;
  double r = std::strtod(text.c_str(), &end);
  if (text.empty() || end == nullptr || *end != '\0' || !(r > 0 && r <= 1)) return false;
  *out = r;
  return true;
}

namespace {

// One line per rating: the review's time, rating and the card after it.
std::vector<std::string> schedule_lines(const fsrs::Params& params, int64_t start,
                                        const std::vector<fsrs::Rating>& ratings) {
  std::vector<std::string> out;
  fsrs::Card card = fsrs::new_card(start);
  for (fsrs::Rating r : ratings) {
    // Taken before card is replaced, since the line shows both this time and the new due time.
    int64_t now = card.due;
    card = fsrs::review(params, card, now, r);
    char line[160];
    std::snprintf(line, sizeof line, "%s\t%s\t%s\t%.4f\t%.4f\t%d\t%s", fsrs::format_time(now).c_str(),
                  fsrs::rating_name(r), fsrs::state_name(card.state), card.stability, card.difficulty,
                  static_cast<int>(card.scheduled_days), fsrs::format_time(card.due).c_str());
    out.push_back(line);
  }
  return out;
}

}  // namespace

int cmd_schedule(const std::vector<std::string>& args) {
  fsrs::Params params;
  int64_t start = static_cast<int64_t>(std::time(nullptr)) / 60;
  std::vector<fsrs::Rating> ratings;
  Options o;
  int parsed = kExitFine;
  if (!parse_command("schedule", args, &o, &parsed)) return parsed;
  if (has_flag(o, "start") && !fsrs::parse_time(flag(o, "start"), &start))
    return usage_error("schedule",
                       "--start " + flag(o, "start") + ": not a time of the form YYYY-MM-DDTHH:MMZ");
  if (has_flag(o, "retention") && !parse_retention(flag(o, "retention"), &params.retention))
    return usage_error("schedule",
                       "--retention " + flag(o, "retention") + ": not a number above 0 and at most 1");
  // A first word that is no rating names the database directory.
  std::string dir;
  for (const std::string& a : o.rest) {
    fsrs::Rating r;
    if (dir.empty() && ratings.empty() && !fsrs::parse_rating(a, &r) && a != "-") {
      dir = a;
      continue;
    }
    if (!fsrs::parse_rating(a, &r))
      return usage_error("schedule", a + ": a rating is again, hard, good or easy");
    ratings.push_back(r);
  }
  // With a translation or a directory, the weights in use for its practice.
  if (!o.translation.empty() || !dir.empty()) {
    ScopedDir in(dir.empty() ? "." : dir);
    if (!in.ok()) {
      std::fprintf(stderr, "vu_diz schedule: cannot enter %s\n", escape_bytes(dir).c_str());
      return kExitCannotRun;
    }
    std::string why;
    FittedWeights f = fitted_load(o.translation.empty() ? "KJV" : o.translation, &why);
    if (!why.empty()) std::fprintf(stderr, "vu_diz schedule: %s\n", why.c_str());
    params.w = f.w;
  }
  if (ratings.empty()) return usage_error("schedule", "no ratings given (again, hard, good, easy)");
  for (const std::string& line : schedule_lines(params, start, ratings)) std::printf("%s\n", line.c_str());
  return kExitFine;
}

const char* const kScheduleHelp =
    "Shows what the practice scheduler does with a run of ratings (again, hard,\n"
    "good, easy): a new verse reviewed first at --start (now unless told, UTC as\n"
    "YYYY-MM-DDTHH:MMZ), then each time when it falls due, without the random\n"
    "spread that real reviews get. One line per review, separated by tabs: the\n"
    "review time, the rating, the state after it (learning, review or\n"
    "relearning), stability and difficulty, the interval in whole days (0 within\n"
    "a day) and the due time. --retention is the desired share of verses\n"
    "recalled at their due time (0.9 unless told). With --translation or DIR, the\n"
    "weights that vu_diz optimize fitted to that translation's reviews in DIR (the\n"
    "current directory unless told) are used; else the defaults.";
