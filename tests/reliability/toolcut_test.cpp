// SPDX-License-Identifier: MIT
// Power cuts in the middle of vu_diz import and vu_diz fill, driven in this
// process over the recording in-memory file layer (the tables are in
// memory; the import's input and the fill's Bible program are on the
// disk). After every write of the command, the files a cut could leave
// (everything, nothing since the last sync, sector pieces in any order, a
// prefix of the writes) are recovered as the programs do it, and the
// verses compared as a multiset: the verses that were on file before the
// command are there once, unchanged (import) or old or new (fill); the
// ones the command was adding are there once or not at all, whole.
#include <gtest/gtest.h>

#include <filesystem>

#include "dbfiles/practice_tables.h"
#include "platform/memfs.h"
#include "platform/names.h"
#include "reliability/recover.h"
#include "support/temp_dir.h"
#include "tools/vu_diz/vu_diz.h"

namespace {

// The four tables' files, made once on the disk by the tools' own routine.
const std::map<std::string, std::string>& empty_tables() {
  static const std::map<std::string, std::string> files = [] {
    TempDir dir;
    std::map<std::string, std::string> out;
    for (const TableDef& t : verse_tables()) {
      std::string error;
      EXPECT_TRUE(create_table(dir.path(), t, &error)) << error;
      out[t.name + ".db"] = read_file_bytes(data_path(dir.path(), t));
      out[t.name + ".idx"] = read_file_bytes(index_path(dir.path(), t));
    }
    return out;
  }();
  return files;
}

// A directory on the disk that holds the tables too (for what a command
// looks up there), and the same tables in memory, where the command works.
class ToolCut : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& [name, bytes] : empty_tables()) write_file_bytes(dir_.file(name), bytes);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());  // where the commands work, on the disk and in memory
    pf_memfs_enable(false);
    pf_memfs_clear();
    pf_memfs_enable(true);
    for (auto& [name, bytes] : empty_tables()) pf_memfs_put(name, bytes);
  }
  void TearDown() override {
    pf_memfs_on_write(nullptr);
    pf_memfs_record(false);
    pf_memfs_clear();
    pf_memfs_enable(false);
    std::filesystem::current_path(old_);
  }
  // Runs the command with every write recorded; returns the moments after each.
  std::vector<MemfsSnapshot> recorded(const std::function<int()>& command) {
    std::vector<MemfsSnapshot> points;
    pf_memfs_record(true);
    pf_memfs_on_write([&] { points.push_back(pf_memfs_snapshot()); });
    EXPECT_EQ(command(), 0);
    pf_memfs_on_write(nullptr);
    pf_memfs_record(false);
    return points;
  }
  // Cuts at every point with each pattern and hands the recovered verses on.
  void each_cut(const std::vector<MemfsSnapshot>& points,
                const std::function<void(const Records&, const std::string&)>& judge) {
    const CutKeep keeps[] = {CutKeep::kAll, CutKeep::kNone, CutKeep::kSectorsAnyOrder, CutKeep::kPrefix};
    for (size_t p = 0; p < points.size(); ++p)
      for (CutKeep keep : keeps)
        for (uint64_t seed = 0; seed < 2; ++seed) {
          pf_memfs_clear();
          for (auto& [k, v] : pf_memfs_power_cut(points[p], {keep, p * 7 + seed})) pf_memfs_put(k, v);
          const std::string what =
              "write " + std::to_string(p) + " keep " + std::to_string(static_cast<int>(keep));
          std::string why;
          ASSERT_NE(recover_table(*find_table("qv_topic"), nullptr, &why), Outcome::kUnrecoverable)
              << what << ": " << why;
          Records got;
          ASSERT_NE(recover_table(*find_table("qv_kjv"), &got, &why), Outcome::kUnrecoverable)
              << what << ": " << why;
          judge(got, what);
          ++cuts_;
        }
  }
  TempDir dir_;
  std::filesystem::path old_;
  long cuts_ = 0;
};

// About n bytes of text in words, as the verse form takes it.
std::string words(size_t n, char c) {
  std::string s;
  while (s.size() + 6 <= n) s += (s.empty() ? "" : " ") + std::string(5, c);
  return s;
}

std::string tsv(const std::vector<std::array<std::string, 4>>& rows) {
  std::string s = "topic\tnumber\treference\ttext\n";
  for (auto& r : rows) s += r[0] + "\t" + r[1] + "\t" + r[2] + "\t" + r[3] + "\n";
  return s;
}

}  // namespace

