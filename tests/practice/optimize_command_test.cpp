// SPDX-License-Identifier: MIT
// vu_diz optimize on a real database: a simulated learner's reviews brought
// in by import --practice, fitted and kept (practice tables, schedule
// --translation and export --practice then carry them); a learner whose fit
// predicts no better keeps the defaults; too few reviews is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "dbfiles/sample.h"
#include "dbfiles/schema.h"
#include "practice/fitted.h"
#include "practice/optimizer_vectors.h"
#include "practice/store.h"
#include "recmgr/recmgr.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace {

// The learner's log as an export --practice file: one card per simulated
// card (topic Sim, its number), each review's card as the default scheduler
// leaves it, so that import takes every card with its reviews.
std::string practice_file(const Vector& v) {
  std::map<std::string, std::vector<const fsrs::LoggedReview*>> by_card;
  for (const fsrs::LoggedReview& r : v.log) by_card[r.card].push_back(&r);
  std::string out = "deradu practice\tv1\n";
  auto line = [](const char* kind, const std::vector<std::string>& f) {
    std::string s = kind;
    for (const std::string& x : f) s += "\t" + x;
    return s + "\n";
  };
  fsrs::Params p;
  for (const auto& [card, reviews] : by_card) {
    fsrs::Card c = fsrs::new_card(reviews.front()->time);
    std::string logs;
    for (const fsrs::LoggedReview* r : reviews) {
      c = fsrs::review(p, c, r->time, static_cast<fsrs::Rating>(r->rating));
      LogRecord l;
      l.topic = "Sim";
      l.number = card;
      l.time = r->time;
      l.rating = static_cast<fsrs::Rating>(r->rating);
      l.after = c;
      logs += line("log", encode_log(l));
    }
    CardRecord k{"Sim", card, c, 1};
    out += line("card", encode_card(k)) + logs;
  }
  return out;
}

std::string write(const TempDir& dir, const std::string& name, const std::string& text) {
  std::string path = dir.file(name);
  FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return path;
}

// The learner's log with every card's reviews put in one minute (a user
// who practised everything in one sitting): nothing a fit can learn from.
Vector in_one_sitting(Vector v) {
  std::map<std::string, int64_t> minute;
  for (fsrs::LoggedReview& r : v.log) r.time = minute.emplace(r.card, r.time).first->second;
  return v;
}

// The learner's log twice over, the second copy as other cards.
Vector twice(Vector v) {
  const size_t n = v.log.size();
  for (size_t i = 0; i < n; i++) {
    fsrs::LoggedReview r = v.log[i];
    r.card = std::to_string(std::stoi(r.card) + 500);
    v.log.push_back(r);
  }
  return v;
}

// The learner's log moved `days` days on from where it ends now.
Vector moved(Vector v, int64_t days) {
  for (fsrs::LoggedReview& r : v.log) r.time += days * 1440;
  return v;
}

// 80 verses, each with its second review a different number of days after
// its first, then daily: no verse's first delay is shared by enough others
// to learn a first stability from, and those alone are trained on.
Vector first_delays_all_different(int64_t now) {
  Vector v;
  const int64_t start = now - 200 * 1440;
  for (int card = 0; card < 80; card++) {
    int64_t t = start;
    v.log.push_back({std::to_string(card + 1), t, 3});
    t += (card + 1) * 1440;
    for (int k = 0; k < 9; k++, t += 1440) v.log.push_back({std::to_string(card + 1), t, k % 4 == 3 ? 1 : 3});
  }
  std::stable_sort(v.log.begin(), v.log.end(),
                   [](const fsrs::LoggedReview& a, const fsrs::LoggedReview& b) { return a.time < b.time; });
  return v;
}

