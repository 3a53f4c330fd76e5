// SPDX-License-Identifier: MIT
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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "common/bytes.h"
#include "dbfiles/sample.h"
#include "support/command.h"
#include "support/db_fixture.h"

namespace {

// Works in a directory for a scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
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

std::string show(const Verse& v) {
  return v.topic + " | " + v.reference + " | " + v.text;
}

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
  static CommandResult vu_diz(const std::string& args) {
    return run_shell(std::string(VU_DIZ_BIN) + " " + args);
  }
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
      // 1 only for the verse rules, which this workload's long texts break.
      ASSERT_TRUE(r.status == 0 ||
                  (r.status == 1 && r.out.find("of the verse rules remain") != std::string::npos))
          << r.out;
      o = open_verses();
      ASSERT_NE(o.ix, nullptr);
      ASSERT_EQ(db_writable(o.t), 1);
    }
    for (int i = 0; i < count; ++i) {
      Verse v{"Hope", "Hebrews 6:" + std::to_string(i + 1),
              "New verse " + std::to_string(i) + std::string(20 + 7 * i, 'h')};
      std::string no = std::to_string(first_number + i);
      if (add(o.t, o.ix, {no, v.topic, v.reference, v.text}) == 1 && db_flush(o.t) == 1)
        acked->emplace(no, v);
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
std::string compare(const Verses& got, const Verses& acked,
                    const std::map<std::string, std::vector<Verse>>& open, int* twins = nullptr) {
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
        if (v.topic.empty())
          absent_ok = true;
        else
          allowed.push_back(v);
      }
    }
    bool all_allowed = true;
    for (const Verse& h : have)
      all_allowed = all_allowed && std::find(allowed.begin(), allowed.end(), h) != allowed.end();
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
    auto longest = std::max_element(acked.begin(), acked.end(), [](auto& a, auto& b) {
      return a.second.text.size() < b.second.text.size();
    });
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
    EXPECT_EQ(refused, stale) << "kill " << kill
                              << ": a writer must refuse exactly an index that does not match";
    EXPECT_EQ(acked.count("901"), 1u) << "kill " << kill;
    Verses got = recover();
    auto it = acked.find(number);
    ASSERT_NE(it, acked.end());
    acked.erase(it);
    EXPECT_EQ(compare(got, acked, {{number, {old, edited}}}), "")
        << "kill at write " << kill << " of the flush";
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
  // DERADU_WRITESAFE_SEEDS runs more sessions, each with its own changes.
  const char* env = std::getenv("DERADU_WRITESAFE_SEEDS");
  const int seeds = env != nullptr ? std::atoi(env) : 1;
  int kills = 0, refusals = 0, twins = 0;
  for (int seed = 11; seed < 11 + seeds; ++seed) {
    reset();
    std::mt19937 rng(static_cast<uint32_t>(seed));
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
          Op op{'a',
                std::to_string(next++),
                {topics[rng() % 4], "Psalm 1:" + std::to_string(i), text(rng() % 200)}};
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
          std::string topic = it != acked.end() ? it->second.topic
                                                : (open.count(op.number) ? open[op.number].back().topic : "");
          if (!topic.empty() && find(o.t, o.ix, {topic, op.number}) == DB_EXACT)
            r = op.kind == 'u' ? update(o.t, o.ix, {op.number, op.v.topic, op.v.reference, op.v.text})
                               : db_delete(o.t, o.ix);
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
      EXPECT_EQ(acked.count("904"), 1u) << "seed " << seed << " kill at write " << kill;
      Verses got = recover();
      EXPECT_EQ(compare(got, acked, open, &twins), "") << "seed " << seed << " kill at write " << kill;
    }
  }
  EXPECT_GT(kills, 20 * seeds);
  // Twins come from the moving update's own crash safety, which the
  // reliability loops hold to none.
  std::printf(
      "%d kill points, %d next sessions refused until rebuilt, %d verses found in both states of a moving "
      "update\n",
      kills, refusals, twins);
}

