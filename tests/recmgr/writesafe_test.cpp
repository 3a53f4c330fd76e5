// Write-path safety of the record manager: a program killed in a save and a
// next session that goes on editing without repair; the state mark that
// makes every writer see an index that does not match its data file; free
// blocks taken only when their length word says so; adds undone when they
// fail; flush failures reported.
//
// A kill at the Nth write is simulated in the process: the fault seam fails
// that write and every one after it, the session goes on as the killed
// program would have no more, and the tables are closed with writes still
// failing, so that nothing more reaches the files.
#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "support/command.h"
#include "support/db_fixture.h"
#include "tools/vu_diz/sample.h"

namespace {

// Works in a directory for a scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir); }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

struct Verse {
  std::string topic, reference, text;
  bool operator==(const Verse&) const = default;
  auto operator<=>(const Verse&) const = default;
};
// Verse number -> every copy found: a duplicate cannot hide.
using Verses = std::multimap<std::string, Verse>;

std::string show(const Verse& v) { return v.topic + " | " + v.reference + " | " + v.text; }

class WriteSafety : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    std::string error;
    ASSERT_TRUE(make_sample_database(".", &error)) << error;
  }
  // Starts again from the sample database.
  void reset() {
    db_closeall();
    pf_fault_clear();
    for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
    std::string error;
    ASSERT_TRUE(make_sample_database(".", &error)) << error;
  }
  struct Open {
    DbTable* t = nullptr;
    DbIndex* ix = nullptr;
  };
  static Open open_verses() {
    Open o;
    o.t = db_open("qv_kjv");
    if (o.t != nullptr) o.ix = db_index(o.t, "qv_kjv");
    return o;
  }
  static Verses all(DbTable* t, DbIndex* ix) {
    Verses out;
    for (int16_t r = db_first(t, ix); r == 1; r = db_next(t, ix)) {
      std::vector<std::string> f = read(t, ix);
      out.emplace(f[0], Verse{f[1], f[2], f[3]});
    }
    return out;
  }
  // Puts the cursor on the verse with that reference.
  static bool go_to(DbTable* t, DbIndex* ix, const std::string& reference, std::vector<std::string>* fields) {
    for (int16_t r = db_first(t, ix); r == 1; r = db_next(t, ix)) {
      *fields = read(t, ix);
      if ((*fields)[2] == reference) return true;
    }
    return false;
  }
  // The program dies at the `n`th write from now on.
  static void kill_at_write(int n) { pf_fault_fail(PF_OP_WRITE, n, -1); }
  // What a killed program leaves: its tables closed without one more byte
  // reaching the files.
  static void die() {
    pf_fault_fail(PF_OP_WRITE, 0, -1);
    db_closeall();
    pf_fault_clear();
  }
  static CommandResult vu_diz(const std::string& args) { return run_shell(std::string(VU_DIZ_BIN) + " " + args); }
  // Rebuilds when the table does not pass the check; returns what it holds.
  Verses recover(bool* rebuilt = nullptr) {
    Open o = open_verses();
    EXPECT_NE(o.t, nullptr);
    bool sound = o.ix != nullptr && db_check(o.t, nullptr) == 0;
    db_closeall();
    if (rebuilt != nullptr) *rebuilt = !sound;
    if (!sound) {
      CommandResult r = vu_diz("rebuild . --table qv_kjv");
      EXPECT_EQ(r.status, 0) << r.out;
    }
    o = open_verses();
    EXPECT_NE(o.ix, nullptr);
    EXPECT_EQ(check(o.t), "");
    Verses v = o.ix != nullptr ? all(o.t, o.ix) : Verses{};
    db_closeall();
    return v;
  }
  // A session that adds verses as the editor does (add, flush); the ones
  // acknowledged go into `acked`. When the table refuses to be written the
  // user runs vu_diz rebuild, as the editor tells them to, and goes on.
  void add_verses(int count, int first_number, Verses* acked, bool* refused) {
    *refused = false;
    Open o = open_verses();
    ASSERT_NE(o.ix, nullptr);
    if (db_writable(o.t) != 1) {
      EXPECT_EQ(db_errno, DBE_STALE_INDEX);
      *refused = true;
      db_closeall();
      CommandResult r = vu_diz("rebuild . --table qv_kjv");
      ASSERT_EQ(r.status, 0) << r.out;
      o = open_verses();
      ASSERT_NE(o.ix, nullptr);
      ASSERT_EQ(db_writable(o.t), 1);
    }
    for (int i = 0; i < count; ++i) {
      Verse v{"Hope", "Hebrews 6:" + std::to_string(i + 1), "New verse " + std::to_string(i) + std::string(20 + 7 * i, 'h')};
      std::string no = std::to_string(first_number + i);
      if (add(o.t, o.ix, {no, v.topic, v.reference, v.text}) == 1 && db_flush(o.t) == 1) acked->emplace(no, v);
    }
    db_closeall();
  }
};

