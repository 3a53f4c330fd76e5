// SPDX-License-Identifier: MIT
// A seeded workload of record changes with an oracle, shared by the crash
// and fault tests: adds, updates (shorter, equal, longer) and deletes
// through two indexes, with a flush every few changes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dbfiles/schema.h"
#include "dbfiles/table_plan.h"
#include "recmgr/recmgr.h"
#include "support/temp_dir.h"

// The KJV verse table: a verse's number is its id, its topic the name.
inline const TableDef& workload_table() {
  return *find_table("qv_kjv");
}

struct Change {
  enum Kind { kAdd, kUpdate, kDelete, kFlush } kind;
  std::string id, name, text;
  std::string old_name;  // the topic the record had before (updates, deletes)
};

// Content of a record by id; nullopt: absent.
using State = std::map<std::string, std::optional<std::pair<std::string, std::string>>>;

// The changes of a seeded run; each names records by id. A flush follows
// every `flush_every - 1` changes (2: after each change, as the editor saves).
inline std::vector<Change> make_workload(uint32_t seed, int count, int flush_every = 7) {
  std::mt19937 rng(seed);
  std::vector<Change> out;
  std::map<std::string, std::pair<std::string, std::string>> live;
  int next = 0;
  static const char* names[] = {"Faith", "faith", "Hope", "Love", "Peace"};
  auto text = [&](size_t n) {
    std::string s(n, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  };
  for (int i = 0; i < count; ++i) {
    unsigned d = rng() % 100;
    if (i % flush_every == flush_every - 1) {
      out.push_back({Change::kFlush, "", "", "", ""});
    } else if (live.size() < 5 || d < 45) {
      std::string id = std::to_string(++next);
      Change c{Change::kAdd, id, names[rng() % 5], text(rng() % 300), ""};
      live[id] = {c.name, c.text};
      out.push_back(c);
    } else {
      auto it = live.begin();
      std::advance(it, static_cast<long>(rng() % live.size()));
      if (d < 80) {
        size_t n = it->second.second.size();
        size_t len = rng() % 3 == 0 ? n / 2 : (rng() % 2 == 0 ? n : n + 1 + rng() % 200);
        Change c{Change::kUpdate, it->first, rng() % 4 == 0 ? names[rng() % 5] : it->second.first, text(len),
                 it->second.first};
        it->second = {c.name, c.text};
        out.push_back(c);
      } else {
        out.push_back({Change::kDelete, it->first, "", "", it->second.first});
        live.erase(it);
      }
    }
  }
  return out;
}

// Builds a workload by hand, a flush after each change, topics tracked.
class Script {
 public:
  // each_flushed false: the flushes are the script's own (flush()).
  explicit Script(bool each_flushed = true) : each_flushed_(each_flushed) {}
  Script& flush() {
    changes_.push_back({Change::kFlush, "", "", "", ""});
    return *this;
  }
  Script& add(const std::string& id, size_t text, const std::string& topic = "Hope") {
    topics_[id] = topic;
    return push({Change::kAdd, id, topic, body(text), ""});
  }
  Script& update(const std::string& id, size_t text, const std::string& topic = "") {
    const std::string old = topics_[id];
    topics_[id] = topic.empty() ? old : topic;
    return push({Change::kUpdate, id, topics_[id], body(text), old});
  }
  Script& remove(const std::string& id) { return push({Change::kDelete, id, "", "", topics_[id]}); }
  const std::vector<Change>& changes() const { return changes_; }

 private:
  Script& push(const Change& c) {
    changes_.push_back(c);
    return each_flushed_ ? flush() : *this;
  }
  std::string body(size_t n) {
    ++serial_;
    std::string s(n, 'a');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (serial_ * 7 + i) % 26);
    return s;
  }
  bool each_flushed_;
  std::map<std::string, std::string> topics_;
  std::vector<Change> changes_;
  size_t serial_ = 0;
};

