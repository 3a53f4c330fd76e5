// SPDX-License-Identifier: MIT
// Randomised model test of the B-tree library against an ordered-set oracle.
//
// Seeded random inserts, deletes and replaces with short, mixed and maximal
// keys in ascending, descending and random order, over several pool and page
// sizes. After every step: the checker finds nothing, no page is pinned, a
// walk forwards and backwards equals the oracle, and the cursors of other
// handles still designate their entries (or the ones that followed them).
// Every few hundred steps the file is flushed, closed and opened again.
// Configurations with a second writer change the tree through two handles
// on the same file at random, and aim some deletes at the last pair, so
// that what one handle's insertions remember of the tree's shape is put to
// the test by the other's changes.
//
// DERADU_MODEL_STEPS sets the steps per configuration (default 1200);
// DERADU_MODEL_SEED fixes the seed. A failure prints the seed and step.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "btree/check.h"
#include "btree/format.h"
#include "common/escape.h"
#include "support/bt_fixture.h"

namespace {

enum class Keys { kShort, kMixed, kMaximal };
enum class Order { kAscending, kDescending, kRandom };

struct Config {
  int16_t buffers;
  int16_t pool_page;
  int16_t file_page;
  Keys keys;
  Order order;
  bool second_writer = false;
};

std::string describe(const Config& c);
void PrintTo(const Config& c, std::ostream* os);

std::string describe(const Config& c) {
  static const char* keys[] = {"short", "mixed", "maximal"};
  static const char* orders[] = {"ascending", "descending", "random"};
  std::ostringstream s;
  s << c.buffers << "x" << c.pool_page << " file " << c.file_page << " " << keys[static_cast<int>(c.keys)]
    << " " << orders[static_cast<int>(c.order)] << (c.second_writer ? " two writers" : "");
  return s.str();
}

void PrintTo(const Config& c, std::ostream* os) {
  *os << describe(c);
}

struct Pair {
  std::string key;
  int32_t address;
};

int key_cmp(const std::string& a, const std::string& b) {
  return bt_default_compare(reinterpret_cast<const unsigned char*>(a.data()), static_cast<int16_t>(a.size()),
                            reinterpret_cast<const unsigned char*>(b.data()), static_cast<int16_t>(b.size()));
}

struct PairLess {
  bool operator()(const Pair& a, const Pair& b) const {
    int c = key_cmp(a.key, b.key);
    if (c != 0) return c < 0;
    return a.address < b.address;
  }
};

using Oracle = std::set<Pair, PairLess>;

long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

class ModelBase : public BtFixture {
 protected:
  void run(const Config& cfg, uint32_t seed, long steps);

 private:
  std::string make_key();
  int32_t make_address() {
    int32_t a = static_cast<int32_t>(rng_() % 40);
    return rng_() % 16 == 0 ? -a - 1 : a;
  }
  const Pair* random_member() {
    if (oracle_.empty()) return nullptr;
    auto it = oracle_.begin();
    std::advance(it, static_cast<long>(rng_() % oracle_.size()));
    return &*it;
  }
  void reopen();
  // The handle a change goes through: with a second writer, either one.
  BtTree* writer() { return cfg_.second_writer && rng_() % 2 == 0 ? writer_ : tree_; }
  // The pair a delete aims at: with a second writer, now and then the last.
  const Pair* delete_target() {
    if (cfg_.second_writer && !oracle_.empty() && rng_() % 4 == 0) return &*oracle_.rbegin();
    return random_member();
  }
  void verify(const std::string& where);
  std::optional<Pair> under(BtTree* h);
  std::optional<Pair> successor(const Oracle& o, const Pair& p) {
    auto it = o.upper_bound(p);
    return it == o.end() ? std::nullopt : std::optional<Pair>(*it);
  }
  void place_cursors();
  void follow_cursors(const Oracle& before, bool inserted, const std::string& where);

