// SPDX-License-Identifier: MIT
// The card store and the queue on real tables in a temporary directory: a
// review saved and undone, an interrupted save put right, the queue's order,
// its daily limit of new verses and the 4 a.m. day boundary in a fixed time
// zone and at a fixed clock.
#include "practice/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

#include "dbfiles/practice_tables.h"
#include "dbfiles/records.h"
#include "dbfiles/schema.h"
#include "platform/names.h"
#include "practice/queue.h"
#include "support/db_fixture.h"

namespace {

int64_t at(const char* text) {
  int64_t m = 0;
  EXPECT_TRUE(fsrs::parse_time(text, &m)) << text;
  return m;
}

class Practice : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    old_tz_ = std::getenv("TZ") != nullptr ? std::getenv("TZ") : "";
    setenv("TZ", "XYZ-10", 1);  // ten hours ahead of UTC, no summer time
    tzset();
    make_verse_database();
    verses_ = db_open("qv_kjv");
    ASSERT_NE(verses_, nullptr);
    verse_idx_ = db_index(verses_, "qv_kjv");
    std::string error;
    bool locked;
    ASSERT_TRUE(store_open("KJV", &store_, &error, &locked)) << error;
  }
  void TearDown() override {
    if (old_tz_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", old_tz_.c_str(), 1);
    tzset();
    DbFixture::TearDown();
  }
  void verse(const std::string& number, const std::string& topic) {
    ASSERT_EQ(add(verses_, nullptr, {number, topic, "John 3:" + number, "Text of verse " + number + "."}), 1);
  }
  // Reviews a verse at `now` with a rating and saves it.
  CardRecord rate(const std::string& topic, const std::string& number, int64_t now, fsrs::Rating r) {
    CardRecord c;
    int found = store_find_card_logged(&store_, topic, number, &c);
    EXPECT_GE(found, 0);
    if (found == 0) c = CardRecord{topic, number, fsrs::new_card(now), 1};
    CardRecord after = c;
    after.card = fsrs::review(fsrs::Params{}, c.card, now, r);
    LogRecord l{topic, number, now, r, 1, 0, after.card};
    EXPECT_TRUE(store_save_review(&store_, after, l));
    return after;
  }
  int log_count() {
    int n = 0;
    for (int16_t r = db_first(store_.log, store_.log_by_time); r == 1;
         r = db_next(store_.log, store_.log_by_time))
      n++;
    return n;
  }
  DbTable* verses_ = nullptr;
  DbIndex* verse_idx_ = nullptr;
  CardStore store_;
  std::string old_tz_;
};

TEST_F(Practice, DayBoundaryIsFourInTheMorningLocalTime) {
  // 2025-03-01T17:59Z is 03:59 on 2 March here: still the practice day of 1 March.
  EXPECT_EQ(practice_day(at("2025-03-01T17:59Z")), fsrs::days_from_civil(2025, 3, 1));
  EXPECT_EQ(practice_day(at("2025-03-01T18:00Z")), fsrs::days_from_civil(2025, 3, 2));
  EXPECT_EQ(practice_day_start(fsrs::days_from_civil(2025, 3, 2)), at("2025-03-01T18:00Z"));
}

TEST_F(Practice, DayBoundaryFollowsSummerTime) {
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);  // summer time from the second Sunday of March
  tzset();
  EXPECT_EQ(practice_day_start(fsrs::days_from_civil(2025, 3, 8)), at("2025-03-08T09:00Z"));
  EXPECT_EQ(practice_day_start(fsrs::days_from_civil(2025, 3, 9)), at("2025-03-09T08:00Z"));
  EXPECT_EQ(practice_day(at("2025-03-09T07:59Z")), fsrs::days_from_civil(2025, 3, 8));
  EXPECT_EQ(practice_day(at("2025-03-09T08:00Z")), fsrs::days_from_civil(2025, 3, 9));
}

TEST_F(Practice, SavedReviewIsFoundAndUndone) {
  verse("1", "Faith");
  int64_t now = at("2025-03-01T01:00Z");
  CardRecord after = rate("Faith", "1", now, fsrs::Rating::Good);
  CardRecord found;
  ASSERT_EQ(store_find_card(&store_, "Faith", "1", &found), 1);
  EXPECT_EQ(encode_card(found), encode_card(after));
  EXPECT_EQ(log_count(), 1);
  LogRecord l{"Faith", "1", now, fsrs::Rating::Good, 1, 0, after.card};
  ASSERT_TRUE(store_undo_review(&store_, l, nullptr));
  EXPECT_EQ(store_find_card(&store_, "Faith", "1", &found), 0);
  EXPECT_EQ(log_count(), 0);
  EXPECT_EQ(check(store_.cards), "");
  EXPECT_EQ(check(store_.log), "");
}

TEST_F(Practice, CodecsRefuseWhatIsNotOurs) {
  CardRecord c{"Faith", "12",
               fsrs::review(fsrs::Params{}, fsrs::new_card(100000), 100000, fsrs::Rating::Easy), 4};
  std::vector<std::string> f = encode_card(c);
  CardRecord back;
  ASSERT_TRUE(decode_card(f, &back));
  EXPECT_EQ(encode_card(back), f);
  struct Bad {
    size_t field;
    const char* value;
  } bad[] = {{2, "dormant"}, {3, "x"},   {3, "-1"},
             {3, "1e400"},   {4, "11"},  {5, "2025-02-30T00:00Z"},
             {5, ""},        {6, "x"},   {7, "-1"},
             {8, "1.5"},     {9, "0"},   {9, "7"},
             {10, "x"},      {11, "-3"}, {7, "99999999999999"}};
  for (const Bad& b : bad) {
    std::vector<std::string> g = f;
    g[b.field] = b.value;
    CardRecord out;
    EXPECT_FALSE(decode_card(g, &out)) << b.field << " " << b.value;
  }
  f.pop_back();
  EXPECT_FALSE(decode_card(f, &back));
}