TEST_F(ToolCut, Import) {
  std::vector<std::array<std::string, 4>> before, added;
  for (int i = 1; i <= 5; ++i)
    before.push_back(
        {"Hope", std::to_string(i), "Ref 1:" + std::to_string(i), words(40 * static_cast<size_t>(i), 'h')});
  for (int i = 6; i <= 15; ++i)
    added.push_back({i < 13 ? "Faith" : "Peace", std::to_string(i), "Ref 2:" + std::to_string(i),
                     words(20 * static_cast<size_t>(i), 'f')});
  write_file_bytes(dir_.file("before.tsv"), tsv(before));
  write_file_bytes(dir_.file("added.tsv"), tsv(added));
  ASSERT_EQ(cmd_import({dir_.file("before.tsv"), dir_.path()}), 0);  // closed: on the disk
  std::vector<MemfsSnapshot> points = recorded([&] {
    return cmd_import({dir_.file("added.tsv"), dir_.path()});
  });
  ASSERT_GT(points.size(), 10u);
  each_cut(points, [&](const Records& got, const std::string& what) {
    for (auto& r : before) {
      ASSERT_EQ(got.count(r[1]), 1u) << what << ": verse " << r[1] << ", on file before the import";
      EXPECT_EQ(got.find(r[1])->second, std::make_pair(r[0], r[3])) << what;
    }
    size_t known = before.size();
    for (auto& r : added) {
      const size_t n = got.count(r[1]);
      EXPECT_LE(n, 1u) << what << ": verse " << r[1] << " of the import";
      if (n == 1) {
        EXPECT_EQ(got.find(r[1])->second, std::make_pair(r[0], r[3])) << what << ": verse " << r[1];
      }
      known += n;
    }
    EXPECT_EQ(got.size(), known) << what << ": verses that were never written";
  });
  std::printf("vu_diz import: %zu writes, %ld cuts recovered\n", points.size(), cuts_);
}

TEST_F(ToolCut, Fill) {
  // Three verses the Bible program knows, with no text yet, between others.
  struct Verse {
    std::string number, reference;
  };
  const Verse empty[] = {{"2", "John 3:16"}, {"4", "Phil 4:6"}, {"6", "Phil 4:7"}};
  {
    DbTable* t = db_open("qv_kjv");
    ASSERT_NE(t, nullptr);
    for (int i = 1; i <= 7; ++i) {
      std::string n = std::to_string(i), ref = "Ref 3:" + n, text = std::string(50, 'x');
      for (const Verse& v : empty)
        if (v.number == n) {
          ref = v.reference;
          text.clear();
        }
      const char* f[] = {n.c_str(), "Hope", ref.c_str(), text.c_str()};
      ASSERT_EQ(db_add(t, nullptr, f), 1);
    }
    ASSERT_EQ(db_closeall(), 1);
  }
  setenv("VU_DIZ_BIBLE", FAKE_BIBLE, 1);
  std::map<std::string, std::string> filled;  // number -> text after a whole fill
  std::vector<MemfsSnapshot> points = recorded([&] { return cmd_fill({dir_.path()}); });
  {
    DbTable* t = db_open("qv_kjv");
    ASSERT_NE(t, nullptr);
    for (auto& [id, rec] : read_records(t, db_index(t, "qv_kjv"))) filled[id] = rec.second;
    db_closeall();
  }
  for (const Verse& v : empty)
    ASSERT_FALSE(filled[v.number].empty()) << "verse " << v.number << " was not filled";
  each_cut(points, [&](const Records& got, const std::string& what) {
    for (int i = 1; i <= 7; ++i) {
      const std::string n = std::to_string(i);
      const size_t copies = got.count(n);
      EXPECT_GE(copies, 1u) << what << ": verse " << n << " lost, old text and new";
      EXPECT_LE(copies, 1u) << what << ": verse " << n;
      for (auto [a, b] = got.equal_range(n); a != b; ++a) {
        const std::string& text = a->second.second;
        bool was_empty = false;
        for (const Verse& v : empty) was_empty = was_empty || v.number == n;
        EXPECT_TRUE(text == filled[n] || (was_empty && text.empty()))
            << what << ": verse " << n << ": " << text;
      }
    }
    EXPECT_LE(got.size(), 7u) << what;
  });
  std::printf("vu_diz fill: %zu writes, %ld cuts recovered\n", points.size(), cuts_);
}