// A field count in the data file's header that does not match its names,
// on the four-field verse table. Before, 32767 made check, export and cards
// die and rebuild loop for ever, and 5 to 7 made a save write the
// caller's memory past its four fields into the record. The rebuild makes
// the header again from the table's fields.
TEST(FieldCount, AHeaderCountingOtherFieldsIsReadSafelyAndNeverWritten) {
  auto vu_diz = [](const std::string& args) {
    return run_shell("timeout 120 " + std::string(VU_DIZ_BIN) + " " + args);
  };
  for (int f : {5, 6, 7, 32767, 0}) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
    const std::string sound_export = vu_diz("export " + dir.path()).out;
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
      EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2)
          << what << " " << reader << r.status << "\n"
          << r.out;
    }
    // No writer writes a record into it.
    std::ofstream(dir.file("one.tsv"))
        << "topic\tnumber\treference\ttext\nFaith\t\tJude 1:3\tContend for the faith.\n";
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
    // The rebuild ends and writes the header again from the table's
    // fields: every verse is back, the check clean.
    CommandResult rebuild = vu_diz("rebuild " + dir.path() + " --table qv_kjv");
    EXPECT_EQ(rebuild.status, 0) << what << "\n" << rebuild.out;
    EXPECT_NE(rebuild.out.find("header was damaged"), std::string::npos) << what << "\n" << rebuild.out;
    check = vu_diz("check " + dir.path());
    EXPECT_EQ(check.status, 0) << what << "\n" << check.out;
    EXPECT_EQ(vu_diz("export " + dir.path()).out, sound_export) << what;
  }
}

namespace {

const TableDef kSmall{"ws", {"K", "V"}, {{"ws", 1, {"K"}}}};

class Guard : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    make_table(kSmall);
  }
  void open() {
    t = db_open("ws");
    ASSERT_NE(t, nullptr);
    ix = db_index(t, "ws");
    ASSERT_NE(ix, nullptr);
  }
  static int16_t word_at(const std::string& b, size_t at) { return get16(b.data() + at); }
  static void set_word(std::string* b, size_t at, int16_t w) {
    (*b)[at] = static_cast<char>(static_cast<uint16_t>(w) & 0xFF);
    (*b)[at + 1] = static_cast<char>(static_cast<uint16_t>(w) >> 8);
  }
  // The state word of the index file's mark: 1 clean, 2 open, 0 none.
  static int mark() {
    std::string b = read_file_bytes("ws.idx");
    if (b.size() < 42 || b.compare(26, 4, "QVRM") != 0) return 0;
    return word_at(b, 30);
  }
  // Live records of the data file that hold `text` (what a rebuild keeps).
  static int live_with(const std::string& text) {
    std::string b = read_file_bytes("ws.db");
    int found = 0;
    for (size_t pos = static_cast<size_t>(word_at(b, 0)) + 4; pos + 2 <= b.size();) {
      int l = word_at(b, pos);
      if (l == 0) break;
      if (l > 0 && b.substr(pos + 2, static_cast<size_t>(l)).find(text) != std::string::npos) ++found;
      pos += static_cast<size_t>(l < 0 ? -l : l) + 2;
    }
    return found;
  }
  DbTable* t = nullptr;
  DbIndex* ix = nullptr;
};

}  // namespace

// The mark: none on a new file, "open" on the disk before the first change
// of a session, "clean" after a close, and a session killed while open
// leaves "open", which makes the next writer check the table.
TEST_F(Guard, TheStateMarkFollowsTheSession) {
  EXPECT_EQ(mark(), 0);
  open();
  EXPECT_EQ(db_writable(t), 1);  // no mark: checked, and sound
  const std::string before = read_file_bytes("ws.db");
  pf_fault_fail(PF_OP_SYNC, 0, 1);  // the open mark cannot be made durable ...
  EXPECT_EQ(add(t, ix, {"a", "1"}), -1);
  EXPECT_EQ(db_errno, DBE_BTREE);
  EXPECT_EQ(read_file_bytes("ws.db"), before);  // ... so nothing is written
  pf_stats_reset();
  ASSERT_EQ(add(t, ix, {"a", "1"}), 1);
  // The open mark, once a session. The record lies in one sector, so it
  // goes out whole in one write, with no sync of its fields first.
  EXPECT_EQ(pf_stats().calls[PF_OP_SYNC], 1);
  EXPECT_EQ(mark(), 2);
  pf_stats_reset();
  ASSERT_EQ(add(t, ix, {"b", "2"}), 1);
  ASSERT_EQ(db_flush(t), 1);
  // A save: the data file, then the index file.
  EXPECT_EQ(pf_stats().calls[PF_OP_SYNC], 2);
  EXPECT_EQ(mark(), 2);
  pf_stats_reset();
  ASSERT_EQ(db_close(t), 1);
  // The flush (2), the clean mark after both files are synced (1), and the
  // closes of the file's three handles, each a flush of its own (3).
  EXPECT_EQ(pf_stats().calls[PF_OP_SYNC], 6);
  EXPECT_EQ(mark(), 1);
  open();
  EXPECT_EQ(t->write_state, 1);  // clean: trusted without a check
  ASSERT_EQ(add(t, ix, {"c", "3"}), 1);
  EXPECT_EQ(mark(), 2);
  pf_fault_fail(PF_OP_WRITE, 0, -1);  // killed
  db_closeall();
  pf_fault_clear();
  EXPECT_EQ(mark(), 2);
  open();
  EXPECT_EQ(db_writable(t), -1);  // "c" is in the data file without its key
  EXPECT_EQ(db_errno, DBE_STALE_INDEX);
  EXPECT_EQ(add(t, ix, {"d", "4"}), -1);
  EXPECT_EQ(db_errno, DBE_STALE_INDEX);
  EXPECT_EQ(live_with("d"), 0);
}