TEST_F(Practice, AnInterruptedSaveIsPutRight) {
  verse("1", "Faith");
  int64_t now = at("2025-03-01T01:00Z");
  CardRecord first = rate("Faith", "1", now, fsrs::Rating::Good);
  // A kill after the log record of the next review but before its card: the
  // log holds a review that the card does not know.
  fsrs::Card lost = fsrs::review(fsrs::Params{}, first.card, first.card.due, fsrs::Rating::Good);
  LogRecord orphan{"Faith", "1", first.card.due, fsrs::Rating::Good, 1, 0, lost};
  std::vector<std::string> lf = encode_log(orphan);
  std::vector<const char*> p;
  for (const std::string& s : lf) p.push_back(s.c_str());
  ASSERT_EQ(db_add(store_.log, nullptr, p.data()), 1);
  std::vector<std::string> notes;
  ASSERT_TRUE(store_reconcile(&store_, false, &notes));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(log_count(), 2);  // only reported
  // The next save of that card takes it in first: nothing is removed.
  rate("Faith", "1", first.card.due + 5, fsrs::Rating::Easy);
  EXPECT_EQ(log_count(), 3);
  notes.clear();
  ASSERT_TRUE(store_reconcile(&store_, false, &notes));
  EXPECT_TRUE(notes.empty()) << notes[0];
  // A review in the log newer than the card (a save cut off after its log
  // record): a repair makes the card follow the log, and then all agree.
  CardRecord c;
  ASSERT_EQ(store_find_card(&store_, "Faith", "1", &c), 1);
  LogRecord later{"Faith",
                  "1",
                  c.card.due,
                  fsrs::Rating::Hard,
                  1,
                  0,
                  fsrs::review(fsrs::Params{}, c.card, c.card.due, fsrs::Rating::Hard)};
  ASSERT_EQ(later.after.reps, 4);
  lf = encode_log(later);
  p.clear();
  for (const std::string& x : lf) p.push_back(x.c_str());
  ASSERT_EQ(db_add(store_.log, nullptr, p.data()), 1);
  EXPECT_EQ(log_count(), 4);
  notes.clear();
  ASSERT_TRUE(store_reconcile(&store_, true, &notes));
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(log_count(), 4);
  ASSERT_EQ(store_find_card(&store_, "Faith", "1", &c), 1);
  EXPECT_EQ(c.card.last_review, later.time);
  EXPECT_EQ(c.card.reps, 4);
  notes.clear();
  ASSERT_TRUE(store_reconcile(&store_, false, &notes));
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(check(store_.log), "");
  EXPECT_EQ(check(store_.cards), "");
}

TEST_F(Practice, QueueOrderLimitAndBoundary) {
  // Topics in name order, verses in number order within each.
  for (const char* n : {"1", "2", "3", "10"}) verse(n, "Faith");
  for (const char* n : {"4", "5", "6", "7"}) verse(n, "Assurance");
  verse("8", "Prayer");
  // Three cards reviewed earlier, due at different times.
  auto set_due = [&](const std::string& topic, const std::string& number, const char* due, fsrs::State st) {
    CardRecord c{topic, number, fsrs::new_card(0), 1};
    c.card.state = st;
    c.card.stability = 3;
    c.card.difficulty = 5;
    c.card.reps = 1;
    c.card.last_review = at("2025-02-20T00:00Z");
    c.card.due = at(due);
    LogRecord l{topic, number, c.card.last_review, fsrs::Rating::Good, 1, 0, c.card};
    ASSERT_TRUE(store_save_review(&store_, c, l));
  };
  set_due("Faith", "2", "2025-03-01T10:00Z", fsrs::State::Review);      // due today, later than the next
  set_due("Prayer", "8", "2025-02-27T10:00Z", fsrs::State::Review);     // overdue
  set_due("Assurance", "5", "2025-03-01T17:59Z", fsrs::State::Review);  // 03:59 local: still today
  set_due("Assurance", "6", "2025-03-01T18:00Z", fsrs::State::Review);  // 04:00 local: tomorrow
  int64_t now = at("2025-03-01T09:00Z");
  PracticeStart s;
  std::string error;
  ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{"", 3}, now, &s, &error)) << error;
  std::vector<std::string> due, fresh;
  for (const QueueEntry& e : s.due) due.push_back(e.verse.number);
  for (const QueueEntry& e : s.fresh) fresh.push_back(e.verse.number);
  EXPECT_EQ(due, (std::vector<std::string>{"8", "2", "5"}));
  EXPECT_EQ(fresh, (std::vector<std::string>{"4", "7", "1"}));  // Assurance first, then Faith; limit 3
  PracticeStart faith;
  ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{"Faith", 9}, now, &faith, &error));
  ASSERT_EQ(faith.fresh.size(), 3u);
  EXPECT_EQ(faith.fresh[2].verse.number, "10");  // by number, not as the index sorts text
  EXPECT_EQ(s.forecast[0], 3);
  EXPECT_EQ(s.forecast[1], 1);
  ASSERT_EQ(s.topics.size(), 3u);
  EXPECT_EQ(s.topics[0].topic, "Assurance");
  EXPECT_EQ(s.topics[0].due, 1);
  EXPECT_EQ(s.topics[0].review, 1);
  EXPECT_EQ(s.topics[0].fresh, 2);
  EXPECT_EQ(s.streak, 0);
  // Two new verses started today leave one of the limit of three.
  rate("Assurance", "4", now, fsrs::Rating::Good);
  rate("Assurance", "7", now, fsrs::Rating::Easy);
  ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{"", 3}, now + 1, &s, &error));
  ASSERT_EQ(s.fresh.size(), 1u);
  EXPECT_EQ(s.fresh[0].verse.number, "1");
  EXPECT_EQ(s.new_today, 2);
  EXPECT_EQ(s.streak, 1);
  EXPECT_EQ(s.topics[0].learning, 1);
  // One topic only.
  ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{"Faith", 5}, now + 1, &s, &error));
  ASSERT_EQ(s.due.size(), 1u);
  EXPECT_EQ(s.due[0].verse.number, "2");
  ASSERT_EQ(s.topics.size(), 1u);
  // The next morning at 04:00 local the card due at 04:00 is due too.
  ASSERT_TRUE(
      practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, at("2025-03-01T18:00Z"), &s, &error));
  bool six = false;
  for (const QueueEntry& e : s.due) six = six || (e.verse.topic == "Assurance" && e.verse.number == "6");
  EXPECT_TRUE(six);
}

