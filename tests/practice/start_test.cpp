// SPDX-License-Identifier: MIT
// The start of a practice session reads the verse and card tables once
// each and answers its lookups from those walks: where the walk cannot
// stand for the file (a card that does not decode, keys alike but for
// letter case, a card this start changed) the start must answer as a
// search of the file does. Each case is a small set of tables and the
// start's answer on them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "practice/queue.h"
#include "practice/store.h"
#include "support/db_fixture.h"

namespace {

constexpr int64_t kNow = 29000000;  // a fixed minute

struct CardSpec {
  std::string topic, number;
  int due_in_days;       // from now
  bool knows_its_verse;  // reference and digest of its verse; else of the first format (empty)
  bool broken;           // STATE that does not parse: the card cannot be decoded
  bool other = false;    // knows another verse (reference and text both other than its verse's)
};

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> verses;  // (number, topic)
  std::vector<CardSpec> cards;
  bool loads;
  int review, fresh, retired;  // summed over the topics
};

class PracticeStartScan : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Empty tables of their own for case k, in a directory of their own.
  void fresh_tables(int k) {
    db_closeall();
    const std::filesystem::path sub = dir.path() + "/case" + std::to_string(k);
    std::filesystem::create_directory(sub);
    std::filesystem::current_path(sub);
    make_verse_database();
    verses_ = db_open("qv_kjv");
    ASSERT_NE(verses_, nullptr);
    verse_idx_ = db_index(verses_, "qv_kjv");
    std::string error;
    bool locked;
    ASSERT_TRUE(store_open("KJV", &store_, &error, &locked)) << error;
  }
  static std::string text_of(const std::string& number) { return "The text of verse " + number + "."; }
  void add_card(const CardSpec& c) {
    CardRecord r{c.topic, c.number, fsrs::new_card(0), 1};
    r.card.state = fsrs::State::Review;
    r.card.stability = 10;
    r.card.difficulty = 5;
    r.card.reps = 3;
    r.card.last_review = kNow - 20 * 1440;
    r.card.due = kNow + static_cast<int64_t>(c.due_in_days) * 1440;
    if (c.knows_its_verse) {
      r.reference = c.other ? "Acts 1:1" : "John 3:" + c.number;
      r.digest = text_digest(c.other ? "Another text." : text_of(c.number));
    }
    std::vector<std::string> f = encode_card(r);
    if (c.broken) f[card_field::kState] = "bogus";
    std::vector<const char*> p;
    for (const std::string& s : f) p.push_back(s.c_str());
    ASSERT_EQ(db_add(store_.cards, nullptr, p.data()), 1);
  }
  DbTable* verses_ = nullptr;
  DbIndex* verse_idx_ = nullptr;
  CardStore store_;
};

TEST_F(PracticeStartScan, LookupsAnswerAsASearchOfTheFileWould) {
  const Case cases[] = {
      {"each verse with its card, later than the forecast",
       {{"1", "Faith"}, {"2", "Faith"}, {"3", "Hope"}},
       {{"Faith", "1", 100, true, false}, {"Hope", "3", 200, true, false}},
       true,
       2,
       1,
       0},
      {"a card of the first format, adopted by its verse",
       {{"1", "Faith"}},
       {{"Faith", "1", 100, false, false}},
       true,
       1,
       0,
       0},
      {"a card that does not decode, of no verse: the others as before",
       {{"1", "Faith"}, {"2", "Faith"}},
       {{"Faith", "1", 100, true, false}, {"Gone", "9", 100, true, true}},
       true,
       1,
       1,
       0},
      {"a verse whose card does not decode: the card index cannot be read",
       {{"1", "Faith"}},
       {{"Faith", "1", 100, true, true}},
       false,
       0,
       0,
       0},
      {"a card filed under its topic in other letters: the search finds it and refuses it",
       {{"1", "Faith"}},
       {{"FAITH", "1", 100, true, false}},
       false,
       0,
       0,
       0},
      {"a card whose number now holds another verse: retired, the verse new",
       {{"1", "Faith"}, {"2", "Faith"}},
       {{"Faith", "1", 100, true, false, true}, {"Faith", "2", 100, false, false}},
       true,
       1,
       1,
       1},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_tables(k++);
    for (const auto& [number, topic] : c.verses)
      ASSERT_EQ(db_add(verses_, nullptr,
                       verse_record(number.c_str(), topic.c_str(), ("John 3:" + number).c_str(),
                                    text_of(number).c_str())
                           .data()),
                1);
    for (const CardSpec& card : c.cards) add_card(card);
    PracticeStart s;
    std::string error;
    const bool loaded = practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, kNow, &s, &error);
    EXPECT_EQ(loaded, c.loads) << error;
    if (!loaded || !c.loads) continue;
    int review = 0, fresh = 0;
    for (const TopicFigures& t : s.topics) review += t.review, fresh += t.fresh;
    EXPECT_EQ(review, c.review);
    EXPECT_EQ(fresh, c.fresh);
    EXPECT_EQ(s.retired, c.retired);
    // A second start on what the first left answers the same.
    PracticeStart again;
    ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, kNow, &again, &error))
        << error;
    int review2 = 0, fresh2 = 0;
    for (const TopicFigures& t : again.topics) review2 += t.review, fresh2 += t.fresh;
    EXPECT_EQ(review2, review);
    EXPECT_EQ(fresh2, fresh);
  }
}

}  // namespace
