// SPDX-License-Identifier: MIT
// Practice on 10,000 cards, each of a verse on file (10,000 verses): the
// whole start of a session, which builds the day's queue from the due
// index (reads counted, beside a walk of the whole index), and one review
// (rate, save with the log and flush, next card).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dbfiles/schema.h"
#include "platform/seam.h"
#include "practice/queue.h"
#include "practice/store.h"
#include "recmgr/recmgr.h"

namespace {

constexpr int kCards = 10000, kDueToday = 100, kVerses = 10000;
constexpr int64_t kNow = 29000000;  // a fixed minute, so the due part is the same every run

struct Fixture {
  std::filesystem::path old = std::filesystem::current_path();
  std::string dir;
  CardStore store;
  DbTable* verses = nullptr;
  DbIndex* verse_idx = nullptr;
  Fixture() {
    setenv("TZ", "UTC", 1);
    dir = (std::filesystem::temp_directory_path() / "deradu-practice-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    std::filesystem::current_path(dir);
    std::string error;
    for (const TableDef& t : verse_tables())
      if (!create_table(".", t, &error)) std::abort();
    bool locked;
    if (!store_open("KJV", &store, &error, &locked)) std::abort();
    verses = db_open("qv_kjv");
    verse_idx = db_index(verses, "qv_kjv");
    for (int i = 1; i <= kVerses; i++) {
      std::string n = std::to_string(i), topic = "Topic " + std::to_string(i / 7);
      std::string text = "For God so loved the world, that he gave his only begotten Son " + n;
      const char* f[] = {n.c_str(), topic.c_str(), "John 3:16", text.c_str()};
      db_add(verses, nullptr, f);
    }
    // 10,000 cards: kDueToday due before now, the rest spread over three years.
    std::mt19937 rng(11);
    int64_t today_end = practice_day_start(practice_day(kNow) + 1);
    for (int i = 0; i < kCards; i++) {
      // Card i is verse i + 1's (while there are verses; the others' verses are not on file).
      CardRecord c{"Topic " + std::to_string(i < kVerses ? (i + 1) / 7 : 1000), std::to_string(i + 1),
                   fsrs::new_card(0), 1};
      c.card.state = fsrs::State::Review;
      c.card.stability = 10;
      c.card.difficulty = 5;
      c.card.reps = 3;
      c.card.last_review = kNow - 20 * 1440;
      c.card.due = i < kDueToday ? kNow - 60 - static_cast<int64_t>(rng() % 5000)
                                 : today_end + static_cast<int64_t>(rng() % (3 * 365 * 1440));
      std::vector<std::string> f = encode_card(c);
      std::vector<const char*> p;
      for (const std::string& s : f) p.push_back(s.c_str());
      db_add(store.cards, nullptr, p.data());
    }
    db_flush(store.cards);
    db_flush(verses);
  }
  ~Fixture() {
    db_closeall();
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Reads of the file layer during `body`, pool emptied first so that every
// page it needs is read.
template <class F>
int64_t reads_of(F body) {
  Fixture& fx = fixture();
  db_flush(fx.store.cards);
  db_close(fx.store.cards);
  fx.store.cards = db_open("qv_kjvcd");
  fx.store.by_verse = db_index(fx.store.cards, "qv_kjvcd");
  fx.store.by_due = db_index(fx.store.cards, "due");
  pf_stats_reset();
  body();
  return pf_stats().calls[PF_OP_READ];
}

void BM_WholeDueIndexForComparison(benchmark::State& state) {
  Fixture& fx = fixture();
  auto walk = [&] {
    size_t n = 0;
    std::vector<std::string> f;
    for (int16_t r = db_first(fx.store.cards, fx.store.by_due); r == 1;
         r = db_next(fx.store.cards, fx.store.by_due))
      if (read_fields(fx.store.cards, fx.store.by_due, &f)) n++;
    return n;
  };
  size_t cards = 0;
  int64_t reads = reads_of([&] { cards = walk(); });
  for (auto _ : state) benchmark::DoNotOptimize(walk());
  state.counters["cards"] = static_cast<double>(cards);
  state.counters["reads_cold"] = static_cast<double>(reads);
}

void BM_SessionStart(benchmark::State& state) {
  Fixture& fx = fixture();
  PracticeStart s;
  std::string error;
  // The first start adopts every card (its verse's reference and digest
  // written to it); measured are the starts after it.
  practice_load(&fx.store, fx.verses, fx.verse_idx, PracticeOptions{}, kNow, &s, &error);
  int64_t reads = reads_of(
      [&] { practice_load(&fx.store, fx.verses, fx.verse_idx, PracticeOptions{}, kNow, &s, &error); });
  for (auto _ : state) {
    practice_load(&fx.store, fx.verses, fx.verse_idx, PracticeOptions{}, kNow, &s, &error);
    benchmark::DoNotOptimize(s.due.data());
  }
  state.counters["due_cards"] = static_cast<double>(s.due.size());
  state.counters["reads_cold"] = static_cast<double>(reads);
}

// One review: the card rated, saved with its log record and flushed, then
// the next card's verse read. Each iteration reviews another due card.
void BM_Review(benchmark::State& state) {
  Fixture& fx = fixture();
  // The cards due at the start, kept across the runs of this function: each
  // review moves its card's due time on.
  static std::vector<CardRecord> cards;
  static size_t i = 0;
  static int64_t minute = kNow;
  if (cards.empty()) {
    PracticeStart s;
    std::string error;
    practice_load(&fx.store, fx.verses, fx.verse_idx, PracticeOptions{}, kNow, &s, &error);
    for (const QueueEntry& e : s.due)
      if (e.has_card) cards.push_back(e.card);
  }
  if (cards.empty()) {
    std::fprintf(stderr, "no due cards\n");
    std::abort();
  }
  fsrs::Params params;
  params.fuzz = true;
  for (auto _ : state) {
    CardRecord& c = cards[i % cards.size()];
    CardRecord after = c;
    after.card = fsrs::review(params, c.card, ++minute, fsrs::Rating::Good, i);
    if (!store_save_review(&fx.store, after,
                           LogRecord{c.topic, c.number, minute, fsrs::Rating::Good, 1, 0, after.card})) {
      std::fprintf(stderr, "a review could not be saved (record manager error %d)\n", db_errno);
      std::abort();
    }
    c = after;
    Verse v;
    const CardRecord& next = cards[++i % cards.size()];
    benchmark::DoNotOptimize(practice_find_verse(fx.verses, fx.verse_idx, next.topic, next.number, &v));
  }
}

BENCHMARK(BM_WholeDueIndexForComparison)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionStart)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Review)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
