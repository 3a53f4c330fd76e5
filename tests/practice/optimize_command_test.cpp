// SPDX-License-Identifier: MIT
// vu_diz optimize on a real database: a simulated learner's reviews brought
// in by import --practice, fitted and kept (practice tables, schedule
// --translation and export --practice then carry them); a learner whose fit
// predicts no better keeps the defaults; too few reviews is refused.
#include <gtest/gtest.h>

#include <map>

#include "dbfiles/sample.h"
#include "practice/optimizer_vectors.h"
#include "practice/store.h"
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

TEST(OptimizeCommand, FitsKeepsWhenBetterAndRefusesTooFewReviews) {
  std::vector<Vector> vectors = read_vectors(OPTIMIZER_VECTORS);
  ASSERT_EQ(vectors.size(), 4u);
  const std::string vu = "TZ=Europe/Berlin " + std::string(VU_DIZ_BIN);
  struct Case {
    const char* learner;
    bool kept;
  } cases[] = {{"strong", true}, {"defaults", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.learner);
    const Vector* v = nullptr;
    for (const Vector& x : vectors)
      if (x.name == c.learner) v = &x;
    ASSERT_NE(v, nullptr);
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    // An empty log first: refused, with the number needed.
    CommandResult few = run_shell(vu + " optimize " + dir.path());
    EXPECT_EQ(few.status, 1) << few.out;
    EXPECT_NE(few.out.find("The KJV review log holds 0 reviews; fitting needs at least 400 (400 more)."),
              std::string::npos)
        << few.out;
    std::string file = write(dir, "log.tsv", practice_file(*v));
    CommandResult imported = run_shell(vu + " import " + file + " " + dir.path() + " --practice");
    ASSERT_EQ(imported.status, 0) << imported.out.substr(0, 2000);
    CommandResult fit = run_shell(vu + " optimize " + dir.path());
    EXPECT_EQ(fit.status, 0) << fit.out;
    EXPECT_NE(fit.out.find("KJV: " + std::to_string(v->log.size()) + " reviews"), std::string::npos)
        << fit.out;
    EXPECT_NE(fit.out.find("Defaults: log loss "), std::string::npos) << fit.out;
    EXPECT_NE(fit.out.find("Fitted:   log loss "), std::string::npos) << fit.out;
    CommandResult fitted = run_shell(vu + " schedule " + dir.path() + " --translation KJV good good");
    CommandResult defaults = run_shell(vu + " schedule good good");
    auto days = [](const std::string& out) { return out.substr(out.find('\t') + 1); };
    CommandResult exported = run_shell(vu + " export " + dir.path() + " --practice");
    if (c.kept) {
      EXPECT_NE(fit.out.find("Kept for KJV practice (fitted "), std::string::npos) << fit.out;
      EXPECT_NE(days(fitted.out), days(defaults.out));
      EXPECT_NE(exported.out.find("\nweights\tfitted\t"), std::string::npos);
    } else {
      EXPECT_NE(fit.out.find("predict no better than the defaults; the weights in use (defaults) are kept"),
                std::string::npos)
          << fit.out;
      EXPECT_EQ(exported.out.find("\nweights\t"), std::string::npos);
    }
    EXPECT_EQ(run_shell(vu + " check " + dir.path()).status, 0);
  }
}

}  // namespace