// Power cuts in the middle of vu_diz create, in an empty directory: after
// every write of the command, each table is absent, or its data file alone
// with the whole empty header (which the rebuild's routine completes), or
// whole and empty; never an index file without its data file. Then the
// next run, vu_diz create --force, makes every table whole.
TEST_F(ToolCut, Create) {
  TempDir empty;  // the command looks its names up here on the disk and finds none
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(empty.path());
  pf_memfs_clear();
  std::vector<const TableDef*> tables;
  for (const TableDef& t : verse_tables()) tables.push_back(&t);
  for (const TableDef& t : practice_tables()) tables.push_back(&t);
  std::vector<MemfsSnapshot> points = recorded([&] { return cmd_create({"."}); });
  std::map<std::string, std::string> header;  // each table's data file, as the whole create made it
  for (const TableDef* t : tables) ASSERT_TRUE(pf_memfs_get(t->name + ".db", &header[t->name])) << t->name;
  ASSERT_GT(points.size(), 20u);
  const CutKeep keeps[] = {CutKeep::kAll, CutKeep::kNone, CutKeep::kSectorsAnyOrder, CutKeep::kPrefix,
                           CutKeep::kTorn};
  for (size_t p = 0; p < points.size(); ++p)
    for (CutKeep keep : keeps) {
      pf_memfs_clear();
      for (auto& [k, v] : pf_memfs_power_cut(points[p], {keep, p * 11 + 3})) pf_memfs_put(k, v);
      const std::string what =
          "write " + std::to_string(p) + " keep " + std::to_string(static_cast<int>(keep));
      for (const TableDef* t : tables) {
        std::string db, idx, why;
        const bool has_db = pf_memfs_get(t->name + ".db", &db),
                   has_idx = pf_memfs_get(t->name + ".idx", &idx);
        EXPECT_FALSE(has_idx && !has_db) << what << ": " << t->name << ".idx without its data file";
        if (!has_db) continue;
        EXPECT_EQ(db, header[t->name]) << what << ": " << t->name << ".db";
        Records got;
        const bool verse = t->name == "qv_kjv" || t->name == "qv_niv";
        Outcome how = recover_table(*t, verse ? &got : nullptr, &why);
        EXPECT_NE(how, Outcome::kUnrecoverable) << what << ": " << why;
        EXPECT_TRUE(has_idx || how != Outcome::kOpened) << what << ": " << t->name;
        EXPECT_TRUE(got.empty()) << what << ": " << t->name;
      }
      pf_memfs_clear();
      for (auto& [k, v] : pf_memfs_power_cut(points[p], {keep, p * 11 + 3})) pf_memfs_put(k, v);
      {
        testing::internal::CaptureStdout();
        EXPECT_EQ(cmd_create({".", "--force"}), 0) << what << ": the next run";
        testing::internal::GetCapturedStdout();
      }
      for (const TableDef* t : tables) {
        DbTable* table = db_open(t->name.c_str());
        std::vector<std::string> problems;
        EXPECT_TRUE(table != nullptr && db_errno == 0 && db_check(table, &problems) == 0)
            << what << ", after the next run: " << t->name;
        db_closeall();
      }
      ++cuts_;
    }
  std::filesystem::current_path(old);
  std::printf("vu_diz create: %zu writes, %ld cuts, each followed by the next run\n", points.size(), cuts_);
}