// Compares what a table holds with what was acknowledged. `open` names the
// verses whose last change was under way: each may be in any of the states
// listed for it (an empty topic meaning absent).
// `twins`, when given, takes the verses found twice in two states of a
// change under way (a moving update cut between its two writes, which
// rebuild then finds twice) instead of reporting them.
std::string compare(const Verses& got, const Verses& acked, const std::map<std::string, std::vector<Verse>>& open,
                    int* twins = nullptr) {
  std::string out;
  std::set<std::string> numbers;
  for (const auto& [n, v] : got) numbers.insert(n);
  for (const auto& [n, v] : acked) numbers.insert(n);
  for (const auto& [n, v] : open) numbers.insert(n);
  for (const std::string& n : numbers) {
    std::vector<Verse> have;
    for (auto [a, b] = got.equal_range(n); a != b; ++a) have.push_back(a->second);
    std::vector<Verse> allowed;
    for (auto [a, b] = acked.equal_range(n); a != b; ++a) allowed.push_back(a->second);
    bool absent_ok = allowed.empty();  // never acknowledged, or acknowledged as deleted
    if (auto it = open.find(n); it != open.end()) {
      absent_ok = false;
      for (const Verse& v : it->second) {
        if (v.topic.empty()) absent_ok = true;
        else allowed.push_back(v);
      }
    }
    bool all_allowed = true;
    for (const Verse& h : have) all_allowed = all_allowed && std::find(allowed.begin(), allowed.end(), h) != allowed.end();
    if (have.size() == 2 && twins != nullptr && open.count(n) != 0 && all_allowed && have[0] != have[1]) {
      ++*twins;
      continue;
    }
    if (have.size() > 1) out += "verse " + n + " is there " + std::to_string(have.size()) + " times; ";
    if (have.empty() && !absent_ok) out += "verse " + n + " is lost (" + show(allowed[0]) + "); ";
    if (have.size() == 1 && std::find(allowed.begin(), allowed.end(), have[0]) == allowed.end())
      out += "verse " + n + " holds " + show(have[0]) + ", a state it never had; ";
  }
  return out;
}

}  // namespace

// The reproduction: delete a verse, import one into part of its block,
// save a longer 1 John 4:19 and die in the flush, then a normal session
// adds a verse. Before, that add took the place the stale index still
// listed as free, over the new copy, and the verse was gone for good.
TEST_F(WriteSafety, ASaveKilledInItsFlushLosesNothingWhenTheNextSessionAdds) {
  for (int kill = 0;; ++kill) {  // at each write of the flush, until it has none left
    reset();
    Open o = open_verses();
    ASSERT_NE(o.ix, nullptr);
    Verses acked = all(o.t, o.ix);
    // The longest verse goes, so that its block is the largest free one.
    auto longest = std::max_element(acked.begin(), acked.end(),
                                    [](auto& a, auto& b) { return a.second.text.size() < b.second.text.size(); });
    std::vector<std::string> f;
    ASSERT_TRUE(go_to(o.t, o.ix, longest->second.reference, &f));
    ASSERT_EQ(db_delete(o.t, o.ix), 1);
    acked.erase(longest);
    ASSERT_EQ(db_closeall(), 1);
    // vu_diz import of one short verse.
    o = open_verses();
    ASSERT_EQ(add(o.t, o.ix, {"900", "Faith", "Jude 1:3", "Contend for the faith."}), 1);
    ASSERT_EQ(db_closeall(), 1);
    acked.emplace("900", Verse{"Faith", "Jude 1:3", "Contend for the faith."});
    // The editor saves verse 21 longer and is killed inside db_flush.
    o = open_verses();
    ASSERT_TRUE(go_to(o.t, o.ix, "1 John 4:19", &f));
    const std::string number = f[0];
    Verse old{f[1], f[2], f[3]};
    Verse edited{f[1], f[2], f[3] + " Herein is love, not that we loved God, but that he loved us."};
    ASSERT_EQ(update(o.t, o.ix, {number, edited.topic, edited.reference, edited.text}), 1);
    kill_at_write(kill);
    if (db_flush(o.t) == 1) {
      EXPECT_GE(kill, 2);  // the index pages and the header
      break;
    }
    die();
    // A normal session adds a verse to Hope; it is acknowledged.
    bool refused = false, stale = false;
    {
      Open d = open_verses();
      ASSERT_NE(d.ix, nullptr);
      stale = db_check(d.t, nullptr) > 0;
      db_closeall();
    }
    add_verses(1, 901, &acked, &refused);
    EXPECT_EQ(refused, stale) << "kill " << kill << ": a writer must refuse exactly an index that does not match";
    EXPECT_EQ(acked.count("901"), 1u) << "kill " << kill;
    Verses got = recover();
    auto it = acked.find(number);
    ASSERT_NE(it, acked.end());
    acked.erase(it);
    EXPECT_EQ(compare(got, acked, {{number, {old, edited}}}), "") << "kill at write " << kill << " of the flush";
  }
}

