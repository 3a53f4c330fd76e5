// The card store and the queue on real tables in a temporary directory: a
// review saved and undone, an interrupted save put right, the queue's order,
// its daily limit of new verses and the 4 a.m. day boundary in a fixed time
// zone and at a fixed clock.
#include "practice/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "practice/queue.h"
#include "practice/tables.h"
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
    int found = store_find_card(&store_, topic, number, &c);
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
  // The next save of that card removes it first.
  rate("Faith", "1", first.card.due + 5, fsrs::Rating::Easy);
  EXPECT_EQ(log_count(), 2);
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
  lf = encode_log(later);
  p.clear();
  for (const std::string& x : lf) p.push_back(x.c_str());
  ASSERT_EQ(db_add(store_.log, nullptr, p.data()), 1);
  EXPECT_EQ(log_count(), 3);
  notes.clear();
  ASSERT_TRUE(store_reconcile(&store_, true, &notes));
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(log_count(), 3);
  ASSERT_EQ(store_find_card(&store_, "Faith", "1", &c), 1);
  EXPECT_EQ(c.card.last_review, later.time);
  EXPECT_EQ(c.card.reps, 3);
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
  std::vector<CardRecord> cards;
  ASSERT_TRUE(practice_due_cards(&store_, at("2025-03-01T18:00Z"), &cards));
  bool six = false;
  for (const CardRecord& c : cards) six = six || c.number == "6";
  EXPECT_TRUE(six);
}

TEST_F(Practice, ACardWhoseVerseIsGoneIsDropped) {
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
  EXPECT_EQ(s.dropped, 1);
  ASSERT_EQ(s.due.size(), 1u);
  CardRecord c;
  EXPECT_EQ(store_find_card(&store_, "Faith", "2", &c), 0);
  EXPECT_EQ(log_count(), 1);
  // A card due in a week whose verse goes is dropped too; one whose verse
  // stays keeps its schedule.
  verse("3", "Faith");
  rate("Faith", "3", now, fsrs::Rating::Easy);
  const char* three[] = {"Faith", "3"};
  ASSERT_EQ(db_find(verses_, verse_idx_, three), DB_EXACT);
  ASSERT_EQ(db_delete(verses_, verse_idx_), 1);
  ASSERT_TRUE(practice_load(&store_, verses_, verse_idx_, PracticeOptions{}, now + 10, &s, &error));
  EXPECT_EQ(s.dropped, 1);
  EXPECT_EQ(store_find_card(&store_, "Faith", "3", &c), 0);
  EXPECT_EQ(store_find_card(&store_, "Faith", "1", &c), 1);
  EXPECT_EQ(log_count(), 1);
}

}  // namespace

namespace {

TEST_F(Practice, TheWordsMissedAreKeptAndAnOlderLogIsReadAsItIs) {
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
  // A log made before the field existed: its reviews read, none missed.
  store_close(&store_);
  db_closeall();
  for (const char* ext : {".db", ".idx"}) std::filesystem::remove(std::string("qv_kjvlg") + ext);
  for (const char* ext : {".db", ".idx"}) std::filesystem::remove(std::string("qv_kjvcd") + ext);
  TableDef older = practice_log_table("KJV");
  older.fields.pop_back();
  std::string error;
  ASSERT_TRUE(create_table(".", older, &error)) << error;
  ASSERT_TRUE(create_table(".", practice_card_table("KJV"), &error)) << error;
  bool locked;
  ASSERT_TRUE(store_open("KJV", &store_, &error, &locked)) << error;
  ASSERT_EQ(store_.log->field_count, log_field::kMissed);
  std::vector<std::string> old_record = encode_log(h[0]);
  old_record.pop_back();
  LogRecord back;
  ASSERT_TRUE(decode_log(old_record, &back));
  EXPECT_EQ(back.missed, "");
  // Reviews saved into it keep everything but the words missed.
  rate("Faith", "1", now, fsrs::Rating::Hard);
  ASSERT_TRUE(store_save_review(&store_, next, l));
  ASSERT_TRUE(store_card_history(&store_, "Faith", "1", &h));
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].rating, fsrs::Rating::Good);
  EXPECT_EQ(h[1].mistakes, 2);
  EXPECT_EQ(h[1].missed, "");
  std::vector<std::string> notes;
  EXPECT_TRUE(store_reconcile(&store_, false, &notes));
  EXPECT_TRUE(notes.empty()) << notes.front();
  EXPECT_EQ(check(store_.log), "");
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