// A verse deleted, its number given to another verse: the old card and its
// reviews become the deleted verse's history, the new verse starts new, and
// the history comes back when its reference is added again.
TEST_F(Practice, ANumberGivenToAnotherVerseInheritsNothing) {
  ASSERT_EQ(add(verses_, nullptr, {"62", "Obedience", "James 1:22", "But be ye doers of the word."}), 1);
  verse("1", "Faith");
  int64_t now = at("2025-03-01T01:00Z");
  rate("Obedience", "62", now, fsrs::Rating::Good);
  CardRecord first = rate("Obedience", "62", now + 10, fsrs::Rating::Easy);
  rate("Faith", "1", now, fsrs::Rating::Easy);
  PracticeStart s;
  std::string error;
  ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, now + 20, &s, &error));
  const char* key[] = {"Obedience", "62"};
  ASSERT_EQ(db_find(verses_, verse_idx_, key), DB_EXACT);
  ASSERT_EQ(db_delete(verses_, verse_idx_), 1);
  ASSERT_EQ(add(verses_, nullptr, {"62", "Obedience", "John 15:10", "If ye keep my commandments."}), 1);
  ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, now + 30, &s, &error));
  EXPECT_EQ(s.retired, 1);
  ASSERT_EQ(s.fresh.size(), 1u);
  EXPECT_EQ(s.fresh[0].verse.reference, "John 15:10");
  CardRecord c;
  EXPECT_EQ(store_find_card(&store_, "Obedience", "62", &c), 0);
  ASSERT_EQ(store_find_card(&store_, "Obedience", "62~1", &c), 1);
  EXPECT_TRUE(c.deleted);
  EXPECT_EQ(c.card.reps, 2);
  EXPECT_EQ(log_count(), 3);
  std::vector<std::string> notes;
  ASSERT_TRUE(store_reconcile(&store_, false, &notes));
  EXPECT_TRUE(notes.empty()) << notes[0];
  // James 1:22 added again, at another number: its history is found and
  // taken back, with its schedule.
  ASSERT_EQ(add(verses_, nullptr, {"63", "Obedience", "James 1:22", "But be ye doers of the word."}), 1);
  std::vector<CardRecord> history;
  ASSERT_TRUE(store_find_history(&store_, "James 1:22", &history));
  ASSERT_EQ(history.size(), 1u);
  CardRecord back;
  ASSERT_TRUE(store_take_back(&store_, history[0], "Obedience", "63", "James 1:22",
                              text_digest("But be ye doers of the word."), &back));
  EXPECT_EQ(back.card.reps, 2);
  EXPECT_EQ(back.card.due, first.card.due);
  EXPECT_EQ(store_find_card(&store_, "Obedience", "62~1", &c), 0);
  ASSERT_EQ(store_find_card(&store_, "Obedience", "63", &c), 1);
  EXPECT_FALSE(c.deleted);
  EXPECT_EQ(log_count(), 3);
  notes.clear();
  ASSERT_TRUE(store_reconcile(&store_, false, &notes));
  EXPECT_TRUE(notes.empty()) << notes[0];
  EXPECT_EQ(check(store_.cards), "");
  EXPECT_EQ(check(store_.log), "");
}

// The text or the reference alone changed: the schedule stays, and says so.
TEST_F(Practice, ACorrectedVerseKeepsItsSchedule) {
  for (const char* n : {"1", "2"}) verse(n, "Faith");
  int64_t now = at("2025-03-01T01:00Z");
  rate("Faith", "1", now, fsrs::Rating::Again);
  rate("Faith", "2", now, fsrs::Rating::Again);
  PracticeStart s;
  std::string error;
  ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, now + 1, &s, &error));
  const char* one[] = {"Faith", "1"};
  ASSERT_EQ(db_find(verses_, verse_idx_, one), DB_EXACT);
  ASSERT_EQ(update(verses_, verse_idx_, {"1", "Faith", "John 3:1", "Text of verse one, corrected."}), 1);
  const char* two[] = {"Faith", "2"};
  ASSERT_EQ(db_find(verses_, verse_idx_, two), DB_EXACT);
  ASSERT_EQ(update(verses_, verse_idx_, {"2", "Faith", "John 3:22", "Text of verse 2."}), 1);
  ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, now + 15, &s, &error));
  EXPECT_EQ(s.retired, 0);
  ASSERT_EQ(s.due.size(), 2u);
  EXPECT_EQ(s.due[0].changed, "text");
  EXPECT_EQ(s.due[1].changed, "reference");
}

// Deleted verses keep their cards and reviews.
TEST_F(Practice, ACardWhoseVerseIsGoneIsKeptAsItsHistory) {
  verse("1", "Faith");
  verse("2", "Faith");
  int64_t now = at("2025-03-01T01:00Z");
  rate("Faith", "1", now, fsrs::Rating::Again);
  rate("Faith", "2", now, fsrs::Rating::Again);
  const char* key[] = {"Faith", "2"};
  ASSERT_EQ(db_find(verses_, verse_idx_, key), DB_EXACT);
  ASSERT_EQ(db_delete(verses_, verse_idx_), 1);
  PracticeStart s;
  std::string error;
  ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, now + 5, &s, &error));
  EXPECT_EQ(s.retired, 1);
  ASSERT_EQ(s.due.size(), 1u);
  CardRecord c;
  EXPECT_EQ(store_find_card(&store_, "Faith", "2", &c), 0);
  EXPECT_EQ(store_find_card(&store_, "Faith", "2~1", &c), 1);
  EXPECT_EQ(log_count(), 2);
  // A card due in a week whose verse goes is kept too; one whose verse
  // stays keeps its schedule.
  verse("3", "Faith");
  rate("Faith", "3", now, fsrs::Rating::Easy);
  const char* three[] = {"Faith", "3"};
  ASSERT_EQ(db_find(verses_, verse_idx_, three), DB_EXACT);
  ASSERT_EQ(db_delete(verses_, verse_idx_), 1);
  ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, now + 10, &s, &error));
  EXPECT_EQ(s.retired, 1);
  EXPECT_EQ(store_find_card(&store_, "Faith", "3", &c), 0);
  EXPECT_EQ(store_find_card(&store_, "Faith", "3~1", &c), 1);
  EXPECT_EQ(store_find_card(&store_, "Faith", "1", &c), 1);
  EXPECT_EQ(log_count(), 3);
  // Never due again, and found by nothing but its reference.
  ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, now + 99999, &s, &error));
  EXPECT_EQ(s.due.size(), 1u);
}