  Config cfg_{};
  std::mt19937 rng_;
  Oracle oracle_;
  std::string path_;
  BtTree* tree_ = nullptr;
  BtTree* writer_ = nullptr;  // the second writer, when the configuration has one
  static constexpr int kCursors = 3;
  BtTree* cursor_[kCursors] = {};
  std::optional<Pair> expect_[kCursors];  // nullopt: after the last entry
  bool placed_[kCursors] = {};
  long counter_ = 0;
  std::string last_op_;
};

class Model : public ModelBase, public ::testing::WithParamInterface<Config> {};
class ModelRegression : public ModelBase {};

std::string ModelBase::make_key() {
  const int max_key = key_limit(std::min(cfg_.pool_page, cfg_.file_page));
  int len;
  switch (cfg_.keys) {
    case Keys::kShort:
      len = 1 + static_cast<int>(rng_() % 3);
      break;
    case Keys::kMixed:
      len = 1 + static_cast<int>(rng_() % 60);
      break;
    default:
      len = rng_() % 4 == 0 ? 1 + static_cast<int>(rng_() % 40) : max_key - static_cast<int>(rng_() % 8);
  }
  len = std::min(len, max_key);
  std::string k;
  if (cfg_.order == Order::kRandom) {
    static const char alphabet[] = "abcAB_z";
    for (int i = 0; i < len; ++i) k += alphabet[rng_() % 7];
    return k;
  }
  long n = cfg_.order == Order::kAscending ? counter_ : 1000000 - counter_;
  if (rng_() % 3 != 0) ++counter_;  // runs of equal keys
  char num[16];
  std::snprintf(num, sizeof num, "%07ld", n);
  k = num;
  while (static_cast<int>(k.size()) < len) k += static_cast<char>('a' + k.size() % 26);
  return k.substr(0, static_cast<size_t>(std::max(len, 7)));
}

std::optional<Pair> ModelBase::under(BtTree* h) {
  int32_t a;
  if (bt_address(h, &a) != 1) return std::nullopt;
  std::vector<char> buf(600);
  EXPECT_EQ(bt_key(h, buf.data(), static_cast<int16_t>(buf.size())), 1);
  int16_t len = 0;
  EXPECT_EQ(bt_keylen(h, &len), 1);
  return Pair{std::string(buf.data(), static_cast<size_t>(len)), a};
}

void ModelBase::place_cursors() {
  for (int i = 0; i < kCursors; ++i) {
    const Pair* p = random_member();
    if (p == nullptr) {
      placed_[i] = false;
      continue;
    }
    int32_t a = p->address;
    ASSERT_EQ(bt_findexact(cursor_[i], p->key.data(), static_cast<int16_t>(p->key.size()), &a), 2);
    expect_[i] = *p;
    placed_[i] = true;
  }
}

void ModelBase::follow_cursors(const Oracle& before, bool inserted, const std::string& where) {
  for (int i = 0; i < kCursors; ++i) {
    if (!placed_[i]) continue;
    std::optional<Pair> now = under(cursor_[i]);
    // Where the cursor may be: on its entry, or, when that entry went, on
    // the entry that followed it; a left shift may also move it one on.
    std::vector<std::optional<Pair>> allowed;
    if (!expect_[i]) {
      allowed.push_back(std::nullopt);
    } else if (oracle_.count(*expect_[i]) != 0) {
      allowed.push_back(expect_[i]);
      allowed.push_back(successor(oracle_, *expect_[i]));
    } else {
      std::optional<Pair> next = successor(before, *expect_[i]);
      while (next && oracle_.count(*next) == 0) next = successor(before, *next);
      allowed.push_back(next);
      if (next) allowed.push_back(successor(oracle_, *next));
      // A replacement may have put its new pair right after the old one.
      for (const Pair& p : oracle_)
        if (before.count(p) == 0) allowed.push_back(p);
    }
    bool ok = std::any_of(allowed.begin(), allowed.end(), [&](const std::optional<Pair>& a) {
      if (!a || !now) return !a && !now;
      return key_cmp(a->key, now->key) == 0 && a->address == now->address;
    });
    // A left shift (an insertion, or the insertion half of a replacement)
    // moves entries off the front of a node into its left sibling; a cursor
    // on one of them stays at the front of the node, on the first entry that
    // stayed there: later, but within one node.
    if (!ok && inserted && expect_[i] && now && oracle_.count(*now) != 0 && PairLess()(*expect_[i], *now)) {
      ok = std::distance(oracle_.lower_bound(*expect_[i]), oracle_.find(*now)) <= 64;
    }
    auto show = [](const std::optional<Pair>& p) {
      return p ? escape_ascii(p->key) + "/" + std::to_string(p->address) : std::string("(after the last)");
    };
    ASSERT_TRUE(ok) << where << ": cursor " << i << " lost its entry " << show(expect_[i]) << ", now on "
                    << show(now) << " after " << last_op_;
    expect_[i] = now;
  }
}

void ModelBase::reopen() {
  for (BtTree*& c : cursor_) {
    ASSERT_EQ(bt_close(c), 1);
    c = nullptr;
  }
  ASSERT_EQ(bt_close(tree_), 1);
  if (writer_ != nullptr) {
    ASSERT_EQ(bt_close(writer_), 1);
    writer_ = nullptr;
  }
  if (rng_() % 2 == 0) {
    ASSERT_EQ(bt_shutdown(), 1);
    ASSERT_EQ(bt_init(cfg_.buffers, cfg_.pool_page), 1);
  }
  tree_ = bt_open(path_.c_str(), nullptr);
  ASSERT_NE(tree_, nullptr);
  for (BtTree*& c : cursor_) ASSERT_NE(c = bt_open(path_.c_str(), nullptr), nullptr);
  if (cfg_.second_writer) {
    ASSERT_NE(writer_ = bt_open(path_.c_str(), nullptr), nullptr);
  }
  ASSERT_NO_FATAL_FAILURE(place_cursors());
}

void ModelBase::verify(const std::string& where) {
  ASSERT_EQ(pool_pinned_count(g_bt_pool), 0) << where;
  std::vector<std::string> problems;
  int n = bt_check(tree_, &problems);
  ASSERT_EQ(n, 0) << where << ": " << (problems.empty() ? "" : problems[0]) << " after "
                  << last_op_.substr(0, 80);
  // Forward from the smallest possible pair, then backward from the end.
  std::vector<Pair> forward, backward;
  int32_t a = INT32_MIN;
  int16_t r = bt_findexact(tree_, "", 0, &a);
  if (r == 2 || r == 3) {
    do forward.push_back(*under(tree_));
    while (bt_next(tree_, &a) == 1);
  }
  r = bt_last(tree_, &a);
  if (r == 1) {
    do backward.push_back(*under(tree_));
    while (bt_prev(tree_, &a) == 1);
  }
  std::reverse(backward.begin(), backward.end());
  ASSERT_EQ(forward.size(), oracle_.size()) << where;
  ASSERT_EQ(backward.size(), oracle_.size()) << where;
  size_t i = 0;
  for (const Pair& p : oracle_) {
    ASSERT_TRUE(key_cmp(p.key, forward[i].key) == 0 && p.address == forward[i].address)
        << where << " at " << i;
    ASSERT_TRUE(key_cmp(p.key, backward[i].key) == 0 && p.address == backward[i].address)
        << where << " at " << i;
    ++i;
  }
}

void ModelBase::run(const Config& cfg, uint32_t seed, long steps) {
  cfg_ = cfg;
  rng_.seed(seed);
  path_ = dir.file("model.idx");
  write_empty_index(path_, cfg_.file_page);
  ASSERT_EQ(bt_init(cfg_.buffers, cfg_.pool_page), 1);
  tree_ = bt_open(path_.c_str(), nullptr);
  ASSERT_NE(tree_, nullptr);
  for (BtTree*& c : cursor_) ASSERT_NE(c = bt_open(path_.c_str(), nullptr), nullptr);
  if (cfg_.second_writer) {
    ASSERT_NE(writer_ = bt_open(path_.c_str(), nullptr), nullptr);
  }
  const size_t cap = cfg_.keys == Keys::kMaximal ? 150 : 700;
  bool growing = true;
  for (long step = 0; step < steps; ++step) {
    std::ostringstream where;
    where << describe(cfg_) << " seed " << seed << " step " << step;
    if (oracle_.size() >= cap) growing = false;
    if (oracle_.empty()) growing = true;
    if (step % 97 == 0) {
      ASSERT_NO_FATAL_FAILURE(place_cursors());
    }
    Oracle before = oracle_;
    unsigned dice = rng_() % 100;
    unsigned insert_share = growing ? 70 : 25;
    bt_errno = bt_errdetail = 0;
    if (dice < insert_share) {
      Pair p{make_key(), make_address()};
      int16_t dup = rng_() % 5 == 0 ? 0 : 1;
      bool present = oracle_.count(p) != 0;
      bool equal_key = false;
      for (auto it = oracle_.lower_bound(Pair{p.key, INT32_MIN});
           it != oracle_.end() && key_cmp(it->key, p.key) == 0; ++it)
        equal_key = true;
      last_op_ = "insert " + p.key + "/" + std::to_string(p.address);
      int16_t r = bt_insert(writer(), p.key.data(), static_cast<int16_t>(p.key.size()), p.address, dup);
      ASSERT_EQ(bt_lastop, OP_INSERT);
      if (present) {
        ASSERT_EQ(r, -1) << where.str();
        ASSERT_TRUE(bt_errno == BTE_PAIR_PRESENT && bt_errdetail == BTD_ADD_ENTRY)
            << where.str() << " codes " << bt_errno << "/" << bt_errdetail;
      } else if (dup == 0 && equal_key && r == -1) {
        ASSERT_TRUE(bt_errno == BTE_DUPLICATE_KEY && bt_errdetail == BTD_ADD_ENTRY) << where.str();
      } else {
        ASSERT_EQ(r, 1) << where.str() << " insert failed " << bt_errno << "/" << bt_errdetail;
        oracle_.insert(p);
      }
    } else if (dice < 90) {
      bool pick = rng_() % 8 != 0;
      const Pair* m = pick ? delete_target() : nullptr;
      Pair p = m != nullptr ? *m : Pair{make_key(), make_address()};
      bool present = oracle_.count(p) != 0;
      last_op_ = "delete " + p.key + "/" + std::to_string(p.address);
      int16_t r = bt_delete(writer(), p.key.data(), static_cast<int16_t>(p.key.size()), p.address);
      ASSERT_EQ(bt_lastop, OP_DELETE);
      if (present) {
        ASSERT_EQ(r, 1) << where.str() << " delete failed " << bt_errno << "/" << bt_errdetail;
        oracle_.erase(p);
      } else {
        ASSERT_EQ(r, -1) << where.str();
        ASSERT_TRUE(oracle_.empty() ? bt_errno == BTE_EMPTY && bt_errdetail == BTD_DELETE_EMPTY
                                    : bt_errno == BTE_PAIR_ABSENT && bt_errdetail == BTD_REMOVE)
            << where.str() << " codes " << bt_errno << "/" << bt_errdetail;
      }
    } else {
      const Pair* m = random_member();
      if (m == nullptr) continue;
      Pair old = *m;
      Pair neu = rng_() % 3 == 0 ? Pair{old.key, make_address()} : Pair{make_key(), make_address()};
      if (rng_() % 10 == 0) neu = old;
      bool same = !PairLess()(old, neu) && !PairLess()(neu, old);
      bool neu_present = !same && oracle_.count(neu) != 0;
      last_op_ = "replace " + old.key + "/" + std::to_string(old.address) + " by " + neu.key + "/" +
                 std::to_string(neu.address);
      int16_t r = bt_replace(writer(), old.key.data(), static_cast<int16_t>(old.key.size()), old.address,
                             neu.key.data(), static_cast<int16_t>(neu.key.size()), neu.address, 1);
      ASSERT_EQ(bt_lastop, OP_REPLACE);
      if (neu_present) {
        ASSERT_EQ(r, -1) << where.str();
        ASSERT_TRUE(bt_errno == BTE_PAIR_PRESENT && bt_errdetail == BTD_ADD_ENTRY) << where.str();
      } else {
        ASSERT_EQ(r, 1) << where.str() << " replace failed " << bt_errno << "/" << bt_errdetail;
        if (!same) {
          oracle_.erase(old);
          oracle_.insert(neu);
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(follow_cursors(before, dice < insert_share || dice >= 90, where.str()));
    ASSERT_NO_FATAL_FAILURE(verify(where.str()));
    if (step % 331 == 330) {
      ASSERT_NO_FATAL_FAILURE(reopen());
    }
  }
}

TEST_P(Model, RandomOperationsMatchTheOracle) {
  uint32_t seed = static_cast<uint32_t>(env_long("DERADU_MODEL_SEED", 20261220));
  long steps = env_long("DERADU_MODEL_STEPS", 1200);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (set DERADU_MODEL_SEED to repeat)");
  run(GetParam(), seed, steps);
}

// Runs that once found faults, kept as they were.
TEST_F(ModelRegression, KnownSeeds) {
  // A shift late in one resynchronisation trusted the parent's slot noted on
  // the way down, which an earlier shift of the same pass had moved.
  run({5, 512, 256, Keys::kMixed, Order::kRandom}, 21, 400);
}

std::vector<Config> configs() {
  std::vector<Config> out;
  for (int16_t buffers : {5, 64})
    for (Keys k : {Keys::kShort, Keys::kMixed, Keys::kMaximal})
      for (Order o : {Order::kAscending, Order::kDescending, Order::kRandom})
        out.push_back({buffers, 512, 512, k, o});
  out.push_back({5, 512, 256, Keys::kMixed, Order::kRandom});  // a file page smaller than the pool's
  out.push_back({8, 1024, 1024, Keys::kMixed, Order::kRandom});
  out.push_back({6, 128, 128, Keys::kShort, Order::kRandom});
  // Rising keys, with their runs of equal keys, through two handles.
  for (Keys k : {Keys::kShort, Keys::kMixed, Keys::kMaximal})
    out.push_back({5, 512, 512, k, Order::kAscending, true});
  out.push_back({6, 128, 128, Keys::kShort, Order::kAscending, true});
  out.push_back({5, 512, 512, Keys::kMixed, Order::kRandom, true});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Configs, Model, ::testing::ValuesIn(configs()),
                         [](const ::testing::TestParamInfo<Config>& info) {
                           std::string s = describe(info.param);
                           for (char& c : s)
                             if (c == ' ') c = '_';
                           return s;
                         });

}  // namespace
