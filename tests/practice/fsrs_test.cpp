// SPDX-License-Identifier: MIT
// The scheduler against the committed vectors of the reference scheduler
// (tools/fsrs-vectors): every preview of every review of every sequence, all
// four ratings, fuzz off.
#include "practice/fsrs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fsrs::Card;
using fsrs::Rating;
using fsrs::State;

// What the vectors give for one rating of one review. The fields stand in the order load_vectors
// reads them, and state is kept as the number to which the test casts fsrs::State.
struct Expect {
  int state;
  double stability, difficulty;
  int scheduled_days;
  int64_t due;
  int step, reps, lapses;
};
// out is indexed by rating less one, so out[0] is the card after Again and out[3] after Easy;
// rating (1 to 4) says which of the four the sequence goes on with.
struct Review {
  int64_t now;
  int rating;
  Expect out[4];
};
struct Sequence {
  int id;
  double retention;
  int64_t start;
  std::vector<Review> reviews;
};

// Each "rev" line goes to the latest "seq" line, so a sequence must come before its reviews; lines
// of another kind are passed over. A file that cannot be opened gives an empty list, which the
// caller's minimum of 300 sequences catches.
std::vector<Sequence> load_vectors() {
  std::ifstream in(FSRS_VECTORS);
  std::vector<Sequence> seqs;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string kind;
    s >> kind;
    if (kind == "seq") {
      Sequence q;
      s >> q.id >> q.retention >> q.start;
      seqs.push_back(q);
    } else if (kind == "rev") {
      Review r;
      s >> r.now >> r.rating;
      for (Expect& e : r.out)
        s >> e.state >> e.stability >> e.difficulty >> e.scheduled_days >> e.due >> e.step >> e.reps >>
            e.lapses;
      // One test after all four outcomes is enough: a missing or malformed number leaves the
      // stream failed for every later read.
      EXPECT_TRUE(static_cast<bool>(s)) << line;
      seqs.back().reviews.push_back(r);
    }
  }
  return seqs;
}

TEST(Fsrs, AgreesWithTheReferenceVectors) {
  std::vector<Sequence> seqs = load_vectors();
  ASSERT_GE(seqs.size(), 300u);
  size_t checked = 0;
  for (const Sequence& q : seqs) {
    fsrs::Params p;
    p.retention = q.retention;
    p.cap_intervals = false;  // the reference lets good and easy pass the maximum interval
    Card card = fsrs::new_card(q.start);
    for (size_t k = 0; k < q.reviews.size(); k++) {
      const Review& r = q.reviews[k];
      std::array<Card, 4> got = fsrs::preview(p, card, r.now);
      for (int g = 0; g < 4; g++) {
        const Expect& e = r.out[g];
        const Card& c = got[g];
        SCOPED_TRACE("sequence " + std::to_string(q.id) + " review " + std::to_string(k) + " rating " +
                     std::to_string(g + 1));
        ASSERT_EQ(static_cast<int>(c.state), e.state);
        // Near rather than equal, because card carries the scheduler's own doubles from review to
        // review and small differences can add up; the whole numbers must match exactly.
        ASSERT_NEAR(c.stability, e.stability, 1e-3);
        ASSERT_NEAR(c.difficulty, e.difficulty, 1e-3);
        ASSERT_EQ(c.scheduled_days, e.scheduled_days);
        ASSERT_EQ(c.due, e.due);
        ASSERT_EQ(c.step, e.step);
        ASSERT_EQ(c.reps, e.reps);
        ASSERT_EQ(c.lapses, e.lapses);
        checked++;
      }
      // card is still the one from before this review. Only for a card already in Review must
      // Hard, Good and Easy give strictly rising days.
      if (card.state == State::Review) {
        EXPECT_LT(got[1].scheduled_days, got[2].scheduled_days);
        EXPECT_LT(got[2].scheduled_days, got[3].scheduled_days);
      }
      card = got[r.rating - 1];
    }
  }
  // Four checks a review, so this asks for more than 1000 reviews and fails if the sequences were
  // read without them.
  EXPECT_GT(checked, 4000u);
}