// A clean mark whose data file length differs (a data file put back from
// elsewhere) is not trusted.
TEST_F(Guard, ACleanMarkForAnotherDataFileLengthIsChecked) {
  open();
  ASSERT_EQ(add(t, ix, {"a", "1"}), 1);
  ASSERT_EQ(db_closeall(), 1);
  std::string b = read_file_bytes("ws.db");
  write_file_bytes("ws.db", b + std::string("\x05\x00"
                                            "b\0"
                                            "2\0\0",
                                            7));  // a record the index does not know
  open();
  EXPECT_EQ(t->write_state, 0);
  EXPECT_EQ(db_writable(t), -1);
  EXPECT_EQ(db_errno, DBE_STALE_INDEX);
}

// A free block is taken, and a free neighbour merged, only when the length
// word there says free and of that size: else the index is stale, the
// change is refused and nothing is written.
TEST_F(Guard, AFreeEntryWhoseLengthWordSaysOtherwiseIsNeverWritten) {
  struct Case {
    const char* what;
    bool delete_next;  // the change: delete "b" (merging with the free "c") rather than add
  };
  for (Case c : {Case{"an add taking the block", false}, Case{"a delete merging with it", true}}) {
    db_closeall();
    std::filesystem::remove("ws.db");
    std::filesystem::remove("ws.idx");
    make_table(kSmall);
    open();
    for (const char* k : {"a", "b", "c", "d"}) ASSERT_EQ(add(t, ix, {k, std::string(40, *k)}), 1);
    ASSERT_EQ(find(t, ix, {"c"}), DB_EXACT);
    ASSERT_EQ(db_delete(t, ix), 1);
    ASSERT_EQ(db_closeall(), 1);
    // Behind the index's back, the free block of "c" is a record again.
    std::string b = read_file_bytes("ws.db");
    size_t at = static_cast<size_t>(word_at(b, 0)) + 4;
    for (int i = 0; i < 2; ++i) at += static_cast<size_t>(std::abs(word_at(b, at))) + 2;
    ASSERT_EQ(word_at(b, at), -43) << c.what;
    set_word(&b, at, 43);
    write_file_bytes("ws.db", b);
    open();
    ASSERT_EQ(t->write_state, 1) << c.what;  // the mark is clean: only the length word can tell
    int16_t r;
    if (c.delete_next) {
      ASSERT_EQ(find(t, ix, {"b"}), DB_EXACT);
      r = db_delete(t, ix);
    } else {
      r = add(t, ix, {"e", "x"});
    }
    EXPECT_EQ(r, -1) << c.what;
    EXPECT_EQ(db_errno, DBE_STALE_INDEX) << c.what;
    EXPECT_EQ(add(t, ix, {"f", std::string(300, 'f')}), -1) << c.what;  // and no change after it
    EXPECT_EQ(db_errno, DBE_STALE_INDEX);
    db_closeall();
    EXPECT_EQ(read_file_bytes("ws.db"), b) << c.what;
  }
}

