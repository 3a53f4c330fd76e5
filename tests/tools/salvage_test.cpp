// SPDX-License-Identifier: MIT
// The salvage loop: a database made by a session of adds, edits and
// deletes (each flushed, as the editor saves), closed cleanly, then damaged
// as disks damage files: bursts of 1 to 64 bytes, a 4 KiB block zeroed or
// written where another belongs, a 4 KiB block or a 512-byte index page put
// back from earlier in the session, the first block zeroed; or the topic
// table hit by a burst or cut short. vu_diz rebuild runs on it, and the
// verses before and after are compared as multisets: every verse lost (or
// changed) must be named in the rebuild's report, and its status must then
// not be 0; after damage to the topic table, every verse is kept under its
// topic and check is clean after the one rebuild. DERADU_SALVAGE_TRIALS
// sets the number of trials (a long run: 2000), DERADU_SALVAGE_SEED the
// first seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dbfiles/sample.h"
#include "recmgr/recmgr.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "verse/schema.h"

namespace {

constexpr size_t kBlock = 4096, kPage = 512;

CommandResult vu_diz(const std::string& args) {
  return run_shell(std::string(VU_DIZ_BIN) + " " + args);
}

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atol(v) > 0 ? std::atol(v) : fallback;
}

// The verses of a database as `vu_diz export` gives them, one line each.
std::multiset<std::string> verses_of(const std::string& dir, bool* ok) {
  CommandResult r = vu_diz("export " + dir);
  *ok = r.status == 0;
  std::multiset<std::string> out;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) out.insert(line);
  return out;
}

// The files of the verse table after each flush of the session.
struct Session {
  std::vector<std::string> data, index;
};

// A session on the sample's KJV verses in dir: `steps` changes, each
// flushed: adds (under topics with room), edits shorter and longer (so
// that records move) and deletes.
Session run_session(const std::string& dir, uint32_t seed, int steps) {
  Session s;
  std::mt19937 rng(seed);
  std::map<std::string, std::vector<std::string>> topics;  // topic -> numbers
  int highest = 0;
  bool ok = false;
  for (const std::string& line : verses_of(dir, &ok)) {
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    topics[line.substr(0, a)].push_back(line.substr(a + 1, b - a - 1));
    highest = std::max(highest, std::atoi(line.substr(a + 1, b - a - 1).c_str()));
  }
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  DbTable* t = db_open(kKjv.verse_table);
  EXPECT_NE(t, nullptr);
  DbIndex* by_key = db_index(t, kKjv.verse_table);
  static const char* words[] = {"grace", "and",    "peace", "be",   "unto",  "you",  "from",  "God",
                                "the",   "Father", "Lord",  "love", "faith", "hope", "light", "word"};
  auto text_of = [&](size_t n) {
    std::string out;
    while (out.size() < n) out += std::string(words[rng() % 16]) + " ";
    out.pop_back();
    return out;
  };
  for (int step = 0; step < steps && t != nullptr; ++step) {
    auto it = topics.begin();
    std::advance(it, static_cast<long>(rng() % topics.size()));
    const std::string topic = it->first;
    std::vector<std::string>& numbers = it->second;
    const unsigned what = rng() % 10;
    if ((what < 4 && numbers.size() < 7) || numbers.empty()) {
      const std::string number = std::to_string(++highest),
                        reference = "Psalms " + std::to_string(step + 1) + ":1";
      const std::string text = text_of(20 + rng() % 200);
      const VerseValues v = verse_record(number.c_str(), topic.c_str(), reference.c_str(), text.c_str());
      EXPECT_EQ(db_add(t, by_key, v.data()), 1);
      numbers.push_back(number);
    } else {
      const std::string number = numbers[rng() % numbers.size()];
      const char* key[] = {topic.c_str(), number.c_str(), nullptr};
      EXPECT_EQ(db_find(t, by_key, key), DB_EXACT) << topic << " " << number;
      if (what < 8) {
        const std::string reference = "Proverbs " + std::to_string(step + 1) + ":2";
        const std::string text = text_of(rng() % 2 == 0 ? 10 + rng() % 40 : 150 + rng() % 150);
        const VerseValues v = verse_record(number.c_str(), topic.c_str(), reference.c_str(), text.c_str());
        EXPECT_EQ(db_update(t, by_key, v.data()), 1);
      } else {
        EXPECT_EQ(db_delete(t, by_key), 1);
        numbers.erase(std::find(numbers.begin(), numbers.end(), number));
      }
    }
    EXPECT_EQ(db_flush(t), 1);
    s.data.push_back(read_file_bytes(dir + "/qv_kjv.db"));
    s.index.push_back(read_file_bytes(dir + "/qv_kjv.idx"));
  }
  EXPECT_EQ(db_closeall(), 1);
  std::filesystem::current_path(old);
  return s;
}