// Workloads that reach the one-write paths, with a first record of `pad`
// bytes of text moving the others across sector boundaries and `l` the
// length of the record under test: an add splitting a free block that
// holds a deleted record's bytes, its own length word included, right where
// the remainder starts; a record made shorter in place with a free block
// right after it, with the end of the file after it, and with a free block
// after it too large to take the tail; a moving update whose new copy
// splits a free block in one sector; a free block taken whole; a split
// whose rest moves on by a byte into the next sector.
inline std::vector<std::vector<Change>> one_write_workloads(size_t pad, size_t l) {
  std::vector<std::vector<Change>> out;
  out.push_back(Script()
                    .add("9", pad)
                    .add("1", l)
                    .add("2", l / 2 + 3)
                    .add("3", 5)
                    .remove("1")
                    .remove("2")
                    .add("4", l)
                    .add("5", 3)
                    .changes());
  out.push_back(Script()
                    .add("9", pad)
                    .add("1", l)
                    .add("2", 30)
                    .add("3", 5)
                    .remove("2")
                    .update("1", l / 2)
                    .update("1", l / 4)
                    .add("4", l / 3)
                    .changes());
  out.push_back(
      Script().add("9", pad).add("1", l).update("1", l / 2).update("1", l / 2 - l / 8).add("2", 7).changes());
  out.push_back(Script()
                    .add("9", pad)
                    .add("1", l)
                    .add("2", 32740)  // the largest record this table's fields allow
                    .add("3", 5)
                    .remove("2")
                    .update("1", l / 2)
                    .update("1", l / 3)
                    .changes());
  out.push_back(Script()
                    .add("9", pad)
                    .add("1", l + 60)
                    .add("2", l / 2)
                    .add("3", 5)
                    .remove("1")
                    .update("2", l)
                    .update("3", l / 3, "Love")
                    .update("2", l + 100)
                    .changes());
  // A free block taken whole, exactly and with slack.
  out.push_back(Script()
                    .add("9", pad)
                    .add("1", l)
                    .add("3", 5)
                    .remove("1")
                    .add("4", l)
                    .remove("4")
                    .add("5", l - 1)
                    .changes());
  // A split whose rest would start one byte before a sector boundary (the
  // first record at 32, each block 18 bytes more than its text): the record
  // takes a slack byte and the rest starts in the next sector.
  const size_t aligned = (443 + 512 * 2 - pad) % 512;
  out.push_back(Script().add("9", pad).add("1", 300 + l).add("3", 5).remove("1").add("4", aligned).changes());
  return out;
}

// Workloads of several changes a flush that write into what an earlier
// change of the same flush wrote: an add and a moving update into a block
// freed since the flush, and records rewritten in place after they were
// placed (over a deleted record's bytes) or rewritten since the flush, and
// a delete merged with the tail of a record made shorter since the flush.
inline std::vector<std::vector<Change>> batch_workloads(size_t pad, size_t l) {
  std::vector<std::vector<Change>> out;
  // Four records saved, the second of l bytes of text, the third of `third`.
  auto saved = [&](size_t third) {
    Script s(false);
    s.add("9", pad).add("1", l).add("2", third).add("3", 5).flush();
    return s;
  };
  out.push_back(saved(l / 2 + 3)
                    .remove("1")
                    .add("4", l / 3)
                    .flush()
                    .remove("2")
                    .update("3", l + 200)
                    .flush()
                    .changes());
  out.push_back(Script(false)
                    .add("9", pad)
                    .add("1", l)
                    .add("2", 5)
                    .flush()
                    .remove("1")
                    .add("4", l / 2)
                    .update("4", l / 2)
                    .update("4", l / 4)
                    .flush()
                    .update("2", 3)
                    .update("2", 2)
                    .flush()
                    .changes());
  // A record placed over a deleted one's bytes, its length word just where
  // the rest of the block starts, then rewritten in place before the flush.
  out.push_back(
      saved(l / 2 + 3).remove("1").flush().remove("2").flush().add("4", l).update("4", l).flush().changes());
  // A record made shorter in place, then the record after it deleted,
  // merged with the tail, before the flush.
  out.push_back(saved(l / 2).update("1", l / 3).remove("2").flush().changes());
  return out;
}

// Applies one change to the open table; 1 success, -1 failure.
inline int16_t apply_change(DbTable* t, DbIndex* index, const Change& c) {
  switch (c.kind) {
    case Change::kAdd: {
      const char* f[] = {c.id.c_str(), c.name.c_str(), "Ref 1:1", c.text.c_str()};
      return db_add(t, nullptr, f);
    }
    case Change::kUpdate:
    case Change::kDelete: {
      const char* key[] = {c.old_name.c_str(), c.id.c_str(), "", nullptr};
      if (db_find(t, index, key) != DB_EXACT) return -1;
      if (c.kind == Change::kDelete) return db_delete(t, index);
      const char* f[] = {c.id.c_str(), c.name.c_str(), "Ref 1:1", c.text.c_str()};
      return db_update(t, index, f);
    }
    case Change::kFlush:
      return db_flush(t);
  }
  return -1;
}

// The state after the first n changes.
inline State state_after(const std::vector<Change>& w, size_t n) {
  State s;
  for (size_t i = 0; i < n && i < w.size(); ++i) {
    const Change& c = w[i];
    if (c.kind == Change::kAdd || c.kind == Change::kUpdate) s[c.id] = std::make_pair(c.name, c.text);
    if (c.kind == Change::kDelete) s[c.id] = std::nullopt;
  }
  return s;
}

// Reads the table's records by id.
inline std::map<std::string, std::pair<std::string, std::string>> read_table(DbTable* t, DbIndex* index) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  std::vector<char> buf(32767);  // the largest record fits
  char* f[5];
  auto str = [](const char* p) { return std::string(p != nullptr ? p : "<missing>"); };
  for (int16_t r = db_first(t, index); r == 1; r = db_next(t, index))
    if (db_read(t, index, f, buf.data(), static_cast<int16_t>(buf.size())) == 1)
      out[str(f[0])] = {str(f[1]), str(f[3])};
  return out;
}