// Every review in the log as (key, content), and the contents alone as a
// multiset: a move may change the key, never the reviews.
std::multiset<std::string> review_contents(CardStore* s, std::multiset<std::string>* keys = nullptr) {
  std::multiset<std::string> out;
  for (int16_t r = db_first(s->log, s->log_by_time); r == 1; r = db_next(s->log, s->log_by_time)) {
    std::vector<std::string> f;
    EXPECT_TRUE(read_fields(s->log, s->log_by_time, &f));
    LogRecord l;
    EXPECT_TRUE(decode_log(f, &l));
    if (keys != nullptr) keys->insert(l.number);
    l.number.clear();
    std::string c;
    for (const std::string& x : encode_log(l)) c += x + '|';
    out.insert(c);
  }
  return out;
}

// A move of a history (kept at 62~1, taken back to 62; or 62 kept as
// 62~1) cut off after each of its writes, with or without a rebuild that
// made a card from the copied reviews: the next load finishes it, every
// review is held once, the tables agree and the history can still be
// taken back.
TEST_F(Practice, AMoveOfAHistoryCutOffAtEachWriteIsFinished) {
  const std::string james = "But be ye doers of the word.";
  struct Cut {
    const char* what;
    bool taking_back;  // else keeping 62 as its history
    int copied;        // reviews copied to the new key
    int removed;       // of those, removed from the old key
    bool rebuilt;      // a card made at the new key from the copies
    bool adopted;      // and that card given the verse by a later load
  };
  const Cut cuts[] = {
      {"take back: first copy", true, 1, 0, false, false},
      {"take back: both copies", true, 2, 0, false, false},
      {"take back: one old removed", true, 2, 1, false, false},
      {"take back: all moved, card not", true, 2, 2, false, false},
      {"take back: first copy, rebuilt", true, 1, 0, true, false},
      {"take back: both copies, rebuilt", true, 2, 0, true, false},
      {"take back: rebuilt and adopted", true, 2, 0, true, true},
      {"keep: first copy", false, 1, 0, false, false},
      {"keep: both copies, rebuilt", false, 2, 0, true, false},
  };
  int64_t now = at("2025-03-01T01:00Z");
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.what);
    db_closeall();
    for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove(e.path());
    make_verse_database();
    verses_ = db_open("qv_kjv");
    ASSERT_NE(verses_, nullptr);
    verse_idx_ = db_index(verses_, "qv_kjv");
    std::string error;
    bool locked;
    ASSERT_TRUE(store_open("KJV", &store_, &error, &locked)) << error;
    ASSERT_EQ(add(verses_, nullptr, {"62", "Obedience", "James 1:22", james}), 1);
    verse("1", "Faith");
    rate("Obedience", "62", now, fsrs::Rating::Good);
    CardRecord first = rate("Obedience", "62", now + 10, fsrs::Rating::Easy);
    rate("Faith", "1", now, fsrs::Rating::Easy);
    CardRecord known;
    ASSERT_EQ(store_find_card(&store_, "Obedience", "62", &known), 1);
    ASSERT_TRUE(store_adopt(&store_, &known, "James 1:22", text_digest(james)));
    const std::multiset<std::string> before = review_contents(&store_);
    const char* key[] = {"Obedience", "62"};
    std::string from = "62", to = "62~1";
    if (cut.taking_back) {
      // Kept as 62~1 (the verse deleted), then James 1:22 added again at 62.
      ASSERT_EQ(db_find(verses_, verse_idx_, key), DB_EXACT);
      ASSERT_EQ(db_delete(verses_, verse_idx_), 1);
      std::string kept;
      ASSERT_TRUE(store_retire_card(&store_, "Obedience", "62", &kept));
      ASSERT_EQ(kept, "62~1");
      ASSERT_EQ(add(verses_, nullptr, {"62", "Obedience", "James 1:22", james}), 1);
      std::swap(from, to);
    }
    // The reviews of `from` in the order the move copies them.
    std::vector<LogRecord> l;
    for (int16_t r = db_first(store_.log, store_.log_by_card); r == 1;
         r = db_next(store_.log, store_.log_by_card)) {
      std::vector<std::string> f;
      ASSERT_TRUE(read_fields(store_.log, store_.log_by_card, &f));
      LogRecord x;
      ASSERT_TRUE(decode_log(f, &x));
      if (x.number == from) l.push_back(x);
    }
    ASSERT_EQ(l.size(), 2u);
    for (int k = 0; k < cut.copied; k++) {
      LogRecord c = l[static_cast<size_t>(k)];
      c.number = to;
      ASSERT_EQ(add(store_.log, nullptr, encode_log(c)), 1);
    }
    for (int k = 0; k < cut.removed; k++) {
      std::vector<std::string> lf = encode_log(l[static_cast<size_t>(k)]);
      const char* lk[] = {lf[log_field::kTopic].c_str(), lf[log_field::kNumber].c_str(),
                          lf[log_field::kTime].c_str(), lf[log_field::kReps].c_str()};
      ASSERT_EQ(db_find(store_.log, store_.log_by_card, lk), DB_EXACT);
      ASSERT_EQ(db_delete(store_.log, store_.log_by_card), 1);
    }
    if (cut.rebuilt) {
      CardRecord made;
      ASSERT_EQ(store_find_card(&store_, "Obedience", from, &made), 1);
      made.number = to;
      made.deleted = !cut.taking_back;
      made.reference = cut.adopted ? "James 1:22" : "";
      made.digest = cut.adopted ? text_digest(james) : "";
      made.card = l[static_cast<size_t>(cut.copied - 1)].after;  // as a rebuild makes it
      made.card.last_review = l[static_cast<size_t>(cut.copied - 1)].time;
      made.card.reps = cut.copied;
      ASSERT_EQ(add(store_.cards, nullptr, encode_card(made)), 1);
    }
    ASSERT_EQ(db_flush(store_.log), 1);
    ASSERT_EQ(db_flush(store_.cards), 1);
    if (!cut.taking_back) {
      ASSERT_EQ(db_find(verses_, verse_idx_, key), DB_EXACT);
      ASSERT_EQ(db_delete(verses_, verse_idx_), 1);
    }
    PracticeStart s;
    ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, now + 20, &s, &error));
    std::multiset<std::string> keys;
    EXPECT_EQ(review_contents(&store_, &keys), before);
    EXPECT_EQ(keys.count("62") + keys.count("62~1"), 2u);
    EXPECT_TRUE(keys.count("62") == 0 || keys.count("62~1") == 0);
    std::vector<std::string> notes;
    ASSERT_TRUE(store_reconcile(&store_, false, &notes));
    EXPECT_TRUE(notes.empty()) << notes[0];
    EXPECT_EQ(check(store_.cards), "");
    EXPECT_EQ(check(store_.log), "");
    CardRecord c;
    EXPECT_EQ(store_find_card(&store_, "Obedience", "62~2", &c), 0);
    if (cut.taking_back && store_find_card(&store_, "Obedience", "62", &c) == 0) {
      // Put back as it was: the history is offered and taken back whole.
      std::vector<CardRecord> history;
      ASSERT_TRUE(store_find_history(&store_, "James 1:22", &history));
      ASSERT_EQ(history.size(), 1u);
      ASSERT_TRUE(
          store_take_back(&store_, history[0], "Obedience", "62", "James 1:22", text_digest(james), &c));
    }
    if (cut.taking_back) {
      ASSERT_EQ(store_find_card(&store_, "Obedience", "62", &c), 1);
      EXPECT_FALSE(c.deleted);
      EXPECT_EQ(store_find_card(&store_, "Obedience", "62~1", &c), 0);
    } else {
      EXPECT_EQ(store_find_card(&store_, "Obedience", "62", &c), 0);
      ASSERT_EQ(store_find_card(&store_, "Obedience", "62~1", &c), 1);
      EXPECT_TRUE(c.deleted);
    }
    EXPECT_EQ(c.card.reps, 2);
    EXPECT_EQ(c.card.last_review, first.card.last_review);
    if (cut.taking_back) {
      EXPECT_EQ(c.card.due, first.card.due);
    }
    EXPECT_EQ(review_contents(&store_), before);
  }
}