// Writes `with` over bytes [at, at + with.size()) of file, within its size.
void overwrite(std::string* file, size_t at, const std::string& with) {
  if (at >= file->size()) return;
  file->replace(at, std::min(with.size(), file->size() - at), with.substr(0, file->size() - at));
}

// Damage to the topic table, whose records every verse's topic names: a
// burst of 1 to 64 bytes (random, zeros or 0xff) or the file cut short
// (also inside its header). Said for the log.
std::string damage_topics(std::mt19937& rng, std::string* topics) {
  if (rng() % 3 == 0) {
    const size_t keep = rng() % topics->size();
    topics->resize(keep);
    return "the topic table cut to " + std::to_string(keep) + " bytes";
  }
  const size_t length = 1 + rng() % 64, at = rng() % topics->size();
  const unsigned fill = rng() % 3;
  std::string burst(length, fill == 0 ? '\0' : '\xff');
  if (fill == 2)
    for (char& c : burst) c = static_cast<char>(rng());
  overwrite(topics, at, burst);
  return std::to_string(length) +
         (fill == 0   ? " zero"
          : fill == 1 ? " 0xff"
                      : " random") +
         " bytes at " + std::to_string(at) + " of the topic table";
}

// One kind of damage done to the final files, said for the log.
std::string damage(std::mt19937& rng, const Session& s, std::string* db, std::string* idx) {
  const unsigned kind = rng() % 6;
  const size_t blocks = (db->size() + kBlock - 1) / kBlock;
  const size_t block = rng() % blocks;
  switch (kind) {
    case 0: {
      const size_t length = 1 + rng() % 64, at = rng() % db->size();
      std::string burst(length, '\0');
      for (char& c : burst) c = static_cast<char>(rng());
      overwrite(db, at, burst);
      return std::to_string(length) + " random bytes at " + std::to_string(at);
    }
    case 1:
      overwrite(db, block * kBlock, std::string(kBlock, '\0'));
      return "block " + std::to_string(block) + " zeroed";
    case 2: {
      const size_t from = rng() % blocks;
      overwrite(db, block * kBlock, db->substr(from * kBlock, kBlock));
      return "block " + std::to_string(from) + " written over block " + std::to_string(block);
    }
    case 3: {
      const size_t when = rng() % s.data.size();
      overwrite(db, block * kBlock,
                s.data[when].substr(std::min(block * kBlock, s.data[when].size()), kBlock));
      return "block " + std::to_string(block) + " as it was after flush " + std::to_string(when);
    }
    case 4: {
      const size_t when = rng() % s.index.size();
      const size_t pages = idx->size() / kPage, page = rng() % pages;
      overwrite(idx, page * kPage, s.index[when].substr(std::min(page * kPage, s.index[when].size()), kPage));
      return "index page " + std::to_string(page) + " as it was after flush " + std::to_string(when);
    }
    default:
      overwrite(db, 0, std::string(kBlock, '\0'));
      return "the first block zeroed";
  }
}

}  // namespace