TEST(Fsrs, FuzzStaysInItsRangeAndKeepsTheOrder) {
  fsrs::Params p;
  p.fuzz = true;
  Card card = fsrs::new_card(0);
  card = fsrs::review(p, card, 0, Rating::Easy);
  for (uint64_t seed = 0; seed < 200; seed++) {
    Card c = card;
    int64_t now = c.due;
    for (int k = 0; k < 6; k++) {
      // k stays below 31, so each seed and step gets a number of its own: seed 0 uses 0 to 5, seed
      // 1 uses 31 to 36.
      std::array<Card, 4> got = fsrs::preview(p, c, now, seed * 31 + static_cast<uint64_t>(k));
      fsrs::Params plain;
      std::array<Card, 4> exact = fsrs::preview(plain, c, now);
      for (int g = 1; g < 4; g++) {
        double ivl = exact[g].scheduled_days;
        // The constants add up to 3.975, so an exact interval of 100 days may move by at most
        // 8.975.
        EXPECT_LE(std::abs(got[g].scheduled_days - ivl), 1 + 0.15 * 4.5 + 0.1 * 13 + 0.05 * ivl + 1) << ivl;
        EXPECT_GE(got[g].scheduled_days, 1);
      }
      EXPECT_LT(got[1].scheduled_days, got[2].scheduled_days);
      EXPECT_LT(got[2].scheduled_days, got[3].scheduled_days);
      c = got[2];
      now = c.due;
    }
  }
}

// Easy after easy on a card near the maximum: the reference gives good and
// easy 36,501 and 36,502 days, more than a card may hold; capped, the three
// keep their order within the maximum.
TEST(Fsrs, IntervalsStayWithinTheMaximum) {
  fsrs::Params p;
  Card c = fsrs::new_card(0);
  int64_t now = 0;
  for (int k = 0; k < 12; k++) {
    std::array<Card, 4> got = fsrs::preview(p, c, now);
    for (int g = 1; g < 4; g++) EXPECT_LE(got[g].scheduled_days, fsrs::kMaxInterval) << k;
    if (c.state == State::Review) {
      EXPECT_LT(got[1].scheduled_days, got[2].scheduled_days);
      EXPECT_LT(got[2].scheduled_days, got[3].scheduled_days);
    }
    c = got[3];
    now = c.due;
  }
  // Shows that the run really reaches the maximum; without this the bounds above could pass on
  // short intervals alone.
  EXPECT_EQ(c.scheduled_days, fsrs::kMaxInterval);
  fsrs::Params reference = p;
  reference.cap_intervals = false;
  EXPECT_GT(fsrs::preview(reference, c, now)[3].scheduled_days, fsrs::kMaxInterval);
}

TEST(Fsrs, AReviewBeforeTheLastOneCountsAsNoTimeAtAll) {
  fsrs::Params p;
  Card c = fsrs::review(p, fsrs::new_card(10000), 10000, Rating::Easy);
  // Three days are 4320 minutes, so this review is at minute 5680, before the one at 10000; the
  // new due time may not fall before 5680.
  Card back = fsrs::review(p, c, 10000 - 3 * 1440, Rating::Good);
  EXPECT_GE(back.stability, 0.001);
  EXPECT_GE(back.due, 10000 - 3 * 1440);
}

// Times are whole minutes since 1970 in UTC: 20089 days of 1440 minutes make 28928160. The refused
// texts have a day, month or hour out of range, a blank for the T, or no Z.
TEST(Fsrs, TimesAndNames) {
  struct Case {
    const char* text;
    bool ok;
    int64_t minute;
  } cases[] = {
      {"1970-01-01T00:00Z", true, 0},
      {"2025-01-01T00:00Z", true, 20089 * 1440},
      {"2024-02-29T23:59Z", true, 19782 * 1440 + 23 * 60 + 59},
      {"2023-02-29T00:00Z", false, 0},
      {"2025-13-01T00:00Z", false, 0},
      {"2025-01-01T24:00Z", false, 0},
      {"2025-01-01 00:00Z", false, 0},
      {"2025-01-01T00:00", false, 0},
  };
  for (const Case& c : cases) {
    int64_t m = -1;
    EXPECT_EQ(fsrs::parse_time(c.text, &m), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(m, c.minute) << c.text;
      EXPECT_EQ(fsrs::format_time(m), c.text);
    }
  }
  Rating r;
  EXPECT_TRUE(fsrs::parse_rating("hard", &r));
  EXPECT_EQ(r, Rating::Hard);
  EXPECT_FALSE(fsrs::parse_rating("Hard", &r));
  State s;
  EXPECT_TRUE(fsrs::parse_state("relearning", &s));
  EXPECT_EQ(s, State::Relearning);
}

}  // namespace