// An add that fails at any one read or write leaves no live copy in the
// data file, so a rebuild can never bring it back; no index header names a
// page the file does not hold; and a table closed as clean after such
// failures passes the check.
TEST_F(Guard, AnAddThatFailsLeavesNothingBehind) {
  open();
  for (int i = 0; i < 120; ++i)
    ASSERT_EQ(add(t, ix, {"k" + std::to_string(1000 + i), std::string(60, 'x')}), 1);
  for (int i = 0; i < 120; i += 3) {
    ASSERT_EQ(find(t, ix, {"k" + std::to_string(1000 + i)}), DB_EXACT);
    ASSERT_EQ(db_delete(t, ix), 1);
  }
  ASSERT_EQ(db_close(t), 1);
  const std::string db = read_file_bytes("ws.db"), idx0 = read_file_bytes("ws.idx");
  int failed = 0, unsound = 0;
  for (PfOp op : {PF_OP_READ, PF_OP_WRITE}) {
    for (int n = 0; n < 12; ++n) {
      write_file_bytes("ws.db", db);  // each fault point from the same sound table
      write_file_bytes("ws.idx", idx0);
      open();
      std::vector<std::string> lost;
      for (int j = 0; j < 8; ++j) {  // a few adds per fault point, so that some split a page
        std::string key = "n" + std::to_string(op) + "_" + std::to_string(n) + "_" + std::to_string(j);
        std::string value = key + std::string(static_cast<size_t>(20 + 13 * j), 'v');
        pf_fault_fail(op, n, 1);
        int16_t r = add(t, ix, {key, value});
        pf_fault_clear();
        if (r != 1) {
          ++failed;
          lost.push_back(value);
        }
        EXPECT_EQ(db_flush(t), 1);
        std::string idx = read_file_bytes("ws.idx");
        int32_t highest =
            static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned char>(idx[6])) |
                                 (static_cast<uint32_t>(static_cast<unsigned char>(idx[7])) << 8) |
                                 (static_cast<uint32_t>(static_cast<unsigned char>(idx[8])) << 16));
        EXPECT_LT(static_cast<size_t>(highest), idx.size() / 512)
            << key << ": the header names a page the file lacks";
      }
      db_closeall();
      for (const std::string& v : lost) EXPECT_EQ(live_with(v), 0) << v;
      open();
      if (mark() == 1) {
        EXPECT_EQ(check(t), "") << "closed as clean after fault " << op << "/" << n;
      } else if (check(t) != "") {
        ++unsound;                      // left open: the next writer checks it and is told to rebuild, which
        EXPECT_EQ(db_writable(t), -1);  // keeps only the live records checked above
      }
      db_closeall();
    }
  }
  EXPECT_GT(failed, 10);
  std::printf("%d adds failed, %d sessions left the index to be rebuilt\n", failed, unsound);
}

// Before every add that goes through, the same add on a disk that refuses
// every write (a full disk): it fails, and the index header written after
// it never names a page the file does not hold, also when the add's key
// split a page and the new page could not be written.
TEST_F(Guard, AFullDiskNeverLeavesAHeaderNamingAMissingPage) {
  int broken = 0;
  for (int skip : {0, 1}) {  // every write refused, or every one after the first (the record's, or a page's)
    db_closeall();
    std::filesystem::remove("ws.db");
    std::filesystem::remove("ws.idx");
    make_table(kSmall);
    open();
    for (int i = 0; i < 150; ++i) {
      std::vector<std::string> r = {
          "k" + std::to_string(5000 + i),
          "v" + std::to_string(i) + std::string(static_cast<size_t>(40 + i % 50), 'x')};
      pf_fault_fail(PF_OP_WRITE, skip, -1);
      int16_t added = add(t, ix, r);
      pf_fault_clear();
      // A split left half done says so in every flush from then on.
      if (db_flush(t) != 1) {
        ASSERT_NE(added, 1) << i;
        ASSERT_NE(check(t), "") << i;
      }
      std::string idx = read_file_bytes("ws.idx");
      int32_t highest =
          static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned char>(idx[6])) |
                               (static_cast<uint32_t>(static_cast<unsigned char>(idx[7])) << 8));
      ASSERT_LT(static_cast<size_t>(highest), idx.size() / 512)
          << "add " << i << ": the header names a page the file lacks";
      if (added == 1) continue;  // everything it needed went out before the disk filled
      ASSERT_EQ(live_with(r[1]), 0) << i;
      if (check(t) != "") {
        // The tree could not finish a split whose pages the disk refused. The
        // close does not call it clean, and the next writer is told to rebuild.
        ++broken;
        db_closeall();
        EXPECT_EQ(mark(), 2) << i;
        open();
        EXPECT_EQ(db_writable(t), -1) << i;
        EXPECT_EQ(db_errno, DBE_STALE_INDEX);
        break;
      }
      ASSERT_EQ(add(t, ix, r), 1) << i;  // the retry after room is made adds it once
      ASSERT_EQ(check(t), "") << i;
    }
    db_closeall();
  }
  std::printf("%d of 2 runs left a tree to rebuild\n", broken);
}