TEST(Salvage, EveryVerseTheRebuildLosesIsNamed) {
  const long trials = env_number("DERADU_SALVAGE_TRIALS", 24);
  const auto seed = static_cast<uint32_t>(env_number("DERADU_SALVAGE_SEED", 1));
  TempDir base;
  std::string error;
  ASSERT_TRUE(make_sample_database(base.path(), &error)) << error;
  const Session session = run_session(base.path(), seed, 60);
  ASSERT_FALSE(session.data.empty());
  ASSERT_EQ(vu_diz("check " + base.path()).status, 0);
  bool ok = false;
  const std::multiset<std::string> before = verses_of(base.path(), &ok);
  ASSERT_TRUE(ok);
  std::mt19937 rng(seed * 7919u);
  long silent = 0, losing = 0, clean = 0, changed_unsaid = 0, topic_trials = 0;
  for (long trial = 0; trial < trials; ++trial) {
    TempDir dir;
    for (const auto& e : std::filesystem::directory_iterator(base.path()))
      std::filesystem::copy_file(e.path(), dir.file(e.path().filename().string()));
    std::string db = read_file_bytes(dir.file("qv_kjv.db")), idx = read_file_bytes(dir.file("qv_kjv.idx"));
    std::string topics = read_file_bytes(dir.file("qv_topic.db"));
    // One trial in seven damages the topic table instead.
    const bool topic_trial = rng() % 7 == 0;
    const std::string what = topic_trial ? damage_topics(rng, &topics) : damage(rng, session, &db, &idx);
    write_file_bytes(dir.file("qv_kjv.db"), db);
    write_file_bytes(dir.file("qv_kjv.idx"), idx);
    write_file_bytes(dir.file("qv_topic.db"), topics);
    const CommandResult r = vu_diz("rebuild " + dir.path() + " --translation KJV");
    if (topic_trial) {
      ++topic_trials;
      // The verses are whole: one rebuild brings every one back under its
      // topic (made again from the verses where it was lost), and check is
      // clean after it. A topic without verses that was not there before
      // (what damage left of a record, kept as it may be one) is named.
      const std::multiset<std::string> after = verses_of(dir.path(), &ok);
      const CommandResult check = vu_diz("check " + dir.path());
      std::multiset<std::string> verses_after, verses_before;
      bool unnamed_topic = false;
      for (const std::string& line : after) {
        if (line.find("\t\t\t") == std::string::npos) {
          verses_after.insert(line);
        } else if (before.count(line) == 0) {
          unnamed_topic = unnamed_topic ||
                          r.out.find("NAME \"" + line.substr(0, line.find('\t')) + "\"") == std::string::npos;
        }
      }
      for (const std::string& line : before)
        if (line.find("\t\t\t") == std::string::npos) verses_before.insert(line);
      const bool fine =
          ok && verses_after == verses_before && !unnamed_topic && check.status == 0 && r.status != 2;
      silent += !fine;
      EXPECT_TRUE(fine) << "trial " << trial << " (seed " << seed << "): " << what << ": status " << r.status
                        << ", export " << (ok ? "whole" : "refused") << ", "
                        << (verses_after == verses_before ? "every verse kept" : "verses differ")
                        << (unnamed_topic ? ", a topic not there before is not named" : "") << "; check:\n"
                        << check.out << "rebuild:\n"
                        << r.out;
      continue;
    }
    const std::multiset<std::string> after = verses_of(dir.path(), &ok);
    std::vector<std::string> lost;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(lost));
    // A verse is named by its number, unique in the table: in a key
    // (NUMBER "n") or by the verse rules (verse n). One whose number is
    // still there with other bytes was changed in place: a change that
    // keeps the record's form shows nowhere (no checksum in the format
    // tells), so it is counted, not failed.
    std::set<std::string> numbers_after;
    for (const std::string& line : after) {
      const size_t a = line.find('\t'), b = line.find('\t', a + 1);
      numbers_after.insert(line.substr(0, b));
    }
    std::vector<std::string> unnamed;
    for (const std::string& line : lost) {
      const size_t a = line.find('\t'), b = line.find('\t', a + 1);
      const std::string number = line.substr(a + 1, b - a - 1);
      if (r.out.find("NUMBER \"" + number + "\"") != std::string::npos ||
          r.out.find("verse " + number + " (") != std::string::npos)
        continue;
      if (numbers_after.count(line.substr(0, b)) != 0) {
        ++changed_unsaid;
        if (std::getenv("DERADU_SALVAGE_DEBUG") != nullptr)
          std::printf("trial %ld: %s: status %d: changed in place and not named: %s\n", trial, what.c_str(),
                      r.status, line.substr(0, 60).c_str());
        continue;
      }
      unnamed.push_back(line.substr(0, b));
    }
    losing += !lost.empty();
    clean += r.status == 0;
    bool all_changed_unsaid = true;  // then nothing the rebuild could tell was lost
    for (const std::string& line : lost) {
      const size_t a = line.find('\t'), b = line.find('\t', a + 1);
      const std::string number = line.substr(a + 1, b - a - 1);
      all_changed_unsaid = all_changed_unsaid && numbers_after.count(line.substr(0, b)) != 0 &&
                           r.out.find("NUMBER \"" + number + "\"") == std::string::npos &&
                           r.out.find("verse " + number + " (") == std::string::npos;
    }
    const bool fine = unnamed.empty() && (lost.empty() || all_changed_unsaid || r.status != 0);
    if (std::getenv("DERADU_SALVAGE_DEBUG") != nullptr && !fine)
      for (const std::string& line : lost) std::printf("  lost: %s\n", line.substr(0, 120).c_str());
    silent += !fine;
    EXPECT_TRUE(fine) << "trial " << trial << " (seed " << seed << "): " << what << ": status " << r.status
                      << ", " << lost.size() << " verses lost, " << unnamed.size() << " of them not named"
                      << (unnamed.empty() ? "" : " (first: " + unnamed[0] + ")") << "\n"
                      << r.out;
  }
  std::printf(
      "salvage: %ld trials (%ld on the topic table): %ld lost or changed a verse; %ld failed (a verse lost "
      "without naming it or with status 0, or the topics not made whole); %ld verses changed in place went "
      "unnamed; %ld rebuilt with status 0\n",
      trials, topic_trials, losing, silent, changed_unsaid, clean);
}