// A session that saves as the editor does (a change, then a flush) is
// killed at every one of its writes in turn; the next session adds verses
// without any repair (or after the rebuild it is told to run), and then
// the table holds every acknowledged verse once, in its acknowledged
// state, and the verse that was being saved in its old or its new state.
TEST_F(WriteSafety, AKillAtEveryWriteOfASessionThenEditingOnLosesNothing) {
  struct Op {
    char kind;  // 'a' add, 'u' update, 'd' delete
    std::string number;
    Verse v;
  };
  std::mt19937 rng(11);
  auto text = [&](size_t n) {
    std::string s(n, ' ');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  };
  Open o = open_verses();
  ASSERT_NE(o.ix, nullptr);
  const Verses start = all(o.t, o.ix);
  db_closeall();
  std::vector<Op> ops;
  {
    std::map<std::string, Verse> live;
    for (const auto& [n, v] : start) live[n] = v;
    int next = 600;
    static const char* topics[] = {"Faith", "Hope", "Love", "Peace"};
    for (int i = 0; i < 14; ++i) {
      unsigned d = rng() % 10;
      auto it = live.begin();
      std::advance(it, static_cast<long>(rng() % live.size()));
      if (d < 3) {
        Op op{'a', std::to_string(next++), {topics[rng() % 4], "Psalm 1:" + std::to_string(i), text(rng() % 200)}};
        live[op.number] = op.v;
        ops.push_back(op);
      } else if (d < 9) {
        size_t n = it->second.text.size();
        size_t len = d < 5 ? n / 2 : (d < 7 ? n : n + 20 + rng() % 150);
        Op op{'u', it->first, {it->second.topic, it->second.reference, text(len)}};
        it->second = op.v;
        ops.push_back(op);
      } else {
        ops.push_back({'d', it->first, {}});
        live.erase(it);
      }
    }
  }
  int kills = 0, refusals = 0, twins = 0;
  for (int kill = 0;; ++kill) {
    reset();
    Verses acked = start;
    std::map<std::string, std::vector<Verse>> open;  // verses whose change was under way
    bool all_acked = true;
    o = open_verses();
    ASSERT_NE(o.ix, nullptr);
    kill_at_write(kill);
    for (const Op& op : ops) {
      int16_t r = -1;
      std::vector<std::string> fields;
      if (op.kind == 'a') {
        r = add(o.t, o.ix, {op.number, op.v.topic, op.v.reference, op.v.text});
      } else {
        auto it = acked.find(op.number);
        std::string topic = it != acked.end() ? it->second.topic : (open.count(op.number) ? open[op.number].back().topic : "");
        if (!topic.empty() && find(o.t, o.ix, {topic, op.number}) == DB_EXACT)
          r = op.kind == 'u' ? update(o.t, o.ix, {op.number, op.v.topic, op.v.reference, op.v.text}) : db_delete(o.t, o.ix);
      }
      r = r == 1 ? db_flush(o.t) : -1;
      if (all_acked && r == 1) {
        acked.erase(op.number);
        if (op.kind != 'd') acked.emplace(op.number, op.v);
        continue;
      }
      // From the first change not acknowledged on, every verse touched may
      // be in any state it was given.
      if (all_acked) {
        all_acked = false;
      }
      auto& states = open[op.number];
      if (states.empty()) {
        auto it = acked.find(op.number);
        states.push_back(it != acked.end() ? it->second : Verse{});
        if (it != acked.end()) acked.erase(it);
      }
      states.push_back(op.kind == 'd' ? Verse{} : op.v);
    }
    if (all_acked) break;  // the session ran to its end: every write point has been tried
    ++kills;
    die();
    bool refused = false;
    add_verses(5, 900, &acked, &refused);
    refusals += refused ? 1 : 0;
    EXPECT_EQ(acked.count("904"), 1u) << "kill at write " << kill;
    Verses got = recover();
    EXPECT_EQ(compare(got, acked, open, &twins), "") << "kill at write " << kill;
  }
  EXPECT_GT(kills, 20);
  // Twins come from the moving update's own crash safety, which the
  // reliability loops hold to none.
  std::printf("%d kill points, %d next sessions refused until rebuilt, %d verses found in both states of a moving update\n",
              kills, refusals, twins);
}

