// SPDX-License-Identifier: MIT
// Practice under kills and faults. The promise: a review is saved (card and
// log, flushed) before the next card; a kill or a failed write at any moment
// loses at most the review being answered. The tables are opened through
// their write-ahead log, as practice opens them, so no kill or fault leaves
// anything for a rebuild: vu_diz check (which recovers the log) is clean at
// once and every card agrees with its log.
// DERADU_PRACTICE_KILLS sets the number of kills (default 20).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "dbfiles/sample.h"
#include "dbfiles/schema.h"
#include "platform/seam.h"
#include "practice/store.h"
#include "recmgr/check.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace {

const char* const kVerses[][2] = {{"Salvation", "1"}, {"Salvation", "2"}, {"Faith", "11"},
                                  {"Faith", "12"},    {"Prayer", "16"},   {"Love", "30"}};

// Review i of a seeded run: which verse, which rating, at what minute.
struct Step {
  int verse;
  fsrs::Rating rating;
  int64_t now;
};
Step step(uint32_t seed, int i) {
  std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(i));
  return {static_cast<int>(rng() % 6), static_cast<fsrs::Rating>(1 + rng() % 4), 29000000 + i * 30};
}

// One review saved as practice saves it. False when it could not be saved.
bool review_once(CardStore* s, const Step& st) {
  const char* topic = kVerses[st.verse][0];
  const char* number = kVerses[st.verse][1];
  CardRecord c;
  int found = store_find_card(s, topic, number, &c);
  if (found < 0) return false;
  if (found == 0) c = CardRecord{topic, number, fsrs::new_card(st.now), 1};
  CardRecord after = c;
  after.card = fsrs::review(fsrs::Params{}, c.card, st.now, st.rating);
  return store_save_review(s, after, LogRecord{topic, number, st.now, st.rating, 1, 0, after.card});
}

struct Counts {
  size_t logs = 0;
  int reps = 0;
};
// The reviews on file and the sum of the cards' REPS, after recovery.
Counts read_back(CardStore* s) {
  Counts c;
  for (int16_t r = db_first(s->log, s->log_by_time); r == 1; r = db_next(s->log, s->log_by_time)) c.logs++;
  std::vector<std::string> f;
  for (int16_t r = db_first(s->cards, s->by_verse); r == 1; r = db_next(s->cards, s->by_verse)) {
    CardRecord card;
    if (read_fields(s->cards, s->by_verse, &f) && decode_card(f, &card)) c.reps += card.card.reps;
  }
  return c;
}

// check, which must find nothing (the log it recovers holds the last
// commit); then no log is left and every card agrees with its log.
void recover_and_verify(const std::string& dir, size_t acked, const std::string& what) {
  CommandResult check = run_shell(std::string(VU_DIZ_BIN) + " check " + dir + " --translation KJV");
  ASSERT_EQ(check.status, 0) << what << ": the state needs a rebuild:\n" << check.out;
  EXPECT_FALSE(std::filesystem::exists(dir + "/QV_KJVCD.LOG")) << what << ": check left the log";
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  CardStore s;
  std::string error;
  bool locked;
  ASSERT_TRUE(store_open("KJV", &s, &error, &locked)) << what << ": " << error;
  std::vector<std::string> notes;
  EXPECT_TRUE(store_reconcile(&s, false, &notes));
  EXPECT_TRUE(notes.empty()) << what << ": " << notes[0];
  Counts c = read_back(&s);
  EXPECT_GE(c.logs, acked) << what;
  EXPECT_LE(c.logs, acked + 1) << what;
  EXPECT_EQ(static_cast<size_t>(c.reps), c.logs) << what;
  db_closeall();
  std::filesystem::current_path(old);
}

// The log on for a test, as practice turns it on, and off again after.
struct UnderTheLog {
  UnderTheLog() { use_table_groups(); }
  ~UnderTheLog() { db_use_log(false); }
};

[[noreturn]] void child_run(const std::string& dir, uint32_t seed, int fd) {
  std::filesystem::current_path(dir);
  CardStore s;
  std::string error;
  bool locked;
  if (!store_open("KJV", &s, &error, &locked)) _exit(3);
  for (int i = 0; i < 400; i++) {
    if (!review_once(&s, step(seed, i))) _exit(4);
    uint32_t acked = static_cast<uint32_t>(i + 1);
    (void)!write(fd, &acked, sizeof acked);
  }
  _exit(0);
}

