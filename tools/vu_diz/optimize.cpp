// SPDX-License-Identifier: MIT
// vu_diz optimize: the scheduler's weights fitted to a translation's review
// log, tested against the defaults on reviews the fits did not see, and
// kept with the practice tables only when they predict better.
#include "practice/optimize.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/escape.h"
#include "dbfiles/progress.h"
#include "dbfiles/records.h"
#include "practice/fitted.h"
#include "practice/queue.h"
#include "practice/store.h"
#include "practice/workload.h"
#include "repair/files.h"
#include "tools/vu_diz/options.h"
#include "tools/vu_diz/vu_diz.h"
#include "verse/schema.h"

namespace {

// Reviews a day or more after the one before that a fit needs.
constexpr long kFewestItems = 400;

void print_weights(const char* what, const fsrs::Weights& w) {
  std::printf("%s", what);
  for (size_t i = 0; i < w.size(); i++) std::printf("%s%.4f", i > 0 ? " " : "", w[i]);
  std::printf("\n");
}

}  // namespace

int cmd_optimize(const std::vector<std::string>& args) {
  Options o;
  int parsed = kExitFine;
  if (!parse_command("optimize", args, &o, &parsed)) return parsed;
  if (o.rest.size() > 1) return usage_error("optimize", "one directory only");
  const std::string dir = o.rest.empty() ? "." : o.rest[0];
  const std::string code = o.translation.empty() ? "KJV" : o.translation;
  ScopedDir in(dir);
  if (!in.ok()) {
    std::fprintf(stderr, "vu_diz optimize: cannot enter %s\n", escape_bytes(dir).c_str());
    return kExitCannotRun;
  }
  std::string error;
  if (has_flag(o, "reset")) {
    if (!fitted_reset(code, &error)) {
      std::fprintf(stderr, "vu_diz optimize: %s\n", error.c_str());
      return kExitCannotRun;
    }
    std::printf("%s practice uses the default weights.\n", code.c_str());
    return kExitFine;
  }
  // The time of a fit is kept with its weights, years 0000 to 9999 as every
  // practice time: a clock outside them is refused before a fit it would
  // not let be kept.
  const int64_t now = static_cast<int64_t>(std::time(nullptr)) / 60;
  if (!fsrs::time_fits(now)) {
    std::fprintf(stderr,
                 "vu_diz optimize: the clock reads %s, where the time of a fit cannot be kept; nothing was "
                 "fitted. Set the clock right and run it again\n",
                 now < 0 ? "before 1970" : "after 9999-12-31");
    return kExitCannotRun;
  }
  const TableDef& lt = practice_log_table(code);
  if (!names_something(data_path(".", lt))) {
    std::fprintf(stderr, "vu_diz optimize: there is no %s review log in %s\n", code.c_str(),
                 escape_bytes(dir).c_str());
    return kExitCannotRun;
  }
  // The whole log, read under the tables' lock and let go before fitting.
  std::vector<fsrs::LoggedReview> log;
  {
    CardStore s;
    bool locked = false;
    if (!store_open(code, &s, &error, &locked)) {
      std::fprintf(stderr, "vu_diz optimize: %s\n", locked ? kInUseMessage : error.c_str());
      return kExitCannotRun;
    }
    std::vector<std::string> f;
    for (int16_t r = db_first(s.log, s.log_by_time); r == 1; r = db_next(s.log, s.log_by_time)) {
      LogRecord l;
      if (read_fields(s.log, s.log_by_time, &f) && decode_log(f, &l))
        log.push_back({l.topic + '\t' + l.number, l.time, static_cast<int>(l.rating)});
    }
    store_close(&s);
  }
  const long reviews = static_cast<long>(log.size());
  // Reviews dated after the clock cannot be reviews of the past: a clock
  // set wrong, or a log brought in from elsewhere. They are left out.
  const auto ahead = std::stable_partition(log.begin(), log.end(),
                                           [now](const fsrs::LoggedReview& r) { return r.time <= now; });
  const long future = static_cast<long>(log.end() - ahead);
  log.erase(ahead, log.end());
  if (future > 0)
    std::printf("%ld of the %ld reviews are dated after the clock (%s) and are left out.\n", future, reviews,
                fsrs::format_time(now).c_str());
  std::vector<fsrs::Item> items = fsrs::build_items(log, &practice_days());
  const long learned = static_cast<long>(items.size());
  // A fit learns only from reviews a day or more after the verse's review
  // before (the same day's say nothing of memory over days).
  if (learned < kFewestItems) {
    std::printf(
        "The %s review log holds %ld review%s%s, %ld of them a day or more after the verse's review before "
        "(the reviews a fit learns from); fitting needs at least %ld of those (%ld more). The weights in "
        "use (%s) are not changed.\n",
        code.c_str(), reviews - future, reviews - future == 1 ? "" : "s", future > 0 ? " up to now" : "",
        learned, kFewestItems, kFewestItems - learned, fitted_name(fitted_load(code, &error)).c_str());
    return kExitProblems;
  }
  // A damaged table of fitted weights would refuse the fit's result: said
  // before a fit that may take a while.
  const FittedWeights in_use = fitted_load(code, &error);
  if (!error.empty()) {
    std::fprintf(stderr, "vu_diz optimize: %s\n", error.c_str());
    return kExitCannotRun;
  }
  fsrs::FitOptions options;
  fsrs::SplitEvaluation split;
  fsrs::Weights w;
  fsrs::FitResult result = fsrs::FitResult::Fitted;
  {
    // One line over the six fits: the five of the test, weighed by their
    // items, then the one kept.
    Progress progress("optimize", "items");
    long tested = 0;
    for (long k = 1; k <= 5; k++) tested += learned / 6 * k;
    const long total = tested + learned;
    progress.set_total(total);
    long shown = 0, base = 0, share = tested;
    options.progress = [&](long done, long all) {
      long at = base + (all > 0 ? static_cast<long>(static_cast<double>(done) / static_cast<double>(all) *
                                                    static_cast<double>(share))
                                : 0);
      if (at > shown) progress.tick(at - shown);
      shown = std::max(shown, at);
    };
    split = fsrs::evaluate_time_series(items, options);
    base = tested;
    share = learned;
    w = fsrs::fit_weights(items, options, &result);
  }
  std::printf("%s: %ld reviews, %ld reviews after a day or more; tested ahead on %zu.\n", code.c_str(),
              reviews - future, learned, split.fitted.count);
  if (result == fsrs::FitResult::Defaults || result == fsrs::FitResult::NoFirstStability) {
    // The defaults came back: there are no fitted figures to compare.
    std::printf(
        "Nothing was fitted: %s. Reviews of more verses on the days they fall due give a fit more to learn "
        "from. The weights in use (%s) are kept.\n",
        result == fsrs::FitResult::NoFirstStability
            ? "no first stability could be learnt (for no first rating did 6 or more verses come to their "
              "next review the same number of days later, within 100 days or a year for Easy)"
            : "fewer than 8 reviews are left once the verses whose first delay few others share are set "
              "aside",
        fitted_name(in_use).c_str());
    return kExitFine;
  }
  std::printf("Defaults: log loss %.4f, RMSE (bins) %.4f\n", split.defaults.log_loss,
              split.defaults.rmse_bins);
  std::printf("Fitted:   log loss %.4f, RMSE (bins) %.4f\n", split.fitted.log_loss, split.fitted.rmse_bins);
  if (split.fitted.count == 0 || !(split.fitted.log_loss < split.defaults.log_loss)) {
    std::printf("The fitted weights predict no better than the defaults; the weights in use (%s) are kept.\n",
                fitted_name(in_use).c_str());
    return kExitFine;
  }
  FittedWeights f;
  f.w = w;
  f.fitted = true;
  f.time = now;
  f.reviews = reviews - future;
  f.loss_default = split.defaults.log_loss;
  f.loss_fitted = split.fitted.log_loss;
  f.rmse_default = split.defaults.rmse_bins;
  f.rmse_fitted = split.fitted.rmse_bins;
  f.least_work = fsrs::least_work_retention(w);
  if (!fitted_save(code, f, &error)) {
    std::fprintf(stderr, "vu_diz optimize: %s\n", error.c_str());
    return kExitCannotRun;
  }
  print_weights("Weights:  ", w);
  std::printf("Kept for %s practice (%s). Least work for the knowledge kept: --retention %s", code.c_str(),
              fitted_name(f).c_str(), fsrs::least_work_text(f.least_work).c_str());
  if (f.least_work <= fsrs::kLeastWorkLow + 0.005 || f.least_work >= fsrs::kLeastWorkHigh - 0.005)
    std::printf(" (the end of the retentions tried, %.2f to %.2f: the least work may lie beyond it)",
                fsrs::kLeastWorkLow, fsrs::kLeastWorkHigh);
  std::printf(".\n");
  return kExitFine;
}

const char* const kOptimizeHelp =
    "Fits the practice scheduler's 21 weights to a translation's review log (KJV\n"
    "unless told): the recall they predict for each review after a day or more,\n"
    "against whether the verse was recalled. The fit is tested first the way it\n"
    "will be used: five fits, each on the older reviews and tested on the next\n"
    "ones, beside the defaults on the same reviews (log loss and RMSE over bins;\n"
    "lower is better). The fitted weights are kept with the practice tables, and\n"
    "used by practice and schedule --translation, only when they predict better;\n"
    "otherwise the weights in use stay. At least 400 reviews a day or more after\n"
    "the verse's review before are needed; reviews dated after the clock are left\n"
    "out. --reset goes back to the defaults (and clears a damaged table of them).";