// The clock set back between reviews: every review stays, the card follows
// the last one made, and the start screen is told.
TEST_F(Practice, AClockSetBackDeletesNothing) {
  verse("1", "Faith");
  int64_t noon = at("2025-06-10T12:00Z");
  rate("Faith", "1", noon, fsrs::Rating::Good);
  rate("Faith", "1", noon - 5, fsrs::Rating::Good);
  PracticeStart s;
  std::string error;
  ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, noon - 4, &s, &error));
  EXPECT_TRUE(s.clock_behind);
  EXPECT_EQ(s.latest_review, noon);
  rate("Faith", "1", at("2025-06-12T09:00Z"), fsrs::Rating::Good);
  EXPECT_EQ(log_count(), 3);
  CardRecord c;
  ASSERT_EQ(store_find_card(&store_, "Faith", "1", &c), 1);
  EXPECT_EQ(c.card.reps, 3);
  std::vector<std::string> notes;
  ASSERT_TRUE(store_reconcile(&store_, false, &notes));
  EXPECT_TRUE(notes.empty()) << notes[0];
  ASSERT_TRUE(
      practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, at("2025-06-12T09:05Z"), &s, &error));
  EXPECT_FALSE(s.clock_behind);
  EXPECT_FALSE(s.clock_ahead);
  // Reviews from a clock that ran years ahead count for no day now.
  verse("2", "Faith");
  rate("Faith", "2", at("2030-01-01T09:00Z"), fsrs::Rating::Good);
  ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{"", 1}, at("2025-06-12T09:10Z"), &s,
                            &error));
  EXPECT_TRUE(s.clock_behind);
  EXPECT_EQ(s.new_today, 0);
  // A clock far ahead of every review.
  ASSERT_TRUE(
      practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, at("2033-01-01T09:00Z"), &s, &error));
  EXPECT_TRUE(s.clock_ahead);
  EXPECT_EQ(log_count(), 4);
}

}  // namespace