// Power cuts in the middle of vu_diz rebuild (a missing index file; a burst
// of bytes in the data file, which makes a new data file too): after every
// write and name change of the command, the data file in place is the old
// one or the new one and the index file the old one, none, or the new one,
// never a mixture; the next run, with no repair by hand, ends in the
// records of a whole rebuild, compared as a multiset.
TEST_F(ToolCut, Rebuild) {
  {
    DbTable* t = db_open("qv_kjv");
    ASSERT_NE(t, nullptr);
    DbIndex* ix = db_index(t, "qv_kjv");
    for (int i = 1; i <= 24; ++i) {
      std::string n = std::to_string(i), ref = "Ref 4:" + n, text = words(12 * static_cast<size_t>(i), 'r');
      const char* f[] = {n.c_str(), i % 4 == 0 ? "Faith" : "Hope", ref.c_str(), text.c_str()};
      ASSERT_EQ(db_add(t, ix, f), 1);
    }
    for (const char* gone : {"5", "13"}) {
      const char* key[] = {"Hope", gone, "", nullptr};
      ASSERT_EQ(db_find(t, ix, key), DB_EXACT);
      ASSERT_EQ(db_delete(t, ix), 1);
    }
    ASSERT_EQ(db_closeall(), 1);
  }
  std::string good_db, good_idx;
  ASSERT_TRUE(pf_memfs_get("qv_kjv.db", &good_db) && pf_memfs_get("qv_kjv.idx", &good_idx));
  const std::vector<std::string> args = {dir_.path(), "--table", "qv_kjv"};
  for (bool burst : {false, true}) {
    std::string old_db = good_db;
    if (burst) {  // the length word of the tenth block, and the bytes after it
      auto word = [&](size_t at) {
        return static_cast<int16_t>(static_cast<unsigned char>(old_db[at]) |
                                    (static_cast<unsigned char>(old_db[at + 1]) << 8));
      };
      size_t at = static_cast<size_t>(word(0)) + 4;
      for (int b = 0; b < 10; ++b) at += 2 + static_cast<size_t>(std::abs(word(at)));
      for (size_t i = 0; i < 12; ++i) old_db[at + i] = static_cast<char>(0xA5 ^ i);
    }
    auto lay_out = [&] {
      pf_memfs_clear();
      for (auto& [name, bytes] : empty_tables()) pf_memfs_put(name, bytes);
      pf_memfs_put("qv_kjv.db", old_db);
      if (burst) pf_memfs_put("qv_kjv.idx", good_idx);
      if (!burst) pf_remove("qv_kjv.idx");
    };
    lay_out();
    std::vector<MemfsSnapshot> points;
    pf_memfs_record(true);
    pf_memfs_on_write([&] { points.push_back(pf_memfs_snapshot()); });
    testing::internal::CaptureStdout();
    const int want = cmd_rebuild(args);
    testing::internal::GetCapturedStdout();
    pf_memfs_on_write(nullptr);
    pf_memfs_record(false);
    // 1 either way: the burst loses records, and these made-up verses break
    // the verse rules (more than seven a topic), which the rebuild's status
    // holds too.
    ASSERT_EQ(want, 1);
    std::string new_db, new_idx;
    ASSERT_TRUE(pf_memfs_get("qv_kjv.db", &new_db) && pf_memfs_get("qv_kjv.idx", &new_idx));
    Records want_records;
    {
      DbTable* t = db_open("qv_kjv");
      ASSERT_NE(t, nullptr);
      want_records = read_records(t, db_index(t, "qv_kjv"));
      db_closeall();
    }
    ASSERT_GT(want_records.size(), 15u);
    ASSERT_GT(points.size(), 5u);
    const CutKeep keeps[] = {CutKeep::kAll, CutKeep::kNone, CutKeep::kSectorsAnyOrder, CutKeep::kPrefix,
                             CutKeep::kTorn};
    long cuts = 0;
    for (size_t p = 0; p < points.size(); ++p)
      for (CutKeep keep : keeps) {
        pf_memfs_clear();
        for (auto& [k, v] : pf_memfs_power_cut(points[p], {keep, p * 13 + 5})) pf_memfs_put(k, v);
        const std::string what = std::string(burst ? "burst, " : "no index, ") + "write " +
                                 std::to_string(p) + " keep " + std::to_string(static_cast<int>(keep));
        std::string db, idx;
        ASSERT_TRUE(pf_memfs_get("qv_kjv.db", &db)) << what << ": no data file";
        EXPECT_TRUE(db == old_db || db == new_db) << what << ": the data file is neither old nor new";
        if (pf_memfs_get("qv_kjv.idx", &idx)) {
          EXPECT_TRUE(idx == new_idx || (burst && idx == good_idx))
              << what << ": the index is neither old nor new";
        }
        testing::internal::CaptureStdout();
        const int again = cmd_rebuild(args);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(again == want || (again == 0 && db == new_db))
            << what << ": the next run gives " << again;
        DbTable* t = db_open("qv_kjv");
        std::vector<std::string> problems;
        EXPECT_TRUE(t != nullptr && db_errno == 0 && db_check(t, &problems) == 0) << what;
        if (t != nullptr) {
          EXPECT_EQ(read_records(t, db_index(t, "qv_kjv")), want_records) << what;
        }
        db_closeall();
        ++cuts;
      }
    std::printf("vu_diz rebuild%s: %zu writes and name changes, %ld cuts, each followed by the next run\n",
                burst ? " after a burst" : " of a missing index", points.size(), cuts);
  }
}