// A field count in the data file's header that does not match its names,
// on the four-field verse table. Before, 32767 made check, export and cards
// die and rebuild loop for ever, and 5 to 7 made a save write the
// caller's memory past its four fields into the record.
TEST(FieldCount, AHeaderCountingOtherFieldsIsReadSafelyAndNeverWritten) {
  auto vu_diz = [](const std::string& args) {
    return run_shell("timeout 120 " + std::string(VU_DIZ_BIN) + " " + args);
  };
  for (int f : {5, 6, 7, 32767, 0}) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    std::string db = read_file_bytes(dir.file("qv_kjv.db"));
    db[2] = static_cast<char>(f & 0xFF);
    db[3] = static_cast<char>(f >> 8);
    write_file_bytes(dir.file("qv_kjv.db"), db);
    const std::string what = "F = " + std::to_string(f);
    // Readers read what they can, and never die.
    CommandResult check = vu_diz("check " + dir.path());
    EXPECT_EQ(check.status, 1) << what << "\n" << check.out;
    EXPECT_EQ(check.out.find("No problems found"), std::string::npos) << what;
    for (const char* reader : {"export ", "cards --format text "}) {
      CommandResult r = vu_diz(reader + dir.path());
      EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << what << " " << reader << r.status << "\n" << r.out;
    }
    // No writer writes a record into it.
    std::ofstream(dir.file("one.tsv")) << "topic\tnumber\treference\ttext\nFaith\t\tJude 1:3\tContend for the faith.\n";
    CommandResult import = vu_diz("import " + dir.file("one.tsv") + " " + dir.path());
    EXPECT_EQ(import.status, 2) << what << "\n" << import.out;
    EXPECT_EQ(read_file_bytes(dir.file("qv_kjv.db")), db) << what;
    {
      ScopedCwd in(dir.path());
      DbTable* t = db_open("qv_kjv");
      ASSERT_NE(t, nullptr) << what;
      EXPECT_EQ(db_writable(t), -1) << what;
      EXPECT_EQ(db_errno, DBE_FIELD_COUNT) << what;
      const char* fields[] = {"900", "Faith", "Jude 1:3", "Contend for the faith."};  // the caller's four
      EXPECT_EQ(db_add(t, nullptr, fields), -1) << what;
      EXPECT_EQ(db_errno, DBE_FIELD_COUNT) << what;
      db_closeall();
    }
    EXPECT_EQ(read_file_bytes(dir.file("qv_kjv.db")), db) << what;
    // The rebuild ends, and what it leaves is never called sound.
    CommandResult rebuild = vu_diz("rebuild " + dir.path() + " --table qv_kjv");
    EXPECT_NE(rebuild.status, 124) << what << ": rebuild did not end";
    EXPECT_NE(rebuild.status, -1) << what << ": rebuild died\n" << rebuild.out;
    check = vu_diz("check " + dir.path());
    EXPECT_NE(check.status, 0) << what << "\n" << check.out;
  }
}