namespace {

// Card tables of the first format (no REFERENCE, DIGEST, VERSE) are made
// anew with every card on the first open, the old files kept; one cut off
// between its two renames is finished by the next open.
class FirstFormat : public Practice {
 protected:
  void make_first_format() {
    store_close(&store_);
    const TableDef& ct = practice_card_table("KJV");
    ASSERT_EQ(std::remove(data_path(".", ct).c_str()), 0);
    ASSERT_EQ(std::remove(index_path(".", ct).c_str()), 0);
    TableDef first = ct;
    first.fields.resize(card_field::kFirstCount);
    std::string error;
    ASSERT_TRUE(create_table(".", first, &error)) << error;
    DbTable* t = db_open(ct.name.c_str());
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(add(t, nullptr,
                  {"Faith", "1", "review", "3.00000000", "5.00000000", "2025-03-05T01:00Z",
                   "2025-03-01T01:00Z", "1", "0", "4", "0", "4"}),
              1);
    ASSERT_EQ(db_close(t), 1);
    bool locked;
    ASSERT_TRUE(store_open("KJV", &store_, &error, &locked)) << error;  // upgrades
  }
  void expect_upgraded() {
    CardRecord c;
    ASSERT_EQ(store_find_card(&store_, "Faith", "1", &c), 1);
    EXPECT_EQ(c.card.due, at("2025-03-05T01:00Z"));
    EXPECT_EQ(c.mode, 4);
    EXPECT_EQ(store_.cards->field_count, card_field::kCount);
    EXPECT_EQ(check(store_.cards), "");
  }
};

TEST_F(FirstFormat, IsBroughtToThePresentFormatKeepingEveryCard) {
  make_first_format();
  expect_upgraded();
  ASSERT_EQ(store_.notes.size(), 1u);
  EXPECT_NE(store_.notes[0].find("1 card(s) brought to the present format"), std::string::npos);
  const TableDef& ct = practice_card_table("KJV");
  EXPECT_EQ(pf_kind((data_path(".", ct) + ".v1").c_str()), PF_KIND_REGULAR);
  EXPECT_EQ(pf_kind((index_path(".", ct) + ".v1").c_str()), PF_KIND_REGULAR);
  // A verse met again records itself in the card.
  verse("1", "Faith");
  PracticeStart s;
  std::string error;
  ASSERT_TRUE(
      practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, at("2025-03-06T01:00Z"), &s, &error));
  CardRecord c;
  ASSERT_EQ(store_find_card(&store_, "Faith", "1", &c), 1);
  EXPECT_EQ(c.reference, "John 3:1");
  ASSERT_EQ(s.due.size(), 1u);
}

TEST_F(FirstFormat, AnUpgradeCutOffBetweenItsRenamesIsFinished) {
  make_first_format();
  // Put the first format back, then replay the upgrade up to its first
  // rename by hand: the new index in place, the new data file beside it.
  store_close(&store_);
  const TableDef& ct = practice_card_table("KJV");
  TableDef up = ct;
  up.name = "qv_kjvcu";
  ASSERT_EQ(std::rename(data_path(".", ct).c_str(), data_path(".", up).c_str()), 0);
  ASSERT_EQ(std::rename(index_path(".", ct).c_str(), (index_path(".", ct) + ".new").c_str()), 0);
  ASSERT_EQ(std::rename((data_path(".", ct) + ".v1").c_str(), data_path(".", ct).c_str()), 0);
  ASSERT_EQ(std::rename((index_path(".", ct) + ".new").c_str(), index_path(".", ct).c_str()), 0);
  std::string error;
  bool locked;
  ASSERT_TRUE(store_open("KJV", &store_, &error, &locked)) << error;
  EXPECT_EQ(pf_kind(data_path(".", up).c_str()), PF_KIND_NONE);
  ASSERT_EQ(store_.notes.size(), 1u);
  EXPECT_NE(store_.notes[0].find("finished after an interruption"), std::string::npos);
  expect_upgraded();
}

// The practice day in three zones across both changes of summer time: the
// day starts at 4 a.m. local, a review card due N days on falls due on the
// N-th day whatever the clock did, and elapsed days are counted in those
// days.
TEST_F(Practice, LocalDaysInThreeZonesAcrossBothChanges) {
  struct Zone {
    const char* tz;
    const char* spring;  // a review at 20:00 local the day before the change to summer time (UTC)
    const char* autumn;  // and the day before the change back
  } zones[] = {
      {"America/New_York", "2025-03-09T01:00Z", "2025-11-02T00:00Z"},
      {"Europe/Berlin", "2025-03-29T19:00Z", "2025-10-25T18:00Z"},
      {"Asia/Tokyo", "2025-03-29T11:00Z", "2025-10-25T11:00Z"},
  };
  for (const Zone& z : zones) {
    setenv("TZ", z.tz, 1);
    tzset();
    SCOPED_TRACE(z.tz);
    for (const char* when : {z.spring, z.autumn}) {
      int64_t review = at(when);
      int64_t day = practice_day(review);
      for (int n : {1, 2, 10}) {
        int64_t due = practice_add_days(review, n);
        EXPECT_EQ(practice_day(due), day + n) << when << " + " << n;
        // Due at the same local time of day: 20:00.
        time_t t = static_cast<time_t>(due * 60);
        struct tm local {};
        ASSERT_NE(localtime_r(&t, &local), nullptr);
        EXPECT_EQ(local.tm_hour, 20) << when << " + " << n;
        // The day begins at 4 a.m. local on either side of the change.
        int64_t start = practice_day_start(day + n);
        t = static_cast<time_t>(start * 60);
        ASSERT_NE(localtime_r(&t, &local), nullptr);
        EXPECT_EQ(local.tm_hour, 4);
        EXPECT_EQ(practice_day(start), day + n);
        EXPECT_EQ(practice_day(start - 1), day + n - 1);
      }
    }
  }
  // Tokyo: Again at 08:59 then Good at 09:00 is one day (UTC's date changes
  // at 09:00 there), so the second review is a same-day one.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  fsrs::Params local;
  local.days = &practice_days();
  int64_t first = at("2025-06-09T23:59Z");  // 08:59 on 10 June in Tokyo
  fsrs::Card c = fsrs::review(local, fsrs::new_card(first), first, fsrs::Rating::Again);
  fsrs::Card same_day = fsrs::review(local, c, first + 1, fsrs::Rating::Good);
  fsrs::Card utc = fsrs::review(fsrs::Params{}, c, first + 1, fsrs::Rating::Good);
  EXPECT_NEAR(same_day.stability, 0.2467, 1e-3);
  EXPECT_NEAR(utc.stability, 1.8868, 1e-3);
}

}  // namespace