TEST(OptimizeCommand, FitsKeepsWhenBetterAndRefusesWhatItCannotLearnFrom) {
  std::vector<Vector> vectors = read_vectors(OPTIMIZER_VECTORS);
  ASSERT_EQ(vectors.size(), 4u);
  auto learner = [&](const char* name) {
    for (const Vector& x : vectors)
      if (x.name == name) return x;
    ADD_FAILURE() << name;
    return Vector{};
  };
  const std::string vu = "TZ=Europe/Berlin " + std::string(VU_DIZ_BIN);
  const Vector strong = learner("strong");
  int64_t last = 0;
  for (const fsrs::LoggedReview& r : strong.log) last = std::max(last, r.time);
  const int64_t now = static_cast<int64_t>(std::time(nullptr)) / 60;
  enum Outcome { kKept, kNoBetter, kNothingFitted, kRefused, kDamagedWeights, kClockOutOfRange };
  struct Case {
    const char* what;
    Vector log;
    Outcome outcome;
    std::vector<std::string> said;
    const char* clock = nullptr;  // seconds the clock reads, when not the system's
  } cases[] = {
      {"strong", strong, kKept, {"KJV: 2000 reviews, "}},
      {"a fit no better",
       twice(learner("defaults")),
       kNoBetter,
       {"KJV: 1000 reviews, 444 reviews after a day"}},
      {"too few after a day",
       learner("defaults"),
       kRefused,
       {"The KJV review log holds 500 reviews, 222 of them a day or more after the verse's review before "
        "(the "
        "reviews a fit learns from); fitting needs at least 400 of those (178 more). The weights in use "
        "(defaults) are not changed."}},
      {"all in one sitting",
       in_one_sitting(strong),
       kRefused,
       {"holds 2000 reviews, 0 of them a day or more"}},
      // A table of weights that cannot take the fit: said before fitting.
      {"a damaged table of weights", strong, kDamagedWeights, {"fitted weights in ", "cannot be read"}},
      // The log's last days after the clock: left out, and said.
      {"its end in the future",
       moved(strong, (now - last) / 1440 + (last - strong.log.front().time) / 1440 / 10),
       kKept,
       {"of the 2000 reviews are dated after the clock", "and are left out."}},
      // A clock the record cannot hold a fit's time for: refused, not kept.
      {"a clock past 9999",
       strong,
       kClockOutOfRange,
       {"the clock reads after 9999-12-31", "nothing was fitted"},
       "253402300800"},
      // Nothing learnt: said so, not as a fit that predicts no better.
      {"no shared first delay",
       first_delays_all_different(now),
       kNothingFitted,
       {"Nothing was fitted: ", "are kept."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    std::string file = write(dir, "log.tsv", practice_file(c.log));
    CommandResult imported = run_shell(vu + " import " + file + " " + dir.path() + " --practice");
    ASSERT_EQ(imported.status, 0) << imported.out.substr(0, 2000);
    if (c.outcome == kDamagedWeights) {
      std::ofstream(dir.file("qv_kjvfw.db"), std::ios::binary) << std::string(200, '\x33');
      std::ofstream(dir.file("qv_kjvfw.idx"), std::ios::binary) << std::string(200, '\x44');
    }
    std::string clock;
    if (c.clock != nullptr) {
      clock = write(dir, "clock", std::string(c.clock) + "\n");
      clock = "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + std::string(FAKE_CLOCK_LIB) +
              " DERADU_FAKE_CLOCK=" + clock + " ";
    }
    CommandResult fit = run_shell(clock + vu + " optimize " + dir.path());
    EXPECT_EQ(fit.status, c.outcome == kRefused                                           ? 1
                          : c.outcome == kDamagedWeights || c.outcome == kClockOutOfRange ? 2
                                                                                          : 0)
        << fit.out;
    for (const std::string& said : c.said) EXPECT_NE(fit.out.find(said), std::string::npos) << fit.out;
    if (c.outcome == kClockOutOfRange) {
      EXPECT_EQ(fit.out.find("log loss"), std::string::npos) << "refused before fitting: " << fit.out;
      EXPECT_EQ(fit.out.find("Kept"), std::string::npos) << fit.out;
      EXPECT_EQ(run_shell(vu + " check " + dir.path()).status, 0);
      EXPECT_EQ(run_shell(vu + " export " + dir.path() + " --practice").out.find("\nweights\t"),
                std::string::npos);
      continue;
    }
    if (c.outcome == kNothingFitted) {
      EXPECT_EQ(fit.out.find("Fitted:   log loss"), std::string::npos) << fit.out;
      EXPECT_EQ(fit.out.find("predict no better"), std::string::npos) << fit.out;
    }
    if (c.outcome == kDamagedWeights) {
      EXPECT_EQ(fit.out.find("log loss"), std::string::npos) << "refused before fitting: " << fit.out;
      EXPECT_EQ(run_shell(vu + " optimize " + dir.path() + " --reset").status, 0);
      continue;
    }
    if (c.outcome != kRefused && c.outcome != kNothingFitted) {
      EXPECT_NE(fit.out.find("Defaults: log loss "), std::string::npos) << fit.out;
      EXPECT_NE(fit.out.find("Fitted:   log loss "), std::string::npos) << fit.out;
      EXPECT_EQ(fit.out.find("log loss 0.0000"), std::string::npos) << fit.out;
    }
    CommandResult fitted = run_shell(vu + " schedule " + dir.path() + " --translation KJV good good");
    CommandResult defaults = run_shell(vu + " schedule good good");
    auto days = [](const std::string& out) { return out.substr(out.find('\t') + 1); };
    CommandResult exported = run_shell(vu + " export " + dir.path() + " --practice");
    if (c.outcome == kKept) {
      EXPECT_NE(fit.out.find("Kept for KJV practice (fitted "), std::string::npos) << fit.out;
      EXPECT_NE(days(fitted.out), days(defaults.out));
      EXPECT_NE(exported.out.find("\nweights\tfitted\t"), std::string::npos);
    } else {
      if (c.outcome == kNoBetter) {
        EXPECT_NE(fit.out.find("predict no better than the defaults; the weights in use (defaults) are kept"),
                  std::string::npos)
            << fit.out;
      }
      EXPECT_EQ(days(fitted.out), days(defaults.out));
      EXPECT_EQ(exported.out.find("\nweights\t"), std::string::npos);
    }
    EXPECT_EQ(run_shell(vu + " check " + dir.path()).status, 0);
  }
}

// Weights kept in the database in dir by the record manager, as optimize
// would keep them (any values: a record beyond the bounds is damage).
void save_weights(const TempDir& dir, const FittedWeights& f) {
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string error;
  // Written as the record manager takes it: fitted_save refuses a record
  // that would not read back.
  const TableDef& def = fitted_table("KJV");
  if (!std::filesystem::exists(def.name + ".db")) {
    EXPECT_TRUE(create_table(".", def, &error)) << error;
  }
  DbTable* t = db_open(def.name.c_str());
  EXPECT_NE(t, nullptr);
  if (t != nullptr) {
    std::vector<std::string> v = encode_fitted(f);
    std::vector<const char*> p;
    for (const std::string& x : v) p.push_back(x.c_str());
    p.push_back(nullptr);
    DbIndex* i = db_index(t, def.name.c_str());
    const char* key[] = {"fitted"};
    EXPECT_EQ(db_find(t, i, key) == DB_EXACT ? db_update(t, i, p.data()) : db_add(t, i, p.data()), 1);
    EXPECT_EQ(db_flush(t), 1);
    db_close(t);
  }
  db_closeall();
  std::filesystem::current_path(old);
}

FittedWeights some_fit() {
  FittedWeights f;
  f.fitted = true;
  f.w[2] = 3.0;  // Good on a new verse
  f.time = 29000000;
  f.reviews = 900;
  f.loss_default = 0.35;
  f.loss_fitted = 0.31;
  f.rmse_default = 0.06;
  f.rmse_fitted = 0.03;
  f.least_work = 0.84;
  return f;
}

void put_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The table of fitted weights is derived from the review log: check finds
// every kind of damage to it, rebuild sets it aside (its files kept) and
// mends the rest as ever, optimize --reset clears it whatever its state,
// and the note that practice and schedule give names its files whole.
TEST(OptimizeCommand, ADamagedWeightsTableIsFoundSetAsideAndCleared) {
  const std::string vu = std::string(VU_DIZ_BIN);
  struct Case {
    const char* what;
    void (*damage)(const TempDir&);
    bool mended;  // rebuild can make the table whole from its data file
  } cases[] = {
      {"random bytes for the data file",
       [](const TempDir& d) { put_bytes(d.file("qv_kjvfw.db"), std::string(300, '\xA7') + "junk"); }, false},
      {"the data file cut to 30 bytes",
       [](const TempDir& d) { ASSERT_EQ(truncate(d.file("qv_kjvfw.db").c_str(), 30), 0); }, false},
      {"an empty index file", [](const TempDir& d) { put_bytes(d.file("qv_kjvfw.idx"), ""); }, true},
      {"the index file gone", [](const TempDir& d) { ASSERT_EQ(unlink(d.file("qv_kjvfw.idx").c_str()), 0); },
       true},
      {"a weight beyond its bound",
       [](const TempDir& d) {
         FittedWeights f = some_fit();
         f.w[4] = 500;
         save_weights(d, f);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    save_weights(dir, some_fit());
    ASSERT_EQ(run_shell(vu + " check " + dir.path()).status, 0);
    c.damage(dir);
    CommandResult checked = run_shell(vu + " check " + dir.path());
    EXPECT_EQ(checked.status, 1) << checked.out;
    EXPECT_NE(checked.out.find("qv_kjvfw"), std::string::npos) << checked.out;
    EXPECT_EQ(run_shell(vu + " check " + dir.path() + " --table qv_kjvfw").status, 1);
    // The defaults are used, and the note names the files whole, from
    // wherever the command was run.
    CommandResult scheduled =
        run_shell("cd / && " + vu + " schedule " + dir.path() + " --translation KJV good");
    EXPECT_EQ(scheduled.out.find("./qv_kjvfw"), std::string::npos) << scheduled.out;
    EXPECT_NE(scheduled.out.find("fitted weights in " + dir.path() + "/qv_kjvfw.db"), std::string::npos)
        << scheduled.out;
    // A copy for the rebuild; the original for --reset.
    TempDir copy;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      std::filesystem::copy(e.path(), copy.file(e.path().filename().string()));
    CommandResult rebuilt = run_shell(vu + " rebuild " + copy.path());
    const std::string fitted_good =
        run_shell(vu + " schedule " + copy.path() + " --translation KJV good").out;
    if (c.mended) {
      EXPECT_EQ(rebuilt.status, 0) << rebuilt.out;
      EXPECT_NE(fitted_good, run_shell(vu + " schedule good").out) << "the weights are in use again";
    } else {
      EXPECT_EQ(rebuilt.status, 1) << rebuilt.out;
      EXPECT_NE(rebuilt.out.find("the fitted weights it held are dropped"), std::string::npos) << rebuilt.out;
      EXPECT_NE(rebuilt.out.find("qv_kjvfw: the old file is kept as "), std::string::npos) << rebuilt.out;
      EXPECT_FALSE(std::filesystem::exists(copy.file("qv_kjvfw.db")));
      EXPECT_FALSE(std::filesystem::exists(copy.file("qv_kjvfw.idx")));
      EXPECT_EQ(fitted_good, run_shell(vu + " schedule good").out);
    }
    CommandResult after = run_shell(vu + " check " + copy.path());
    EXPECT_EQ(after.status, 0) << after.out;
    CommandResult reset = run_shell(vu + " optimize " + dir.path() + " --reset");
    EXPECT_EQ(reset.status, 0) << reset.out;
    CommandResult cleared = run_shell(vu + " check " + dir.path());
    EXPECT_EQ(cleared.status, 0) << cleared.out;
    CommandResult defaults = run_shell(vu + " schedule " + dir.path() + " --translation KJV good");
    EXPECT_EQ(defaults.out, run_shell(vu + " schedule good").out);
  }
}

// A database this user may only read is no damage: optimize says so
// rather than send the user to a rebuild that cannot help.
TEST(OptimizeCommand, ADatabaseThisUserMayNotWriteIsSaidAsSuch) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    ASSERT_EQ(chmod(e.path().c_str(), 0444), 0);
  CommandResult r = run_shell("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                              std::string(VU_DIZ_BIN) + " optimize " + dir.path());
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("cannot be written: this user lacks the permission"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("rebuild"), std::string::npos) << r.out;
}

// import --practice takes one line of fitted weights, only in the form
// export writes: a second line, or one not in that form, is skipped and said.
TEST(OptimizeCommand, ImportTakesOneWeightsLineInTheFormWritten) {
  const std::string vu = std::string(VU_DIZ_BIN);
  TempDir from, to;
  std::string error;
  ASSERT_TRUE(make_sample_database(from.path(), &error)) << error;
  ASSERT_TRUE(make_sample_database(to.path(), &error)) << error;
  // Fitted to the reviews the database holds (the sample's none).
  FittedWeights fit = some_fit();
  fit.reviews = 0;
  save_weights(from, fit);
  CommandResult exported = run_shell(vu + " export " + from.path() + " --practice");
  ASSERT_EQ(exported.status, 0) << exported.out;
  const size_t at = exported.out.find("weights\tfitted\t");
  ASSERT_NE(at, std::string::npos) << exported.out;
  const std::string line = exported.out.substr(at, exported.out.find('\n', at) - at);
  std::string other = line, hex = line;
  other.replace(other.find("\t0.") + 1, 8, "0.700000");  // w[0]
  hex.replace(hex.find("\t0.") + 1, 8, "0x1p-1");
  std::string file = write(to, "p.tsv", exported.out + hex + "\n" + other + "\n");
  CommandResult imported = run_shell(vu + " import " + file + " " + to.path() + " --practice");
  EXPECT_EQ(imported.status, 1) << imported.out;
  EXPECT_NE(imported.out.find("a second line of fitted weights (the first is kept)"), std::string::npos)
      << imported.out;
  EXPECT_NE(imported.out.find("not fitted weights of vu_diz optimize"), std::string::npos) << imported.out;
  CommandResult back = run_shell(vu + " export " + to.path() + " --practice");
  EXPECT_NE(back.out.find(line), std::string::npos) << back.out;

  // A line in the form written but with figures no fit of this database
  // gives: skipped and said, the database keeps the defaults.
  struct Bad {
    const char* what;
    FittedWeights f;
    const char* said;
  };
  std::vector<Bad> bad;
  for (double lw : {0.10, 0.69, 0.96, 1.0}) {
    bad.push_back({"least work out of the range searched", fit, "not fitted weights of vu_diz optimize"});
    bad.back().f.least_work = lw;
  }
  bad.push_back({"more reviews than held", fit, "more than the 0 the KJV review log holds"});
  bad.back().f.reviews = 1;
  bad.push_back({"a fit after the clock", fit, "fitted weights dated after the clock"});
  bad.back().f.time = static_cast<int64_t>(std::time(nullptr)) / 60 + 1440;
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    std::vector<std::string> e = encode_fitted(b.f);
    std::string text = "deradu practice\tv1\nweights";
    for (const std::string& x : e) text += "\t" + x;
    TempDir fresh;
    ASSERT_TRUE(make_sample_database(fresh.path(), &error)) << error;
    CommandResult r =
        run_shell(vu + " import " + write(fresh, "p.tsv", text + "\n") + " " + fresh.path() + " --practice");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(b.said), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(":2:"), std::string::npos) << "the line is named: " << r.out;
    EXPECT_EQ(run_shell(vu + " export " + fresh.path() + " --practice").out.find("\nweights\t"),
              std::string::npos);
  }
}

}  // namespace