TEST(PracticeReliability, KillsAtRandomMoments) {
  UnderTheLog log;
  const char* env = std::getenv("DERADU_PRACTICE_KILLS");
  const int kills = env != nullptr ? std::atoi(env) : 20;
  std::mt19937 rng(4242);
  int finished = 0;
  for (int k = 0; k < kills; ++k) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t child = fork();
    if (child == 0) {
      close(p[0]);
      child_run(dir.path(), static_cast<uint32_t>(k), p[1]);
    }
    close(p[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 80000));
    kill(child, SIGKILL);
    uint32_t acked = 0, msg;
    while (read(p[0], &msg, sizeof msg) == sizeof msg) acked = msg;
    close(p[0]);
    int status;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) ++finished;
    recover_and_verify(dir.path(), acked, "kill " + std::to_string(k) + " after " + std::to_string(acked));
  }
  std::printf("%d kills, %d runs finished before the kill\n", kills, finished);
}

TEST(PracticeReliability, EveryCallOfAReviewFails) {
  // A review of a card with history, then the Nth read, write or sync of the
  // next review fails (once, or from then on), or its Nth write is cut
  // short; the program goes on to the next card as practice would. A failed
  // sync of the log ends the session's saves (what the disk holds is then
  // not known), and a call failing from then on fails the next card too:
  // only there may the next card fail.
  UnderTheLog log;
  struct Fault {
    const char* what;
    std::function<void(int)> arm;
    bool ends_saves;
  } faults[] = {
      {"write", [](int n) { pf_fault_fail(PF_OP_WRITE, n, 1); }, false},
      {"read", [](int n) { pf_fault_fail(PF_OP_READ, n, 1); }, false},
      {"sync", [](int n) { pf_fault_fail(PF_OP_SYNC, n, 1); }, true},
      {"short write", [](int n) { pf_fault_short_write(n, 3); }, false},
      {"write from then on", [](int n) { pf_fault_fail(PF_OP_WRITE, n, -1); }, true},
      {"read from then on", [](int n) { pf_fault_fail(PF_OP_READ, n, -1); }, true},
      {"sync from then on", [](int n) { pf_fault_fail(PF_OP_SYNC, n, -1); }, true},
  };
  for (const Fault& fault : faults) {
    for (int n = 0;; n++) {
      TempDir dir;
      std::string error;
      ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
      std::filesystem::path old = std::filesystem::current_path();
      std::filesystem::current_path(dir.path());
      CardStore s;
      bool locked;
      ASSERT_TRUE(store_open("KJV", &s, &error, &locked)) << error;
      ASSERT_TRUE(review_once(&s, Step{0, fsrs::Rating::Good, 29000000}));
      ASSERT_TRUE(review_once(&s, Step{1, fsrs::Rating::Easy, 29000001}));
      fault.arm(n);
      bool saved = review_once(&s, Step{0, fsrs::Rating::Again, 29000010});
      bool fired = pf_fault_fired() > 0;
      if (!fault.ends_saves) pf_fault_clear();
      // The next card is saved whatever happened to the one before.
      bool next = review_once(&s, Step{2, fsrs::Rating::Good, 29000020});
      fired = fired || pf_fault_fired() > 0;
      pf_fault_clear();
      db_closeall();
      std::filesystem::current_path(old);
      std::string what =
          std::string(fault.what) + " " + std::to_string(n) + (saved ? " (saved)" : " (failed)");
      if (!fired) {
        std::printf("%d calls of a review failed in turn: %s\n", n, fault.what);
        EXPECT_TRUE(saved && next) << what;
        recover_and_verify(dir.path(), 4, what);
        break;
      }
      EXPECT_TRUE(next || fault.ends_saves) << what;
      // Every review reported saved is on file.
      recover_and_verify(dir.path(), 2u + (saved ? 1u : 0u) + (next ? 1u : 0u), what);
      ASSERT_LT(n, 400);
    }
  }
}

}  // namespace