namespace {

TEST_F(Practice, TheWordsMissedAreKeptAndAnOlderLogIsBroughtToThePresentLayout) {
  verse("1", "Faith");
  int64_t now = at("2025-03-01T01:00Z");
  CardRecord after = rate("Faith", "1", now, fsrs::Rating::Hard);
  // A review with words missed keeps them, read back whole.
  CardRecord next = after;
  next.card = fsrs::review(fsrs::Params{}, after.card, now + 10, fsrs::Rating::Good);
  LogRecord l{"Faith", "1", now + 10, fsrs::Rating::Good, 6, 2, next.card, "3,7"};
  ASSERT_TRUE(store_save_review(&store_, next, l));
  std::vector<LogRecord> h;
  ASSERT_TRUE(store_card_history(&store_, "Faith", "1", &h));
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].missed, "");
  EXPECT_EQ(h[1].missed, "3,7");
  EXPECT_EQ(encode_log(h[1]), encode_log(l));
  // What is not a list of positions is no review of ours.
  for (const char* bad : {"3;7", "x", "-1", " 3"}) {
    std::vector<std::string> f = encode_log(l);
    f[log_field::kMissed] = bad;
    LogRecord out;
    EXPECT_FALSE(decode_log(f, &out)) << bad;
  }
  // A log made before the field existed (14 fields, both reviews in it) is
  // made anew in the present layout by the next open: every review kept with
  // nothing missed, the old files kept, and new reviews keep their map.
  std::vector<std::string> old_record = encode_log(h[0]);
  old_record.pop_back();
  LogRecord back;
  ASSERT_TRUE(decode_log(old_record, &back));
  EXPECT_EQ(back.missed, "");
  const TableDef& lt = practice_log_table("KJV");
  auto make_older_log = [&] {
    store_close(&store_);
    db_closeall();
    for (const std::string& f : {data_path(".", lt), index_path(".", lt)}) std::filesystem::remove(f);
    TableDef older = lt;
    older.fields.pop_back();
    std::string error;
    ASSERT_TRUE(create_table(".", older, &error)) << error;
    DbTable* t = db_open(lt.name.c_str());
    ASSERT_NE(t, nullptr);
    for (const LogRecord& r : h) {
      std::vector<std::string> f = encode_log(r);
      f.pop_back();
      std::vector<const char*> p;
      for (const std::string& x : f) p.push_back(x.c_str());
      ASSERT_EQ(db_add(t, nullptr, p.data()), 1);
    }
    ASSERT_EQ(db_close(t), 1);
  };
  auto open_and_expect = [&](const char* note) {
    std::string error;
    bool locked;
    ASSERT_TRUE(store_open("KJV", &store_, &error, &locked)) << error;
    ASSERT_EQ(store_.log->field_count, log_field::kCount);
    ASSERT_EQ(store_.notes.size(), 1u);
    EXPECT_NE(store_.notes[0].find(note), std::string::npos) << store_.notes[0];
    std::vector<LogRecord> now_h;
    ASSERT_TRUE(store_card_history(&store_, "Faith", "1", &now_h));
    ASSERT_EQ(now_h.size(), 2u);
    EXPECT_EQ(now_h[1].rating, fsrs::Rating::Good);
    EXPECT_EQ(now_h[1].mistakes, 2);
    EXPECT_EQ(now_h[1].missed, "");  // the older layout had no map
    EXPECT_EQ(check(store_.log), "");
    EXPECT_EQ(pf_kind(data_path(".", TableDef{"qv_kjvlu", {}, {}}).c_str()), PF_KIND_NONE);
  };
  make_older_log();
  open_and_expect("2 review(s) brought to the present format");
  EXPECT_EQ(pf_kind((data_path(".", lt) + ".v1").c_str()), PF_KIND_REGULAR);
  EXPECT_EQ(pf_kind((index_path(".", lt) + ".v1").c_str()), PF_KIND_REGULAR);
  // Cut off between the two renames: the new index in place, the new data
  // file still under the upgrade name beside the old one. The next open
  // finishes the second rename.
  store_close(&store_);
  db_closeall();
  TableDef up = lt;
  up.name = "qv_kjvlu";
  ASSERT_EQ(std::rename(data_path(".", lt).c_str(), data_path(".", up).c_str()), 0);
  ASSERT_EQ(std::rename((data_path(".", lt) + ".v1").c_str(), data_path(".", lt).c_str()), 0);
  open_and_expect("finished after an interruption");
  // Cut off before the first rename (a half-made new table beside the old
  // one): the next open starts over from the old table.
  make_older_log();
  for (const std::string& f : {data_path(".", up), index_path(".", up)}) {
    FILE* half = std::fopen(f.c_str(), "w");
    ASSERT_NE(half, nullptr);
    std::fputs("half", half);
    std::fclose(half);
  }
  open_and_expect("2 review(s) brought to the present format");
  EXPECT_EQ(pf_kind(index_path(".", up).c_str()), PF_KIND_NONE);
  // Reviews saved now keep the words missed.
  CardRecord third = next;
  third.card = fsrs::review(fsrs::Params{}, next.card, now + 20, fsrs::Rating::Good);
  LogRecord l3{"Faith", "1", now + 20, fsrs::Rating::Good, 6, 1, third.card, "5"};
  ASSERT_TRUE(store_save_review(&store_, third, l3));
  ASSERT_TRUE(store_card_history(&store_, "Faith", "1", &h));
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[2].missed, "5");
  std::vector<std::string> notes;
  EXPECT_TRUE(store_reconcile(&store_, false, &notes));
  EXPECT_TRUE(notes.empty()) << notes.front();
  EXPECT_EQ(check(store_.log), "");
}

// Undo takes back only the review the user just gave: it must be the card's
// last, and the card then follows the reviews left in their order (REPS,
// then TIME), even when the card given as "before" disagrees with them.
TEST_F(Practice, UndoRemovesOnlyTheCardsLastReviewAndTheCardFollowsTheRest) {
  verse("1", "Faith");
  int64_t now = at("2025-03-01T01:00Z");
  CardRecord first = rate("Faith", "1", now, fsrs::Rating::Good);
  CardRecord second = rate("Faith", "1", now + 600, fsrs::Rating::Good);
  ASSERT_EQ(log_count(), 2);
  LogRecord older{"Faith", "1", now, fsrs::Rating::Good, 1, 0, first.card};
  EXPECT_FALSE(store_undo_review(&store_, older, nullptr));  // not the last: nothing older is removed
  EXPECT_EQ(log_count(), 2);
  LogRecord last{"Faith", "1", now + 600, fsrs::Rating::Good, 1, 0, second.card};
  CardRecord stale = second;  // a "before" that does not agree with the log left
  ASSERT_TRUE(store_undo_review(&store_, last, &stale));
  EXPECT_EQ(log_count(), 1);
  CardRecord found;
  ASSERT_EQ(store_find_card(&store_, "Faith", "1", &found), 1);
  EXPECT_EQ(found.card.reps, 1);
  EXPECT_EQ(found.card.last_review, now);
  EXPECT_EQ(found.card.due, first.card.due);
  std::vector<std::string> notes;
  EXPECT_TRUE(store_reconcile(&store_, false, &notes));
  EXPECT_TRUE(notes.empty()) << notes.front();
  EXPECT_EQ(check(store_.cards), "");
}