// Every record of the table as the index walks it: two copies of one
// record count twice.
using Records = std::multimap<std::string, std::pair<std::string, std::string>>;
inline Records read_records(DbTable* t, DbIndex* index) {
  Records out;
  std::vector<char> buf(32767);  // the largest record fits
  char* f[5];
  auto str = [](const char* p) { return std::string(p != nullptr ? p : "<missing>"); };
  for (int16_t r = db_first(t, index); r == 1; r = db_next(t, index))
    if (db_read(t, index, f, buf.data(), static_cast<int16_t>(buf.size())) == 1)
      out.emplace(str(f[0]), std::make_pair(str(f[1]), str(f[3])));
  return out;
}

// The two files of an empty workload table, made by the tools' own routine
// once, on the disk, before any test turns the in-memory file layer on.
inline const std::pair<std::string, std::string>& empty_table_files() {
  static const std::pair<std::string, std::string> files = [] {
    TempDir dir;
    std::string error;
    EXPECT_TRUE(create_table(dir.path(), workload_table(), &error)) << error;
    return std::make_pair(read_file_bytes(data_path(dir.path(), workload_table())),
                          read_file_bytes(index_path(dir.path(), workload_table())));
  }();
  return files;
}

// What a recovered table shows against the workload, each kind counted
// once per record.
struct Verdict {
  int lost = 0;              // an acknowledged record missing, or in a state it never had
  int duplicated = 0;        // a record there more than once
  int resurrected = 0;       // a record whose deletion was acknowledged is back
  int foreign = 0;           // a record not acknowledged, in a state it never had
  int duplicates_whole = 0;  // of the duplicated: every copy is a state the record had
  int foreign_copies = 0;    // of the foreign: under a number never used, a state another record had
  std::string first;         // the first finding, in words
  bool clean() const { return lost + duplicated + resurrected + foreign == 0; }
};

// Compares the records (as a multiset) with the workload: every change up
// to `acked` holds; each record's state is the one it had then or one it
// took in the changes after, up to `tried`; no record is there twice.
inline Verdict judge_recovered(const std::vector<Change>& w, size_t acked, size_t tried, const Records& got) {
  Verdict v;
  auto note = [&](int* count, const std::string& what) {
    ++*count;
    if (v.first.empty()) v.first = what;
  };
  State base = state_after(w, acked);
  std::map<std::string, std::vector<std::optional<std::pair<std::string, std::string>>>> allowed;
  for (auto& [id, s] : base) allowed[id].push_back(s);
  for (size_t i = acked; i < tried && i < w.size(); ++i) {
    const Change& c = w[i];
    if (c.kind == Change::kFlush) continue;
    if (allowed.count(c.id) == 0) allowed[c.id].push_back(std::nullopt);  // not there before
    if (c.kind == Change::kDelete)
      allowed[c.id].push_back(std::nullopt);
    else
      allowed[c.id].push_back(std::make_pair(c.name, c.text));
  }
  for (auto& [id, options] : allowed) {
    size_t copies = got.count(id);
    if (copies > 1) {
      note(&v.duplicated, "record " + id + " is there " + std::to_string(copies) + " times");
      bool every_copy_allowed = true;  // then a rule that keeps one copy recovers it
      for (auto [a, b] = got.equal_range(id); a != b; ++a) {
        bool one = false;
        for (auto& o : options) one = one || o == a->second;
        every_copy_allowed = every_copy_allowed && one;
      }
      if (every_copy_allowed) ++v.duplicates_whole;
    }
    std::optional<std::pair<std::string, std::string>> have;
    if (copies > 0) have = got.find(id)->second;
    bool ok = false;
    for (auto& o : options) ok = ok || o == have;
    if (ok) continue;
    auto it = base.find(id);
    const bool acked_live = it != base.end() && it->second.has_value();
    const bool acked_gone = it != base.end() && !it->second.has_value();
    std::string shown = have ? " (topic \"" + have->first + "\", " + std::to_string(have->second.size()) +
                                   " bytes of text: \"" + have->second.substr(0, 40) + "\")"
                             : "";
    if (acked_live)
      note(&v.lost, "record " + id + (have ? " has content it never had" + shown : " is missing"));
    else if (acked_gone)
      note(&v.resurrected, "record " + id + ", deleted, is back" + shown);
    else
      note(&v.foreign, "record " + id + ", never acknowledged, has content it never had" + shown);
  }
  for (auto& [id, rec] : got) {
    if (allowed.count(id) != 0) continue;
    note(&v.foreign, "record " + id + " was never written");
    bool copy = false;  // a rebuild keeps a second copy of a record under a number no record holds
    for (auto& [other, options] : allowed)
      for (auto& o : options) copy = copy || o == rec;
    v.foreign_copies += copy;
  }
  return v;
}

// The verdict holds to the promise: nothing lost, resurrected or in a state
// it never had, and no record twice (the rebuild keeps one of two whole
// copies).
inline bool verdict_kept(const Verdict& v) {
  return v.clean();
}

// The same, but an extra copy of a record under a number no record held,
// which a rebuild without the log keeps (and names) when a kill left an old
// block it cannot tell from a record of its own, is let through: it loses
// nothing.
inline bool verdict_kept_but_extra_copies(const Verdict& v) {
  return v.lost + v.duplicated + v.resurrected == 0 && v.foreign == v.foreign_copies;
}
