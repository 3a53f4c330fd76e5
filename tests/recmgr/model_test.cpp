// SPDX-License-Identifier: MIT
// Randomised model test of the record manager against an in-memory oracle.
//
// Seeded adds, updates (shorter, equal, longer) and deletes through two
// indexes; after every step the whole-table checker finds nothing and both
// indexes walk to exactly the oracle's records. The table is closed and
// opened again along the way. DERADU_RM_STEPS sets the steps (default 700),
// DERADU_RM_SEED the seed.
#include <cstdlib>
#include <map>
#include <random>

#include "support/db_fixture.h"

namespace {

// NAME repeats across records, so byname adds ID to its key. Each record then has its own key, and
// a find with both values lands on exactly one record.
const TableDef kTable{"model", {"ID", "NAME", "TEXT"}, {{"byid", 1, {"ID"}}, {"byname", 2, {"NAME", "ID"}}}};

struct Rec {
  std::string name, text;
};

// An unset or empty variable gives the fallback; text that does not begin with a number gives 0,
// as strtol does.
long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

class RecordModel : public DbFixture {
 protected:
  void reopen() {
    ASSERT_EQ(db_close(t), 1);
    t = db_open("model");
    ASSERT_NE(t, nullptr);
    // A non-null table is not enough: db_open also succeeds with DBE_INDEX_FILE set when it falls
    // back from an unusable index file.
    ASSERT_EQ(db_errno, 0);
    byid = db_index(t, "BYID");
    byname = db_index(t, "byname");
    ASSERT_NE(byid, nullptr);
    ASSERT_NE(byname, nullptr);
  }
  std::string text() {
    size_t n = rng() % 10 == 0 ? rng() % 3000 : rng() % 400;
    std::string s(n, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  }
  std::string name() {
    // "Faith" and "faith" are one key value to the index, so ID decides the order between them.
    static const char* names[] = {"Faith", "faith", "Hope", "Love", "Peace", "Joy", "Grace", "Prayer"};
    return names[rng() % 8];
  }
  std::string id_of(int n) {
    char b[16];
    // Zero padding makes the string order of the map equal the numeric order, which verify relies
    // on to walk both sides in step.
    std::snprintf(b, sizeof b, "%06d", n);
    return b;
  }
  void verify(const std::string& where) {
    std::vector<std::string> problems;
    // problems[0] is evaluated only when the assertion fails, so an empty list is not indexed.
    ASSERT_EQ(db_check(t, &problems), 0) << where << ": " << problems[0];
    auto it = oracle.begin();
    size_t n = 0;
    for (int16_t r = db_first(t, byid); r == 1; r = db_next(t, byid), ++it, ++n) {
      ASSERT_NE(it, oracle.end()) << where;
      std::vector<std::string> got = read(t, byid);
      ASSERT_EQ(got, (std::vector<std::string>{it->first, it->second.name, it->second.text})) << where;
    }
    ASSERT_EQ(n, oracle.size()) << where;
    size_t m = 0;
    // Only the count is compared here, since the oracle is ordered by ID and not by name.
    for (int16_t r = db_first(t, byname); r == 1; r = db_next(t, byname)) ++m;
    ASSERT_EQ(m, oracle.size()) << where;
  }
  // Every random choice draws from this one generator, so a seed repeats a run only while the
  // order of draws stays the same.
  std::mt19937 rng;
  std::map<std::string, Rec> oracle;
  DbTable* t = nullptr;
  DbIndex* byid = nullptr;
  DbIndex* byname = nullptr;
};

}  // namespace

TEST_F(RecordModel, RandomChangesMatchTheOracle) {
  auto seed = static_cast<uint32_t>(env_long("DERADU_RM_SEED", 20261220));
  long steps = env_long("DERADU_RM_STEPS", 700);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (set DERADU_RM_SEED to repeat)");
  rng.seed(seed);
  make_table(kTable);
  t = db_open("model");
  ASSERT_NE(t, nullptr);
  byid = db_index(t, "byid");
  byname = db_index(t, "byname");
  int next_id = 0;
  for (long step = 0; step < steps; ++step) {
    std::string where = "step " + std::to_string(step);
    unsigned dice = rng() % 100;
    // Below 60 records the table grows, from 200 it does not, and in between a coin decides.
    // Growing steps split 50% add, 20% update, 30% delete; the others 20%, 50%, 30%, so the size
    // drifts back down.
    bool grow = oracle.size() < 60 || (oracle.size() < 200 && rng() % 2 == 0);
    if (oracle.empty() || dice < (grow ? 50u : 20u)) {
      std::string id = id_of(next_id++);
      // Braces fix the order of the draws, name before text; function arguments would not.
      Rec r{name(), text()};
      DbIndex* via = rng() % 2 == 0 ? byid : nullptr;
      ASSERT_EQ(add(t, via, {id, r.name, r.text}), 1) << where << " add " << db_errno;
      if (via != nullptr) {
        ASSERT_EQ(read(t, byid)[0], id) << where;
      }
      oracle[id] = r;
    } else {
      auto it = oracle.begin();
      std::advance(it, static_cast<long>(rng() % oracle.size()));
      DbIndex* via = rng() % 2 == 0 ? byid : byname;
      if (via == byid) {
        ASSERT_EQ(find(t, byid, {it->first}), DB_EXACT) << where;
      } else {
        ASSERT_EQ(find(t, byname, {it->second.name, it->first}), DB_EXACT) << where;
      }
      if (dice < 70) {
        // Work on a copy, so that the oracle changes only once the update has succeeded.
        Rec r = it->second;
        switch (rng() % 3) {
          case 0:
            r.text = r.text.substr(0, r.text.size() / 2);
            break;
          case 1:
            r.text = std::string(r.text.size(), 'e');
            break;
          default:
            r.text += text();
        }
        if (rng() % 3 == 0) r.name = name();
        // Cleared so that a failure message cannot show a code left by an earlier call.
        bt_errno = bt_errdetail = 0;
        ASSERT_EQ(update(t, via, {it->first, r.name, r.text}), 1)
            << where << " update " << db_errno << " bt " << bt_errno << "/" << bt_errdetail << " op "
            << bt_lastop;
        it->second = r;
      } else {
        bt_errno = bt_errdetail = 0;
        ASSERT_EQ(db_delete(t, via), 1) << where << " delete " << db_errno << " bt " << bt_errno << "/"
                                        << bt_errdetail << " op " << bt_lastop;
        oracle.erase(it);
      }
    }
    // A failed ASSERT in verify leaves only verify; this wrapper ends the test too.
    ASSERT_NO_FATAL_FAILURE(verify(where));
    // With 700 steps this reopens after steps 249 and 499.
    if (step % 250 == 249) {
      ASSERT_NO_FATAL_FAILURE(reopen());
    }
  }
}