TEST_F(Practice, RetentionCountsReviewCardsOnlyYoungAndMature) {
  for (const char* n : {"1", "2", "3"}) verse(n, "Faith");
  int64_t day = 1440;
  int64_t t0 = at("2025-03-01T01:00Z");
  // Verse 1: learning steps the first day (none of them counts), then a
  // review card recalled after a few days (young) and forgotten later.
  CardRecord c = rate("Faith", "1", t0, fsrs::Rating::Again);
  c = rate("Faith", "1", t0 + 1, fsrs::Rating::Good);
  c = rate("Faith", "1", t0 + 11, fsrs::Rating::Good);
  ASSERT_EQ(c.card.state, fsrs::State::Review);
  c = rate("Faith", "1", c.card.due, fsrs::Rating::Good);
  c = rate("Faith", "1", c.card.due, fsrs::Rating::Again);
  // Verse 2: learnt long ago, its interval 21 days or more, reviewed in the
  // month: one mature review.
  CardRecord d = rate("Faith", "2", t0 - 200 * day, fsrs::Rating::Easy);
  while (d.card.scheduled_days < kMatureDays) d = rate("Faith", "2", d.card.due, fsrs::Rating::Good);
  ASSERT_LT(d.card.last_review, t0 - 30 * day);
  int64_t end = std::max(c.card.last_review, t0) + day;
  rate("Faith", "2", end, fsrs::Rating::Good);
  // Verse 3: only a learning step.
  rate("Faith", "3", end, fsrs::Rating::Again);
  ASSERT_LT(end - t0, 28 * day);
  PracticeStart s;
  std::string error;
  ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{"", 3}, end + 1, &s, &error))
      << error;
  EXPECT_EQ(s.young_30, 2);
  EXPECT_EQ(s.young_recalled_30, 1);
  EXPECT_EQ(s.mature_30, 1);
  EXPECT_EQ(s.mature_recalled_30, 1);
  EXPECT_EQ(s.reviews_30, 7);  // the learning steps are there, not counted
}

}  // namespace

namespace {

// Corrections of one field at a time, each saved on its own with no
// review between (the reference in one editor session, the text in
// another), keep the card with its verse; what the last correction changed
// is said. Both fields at once, or a number that holds another verse, is
// still another verse.
TEST_F(Practice, SingleFieldCorrectionsOneAfterAnotherKeepTheCard) {
  for (const char* n : {"1", "2", "3"}) verse(n, "Faith");
  int64_t now = at("2025-03-01T01:00Z");
  for (const char* n : {"1", "2", "3"}) rate("Faith", n, now, fsrs::Rating::Again);
  PracticeStart s;
  std::string error;
  ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, now + 1, &s, &error));
  ASSERT_EQ(s.due.size(), 3u);  // the cards know their verses now
  // Saves verse `number` as the editor does, telling the card.
  auto save = [&](const char* number, const std::string& reference, const std::string& text) {
    const char* key[] = {"Faith", number};
    ASSERT_EQ(db_find(verses_, verse_idx_, key), DB_EXACT);
    std::vector<std::string> f;
    ASSERT_TRUE(read_fields(verses_, verse_idx_, &f));
    ASSERT_EQ(update(verses_, verse_idx_, {number, "Faith", reference, text}), 1);
    ASSERT_GE(store_follow_correction(&store_, "Faith", number, f[verse_field::kReference],
                                      f[verse_field::kText], reference, text),
              0);
  };
  save("1", "John 3:11", "Text of verse 1.");                              // the reference, then
  save("1", "John 3:11", "Text of verse 1, amended.");                     // the text
  save("2", "John 3:2", "Text of verse 2, amended.");                      // the text, then
  save("2", "John 3:12", "Text of verse 2, amended.");                     // the reference
  save("3", "Romans 8:28", "And we know that all things work together.");  // both at once
  ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, now + 15, &s, &error));
  EXPECT_EQ(s.retired, 1);
  ASSERT_EQ(s.due.size(), 2u);
  EXPECT_EQ(s.due[0].verse.number, "1");
  EXPECT_EQ(s.due[0].changed, "text");
  EXPECT_EQ(s.due[1].verse.number, "2");
  EXPECT_EQ(s.due[1].changed, "reference");
  CardRecord c;
  ASSERT_EQ(store_find_card(&store_, "Faith", "3~1", &c), 1);
  EXPECT_TRUE(c.deleted);
  EXPECT_EQ(c.reference, "John 3:3");
  // A number given to another verse, whose text is then corrected: the
  // card knew neither field before the correction and is left as it is.
  ASSERT_EQ(store_find_card(&store_, "Faith", "1", &c), 1);
  const char* key[] = {"Faith", "1"};
  ASSERT_EQ(db_find(verses_, verse_idx_, key), DB_EXACT);
  ASSERT_EQ(db_delete(verses_, verse_idx_), 1);
  ASSERT_EQ(add(verses_, nullptr, {"1", "Faith", "Romans 5:8", "But God commendeth."}), 1);
  save("1", "Romans 5:8", "But God commendeth his love toward us.");
  CardRecord same;
  ASSERT_EQ(store_find_card(&store_, "Faith", "1", &same), 1);
  EXPECT_EQ(same.reference, c.reference);
  EXPECT_EQ(same.digest, c.digest);
}

}  // namespace