// A real full disk: a child whose files cannot grow past a limit
// (RLIMIT_FSIZE, the kernel's own EFBIG) saves verses as the editor does and
// goes on after failures. Every verse whose save it was told succeeded is
// there once afterwards, none whose save failed, and no index header names
// a page the file does not hold.
TEST_F(WriteSafety, AFullDiskLosesNoSavedVerseAndKeepsNoFailedOne) {
  struct Case {
    int room;          // bytes a file may grow by
    bool index_first;  // free space in the data file, so that the index file fills first
  };
  for (Case k : {Case{0, false}, Case{150, false}, Case{700, false}, Case{1500, false}, Case{0, true},
                 Case{300, true}, Case{600, true}}) {
    const int room = k.room;
    reset();
    size_t kept = 62;
    if (k.index_first) {  // 30 verses deleted: the saves go into their blocks
      Open o = open_verses();
      ASSERT_NE(o.ix, nullptr);
      for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(db_first(o.t, o.ix), 1);
        ASSERT_EQ(db_delete(o.t, o.ix), 1);
      }
      ASSERT_EQ(db_closeall(), 1);
      kept = 32;
    }
    const auto db_size = k.index_first ? 0 : std::filesystem::file_size("qv_kjv.db");
    const auto idx_size = std::filesystem::file_size("qv_kjv.idx");
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipefd[0]);
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{};
      lim.rlim_cur = lim.rlim_max = std::max(db_size, idx_size) + static_cast<rlim_t>(room);
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
      Open o = open_verses();
      if (o.ix == nullptr) _exit(4);
      for (int i = 0; i < 40; ++i) {
        std::string no = std::to_string(700 + i);
        std::string text =
            "Full disk verse " + no + std::string(static_cast<size_t>(30 + (i * 37) % 250), 'f');
        char ok =
            add(o.t, o.ix, {no, "Hope", "Psalm 2:" + std::to_string(i), text}) == 1 && db_flush(o.t) == 1
                ? 'y'
                : 'n';
        if (ok == 'n' && db_errno != 0) {
          // As the editor does: a new verse not on the disk is taken out again.
          std::vector<std::string> f;
          if (find(o.t, o.ix, {"Hope", no}) == DB_EXACT && db_delete(o.t, o.ix) == 1) db_flush(o.t);
        }
        if (::write(pipefd[1], &ok, 1) != 1) _exit(5);
      }
      db_closeall();
      _exit(0);
    }
    close(pipefd[1]);
    std::string acks;
    char c;
    while (::read(pipefd[0], &c, 1) == 1) acks += c;
    close(pipefd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "room " << room << " status " << status;
    ASSERT_EQ(acks.size(), 40u);
    std::string idx = read_file_bytes("qv_kjv.idx");
    int32_t highest =
        static_cast<int32_t>(static_cast<unsigned char>(idx[6]) | (static_cast<unsigned char>(idx[7]) << 8));
    EXPECT_LT(static_cast<size_t>(highest), idx.size() / 512) << "room " << room;
    Verses got = recover();
    int saved = 0;
    for (int i = 0; i < 40; ++i) {
      std::string no = std::to_string(700 + i);
      EXPECT_EQ(got.count(no), acks[static_cast<size_t>(i)] == 'y' ? 1u : 0u)
          << "room " << room << " verse " << no;
      saved += acks[static_cast<size_t>(i)] == 'y';
    }
    EXPECT_EQ(got.size(), kept + static_cast<size_t>(saved)) << "room " << room;
    std::printf("room %d bytes%s: %d of 40 saves acknowledged\n", room,
                k.index_first ? ", index file first" : "", saved);
  }
}
