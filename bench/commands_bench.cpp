// SPDX-License-Identifier: MIT
// bench/commands_bench: the whole-database commands a user waits for, run as
// the programs they are, against SQLite doing the same on the same rows:
// `vu_diz search WORD` against an FTS5 MATCH (with the matches marked) and a
// LIKE scan, and `vu_diz export` against a SELECT of every row written as
// the same tab-separated lines. Each side is a process of its own (this
// program re-run in a child mode for SQLite, at 512-byte pages and a cache
// of 5 pages), its output going to /dev/null; repetitions are interleaved
// and reported as medians and paired ratios (ours / other, from the time
// the other takes over ours). With --callgrind each process is counted once
// under callgrind instead (instructions of the whole process).
//
//   commands_bench --vu-diz PATH [--verses N,N...] [--reps R] [--callgrind]
//   commands_bench --sqlite fts5|like|export DBFILE [WORD]   (a child)
//   commands_bench --make N DIR   (only our tables of N verses, in DIR)
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dbfiles/schema.h"
#include "recmgr/recmgr.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "commands_bench: %s\n", what.c_str());
  std::exit(2);
}

void sql(sqlite3* db, const char* s) {
  char* error = nullptr;
  if (sqlite3_exec(db, s, nullptr, nullptr, &error) != SQLITE_OK) die(std::string(s) + ": " + error);
}

struct Row {
  std::string topic, number, reference, text;
};

// N verses of KJV-like text: words drawn by Zipf's law (the k-th word
// with weight 1/k) from a vocabulary of common words, then made-up words of
// three syllables with a few real words among them (so that a word such as
// "wisdom" is in about one verse in a hundred); capitals at the start,
// commas and a full stop, 40 to 368 bytes; seven verses a topic.
std::vector<Row> make_rows(int n) {
  static const char* const kCommon[] = {
      "the",    "and",      "of",    "that",     "unto",          "he",        "shall",   "lord",   "god",
      "his",    "in",       "ye",    "for",      "him",           "them",      "not",     "they",   "which",
      "with",   "be",       "is",    "all",      "thou",          "thy",       "was",     "my",     "me",
      "said",   "hath",     "man",   "were",     "king",          "people",    "house",   "came",   "land",
      "son",    "children", "day",   "upon",     "israel",        "earth",     "before",  "heart",  "name",
      "father", "hand",     "faith", "grace",    "mercy",         "light",     "truth",   "spirit", "word",
      "life",   "love",     "peace", "glory",    "righteousness", "salvation", "kingdom", "heaven", "Lord's",
      "water",  "bread",    "fire",  "mountain", "city",          "servant",   "prophet", "temple"};
  static const char* const kRare[] = {
      "wilderness", "sheep", "vine",        "seed",   "harvest", "shepherd", "covenant", "sabbath",
      "blessed",    "holy",  "everlasting", "mighty", "wicked",  "humble",   "wisdom",   "understanding"};
  static const char* const kSyllables[] = {"ba", "ke", "lo", "mi", "nu", "ra", "se", "ti", "vo", "zu"};
  std::vector<std::string> vocabulary(std::begin(kCommon), std::end(kCommon));
  for (int k = 0; k < 1000; k++) {
    if (k % 60 == 30 && k / 60 < static_cast<int>(std::size(kRare))) vocabulary.push_back(kRare[k / 60]);
    vocabulary.push_back(std::string(kSyllables[k / 100]) + kSyllables[k / 10 % 10] + kSyllables[k % 10]);
  }
  std::vector<double> weights;
  for (size_t k = 0; k < vocabulary.size(); k++) weights.push_back(1.0 / static_cast<double>(k + 1));
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  std::mt19937 rng(7);
  std::vector<Row> rows;
  for (int i = 0; i < n; i++) {
    Row r{"Topic " + std::to_string(i / 7), std::to_string(i + 1),
          "Psalms " + std::to_string(i / 150 % 150 + 1) + ":" + std::to_string(i % 150 + 1), ""};
    size_t length = 40 + rng() % 329;
    while (r.text.size() < length) {
      std::string word = vocabulary[pick(rng)];
      if (r.text.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      if (r.text.size() + word.size() + 2 > length && !r.text.empty()) break;
      if (!r.text.empty()) r.text += rng() % 9 == 0 ? ", " : " ";
      r.text += word;
    }
    r.text += ".";
    rows.push_back(r);
  }
  return rows;
}

void make_ours(const std::string& dir, const std::vector<Row>& rows) {
  std::string error;
  for (const TableDef& t : verse_tables())
    if (!create_table(dir, t, &error)) die(error);
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  DbTable* topics = db_open(VERSE_KJV_TOPICS);
  DbTable* verses = db_open(VERSE_KJV_VERSES);
  if (topics == nullptr || verses == nullptr) die("the tables cannot be opened");
  for (const Row& r : rows) {
    if (std::stoi(r.number) % 7 == 1) {
      std::string number = std::to_string(std::stoi(r.topic.substr(6)) + 1);
      if (db_add(topics, nullptr, topic_record(r.topic.c_str(), number.c_str()).data()) != 1) die("db_add");
    }
    auto v = verse_record(r.number.c_str(), r.topic.c_str(), r.reference.c_str(), r.text.c_str());
    if (db_add(verses, nullptr, v.data()) != 1) die("db_add");
  }
  db_closeall();
  std::filesystem::current_path(old);
}

void make_sqlite(const std::string& file, const std::vector<Row>& rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("sqlite3_open");
  sql(db, "PRAGMA page_size=512");
  sql(db,
      "CREATE TABLE verses(topic TEXT, number TEXT, reference TEXT, text TEXT, PRIMARY KEY(topic, number))");
  sql(db, "CREATE VIRTUAL TABLE fts USING fts5(topic UNINDEXED, reference UNINDEXED, text)");
  sql(db, "BEGIN");
  sqlite3_stmt *add = nullptr, *fts = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO verses VALUES(?,?,?,?)", -1, &add, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO fts VALUES(?,?,?)", -1, &fts, nullptr);
  for (const Row& r : rows) {
    sqlite3_bind_text(add, 1, r.topic.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(add, 2, r.number.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(add, 3, r.reference.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(add, 4, r.text.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(add) != SQLITE_DONE) die("insert");
    sqlite3_reset(add);
    sqlite3_bind_text(fts, 1, r.topic.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(fts, 2, r.reference.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(fts, 3, r.text.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(fts) != SQLITE_DONE) die("insert fts");
    sqlite3_reset(fts);
  }
  sqlite3_finalize(add);
  sqlite3_finalize(fts);
  sql(db, "COMMIT");
  sql(db, "INSERT INTO fts(fts) VALUES('optimize')");
  sqlite3_close(db);
}

// The child: one query, its rows printed as the command prints its own.
int sqlite_child(const std::string& mode, const std::string& file, const std::string& word) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("sqlite3_open");
  sql(db, "PRAGMA cache_size=5");
  const char* q =
      mode == "fts5"   ? "SELECT topic, reference, highlight(fts, 2, '[', ']') FROM fts WHERE fts MATCH ?"
      : mode == "like" ? "SELECT topic, reference, text FROM verses WHERE text LIKE ?"
                       : "SELECT topic, number, reference, text FROM verses ORDER BY topic, number";
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, q, -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  std::string like = "%" + word + "%";
  if (mode == "fts5") sqlite3_bind_text(s, 1, word.c_str(), -1, SQLITE_STATIC);
  if (mode == "like") sqlite3_bind_text(s, 1, like.c_str(), -1, SQLITE_STATIC);
  size_t found = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    auto col = [&](int i) { return reinterpret_cast<const char*>(sqlite3_column_text(s, i)); };
    if (mode == "export")
      std::printf("%s\t%s\t%s\t%s\n", col(0), col(1), col(2), col(3));
    else
      std::printf("%s  %s  (KJV)\n    %s\n", col(0), col(1), col(2));
    found++;
  }
  if (mode != "export") std::printf("%zu verses found.\n", found);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return 0;
}

// Runs argv with its output to /dev/null: seconds elapsed (or, under
// callgrind, the instructions it counted).
double run(std::vector<std::string> argv, bool callgrind) {
  if (callgrind)
    argv.insert(argv.begin(), {"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"});
  std::string log = std::filesystem::temp_directory_path() / ("commands-bench-" + std::to_string(getpid()));
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    int err = callgrind ? open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : null;
    dup2(null, 1);
    dup2(err, 2);
    std::vector<char*> a;
    for (std::string& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) die(argv[0] + " failed");
  if (!callgrind) return seconds;
  FILE* f = std::fopen(log.c_str(), "r");
  char line[512];
  double count = 0;
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    const char* c = std::strstr(line, "Collected : ");
    if (c != nullptr) count = std::strtod(c + 12, nullptr);
  }
  if (f != nullptr) std::fclose(f);
  std::filesystem::remove(log);
  return count;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--sqlite")
    return sqlite_child(args[1], args.at(2), args.size() > 3 ? args[3] : "");
  if (args.size() == 3 && args[0] == "--make") {  // the verse tables alone, for a profile
    make_ours(args[2], make_rows(std::atoi(args[1].c_str())));
    return 0;
  }
  std::string vu_diz, word = "wisdom";
  std::vector<int> sizes{2000, 10000};
  int reps = 9;
  bool callgrind = false;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--vu-diz" && i + 1 < args.size()) {
      vu_diz = args[++i];
    } else if (args[i] == "--verses" && i + 1 < args.size()) {
      sizes.clear();
      for (const char* p = args[++i].c_str(); *p != '\0';) {
        sizes.push_back(std::atoi(p));
        p = std::strchr(p, ',') != nullptr ? std::strchr(p, ',') + 1 : p + std::strlen(p);
      }
    } else if (args[i] == "--reps" && i + 1 < args.size()) {
      reps = std::max(1, std::atoi(args[++i].c_str()));
    } else if (args[i] == "--word" && i + 1 < args.size()) {
      word = args[++i];
    } else if (args[i] == "--callgrind") {
      callgrind = true;
    } else {
      die("usage: commands_bench --vu-diz PATH [--verses N,N...] [--reps R] [--word W] [--callgrind]");
    }
  }
  if (vu_diz.empty()) die("name the vu_diz program with --vu-diz");
  std::string self = std::filesystem::canonical("/proc/self/exe");
  if (callgrind) reps = 1;
  std::printf("%s at 512-byte pages; each figure the median of %d runs%s\n",
              callgrind ? "instructions of the whole process (callgrind)" : "elapsed ms a command, SQLite",
              reps, callgrind ? "" : "; ratio: paired (the median of the per-run ratios other/ours)");
  for (int n : sizes) {
    std::string dir = (std::filesystem::temp_directory_path() / "deradu-commands-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) die("mkdtemp");
    std::vector<Row> rows = make_rows(n);
    make_ours(dir, rows);
    std::string lite = dir + "/lite.db";
    make_sqlite(lite, rows);
    size_t hits = 0;
    for (const Row& r : rows) hits += r.text.find(word) != std::string::npos ? 1 : 0;
    struct Job {
      std::string name;
      std::vector<std::string> argv;
    };
    const std::vector<Job> jobs{
        {"vu_diz search", {vu_diz, "search", "--translation", "KJV", word, dir}},
        {"sqlite fts5", {self, "--sqlite", "fts5", lite, word}},
        {"sqlite like", {self, "--sqlite", "like", lite, word}},
        {"vu_diz export", {vu_diz, "export", "--translation", "KJV", dir}},
        {"sqlite export", {self, "--sqlite", "export", lite}},
    };
    std::vector<std::vector<double>> t(jobs.size());
    for (int r = 0; r < reps; r++)
      for (size_t j = 0; j < jobs.size(); j++) t[j].push_back(run(jobs[j].argv, callgrind));
    auto paired = [&](size_t ours, size_t other) {
      std::vector<double> q;
      for (int r = 0; r < reps; r++)
        q.push_back(t[other][static_cast<size_t>(r)] / t[ours][static_cast<size_t>(r)]);
      return median(q);
    };
    std::printf("\nN = %d verses (\"%s\" in about %zu)\n", n, word.c_str(), hits);
    for (size_t j = 0; j < jobs.size(); j++) {
      double m = median(t[j]);
      if (callgrind)
        std::printf("  %-14s %12.0f\n", jobs[j].name.c_str(), m);
      else
        std::printf("  %-14s %8.2f ms\n", jobs[j].name.c_str(), m * 1000);
    }
    std::printf("  search: %.2fx FTS5, %.2fx LIKE; export: %.2fx SQLite%s\n", paired(0, 1), paired(0, 2),
                paired(3, 4), callgrind ? " (instructions, other/ours)" : " (paired)");
    // For bench/compare's report: one line a command, figures as measured.
    std::printf("result\t%s\t%d\t%zu\t%.6g\t%.6g\t%.6g\t%.4f\t%.4f\n",
                callgrind ? "search-instructions" : "search", n, hits, median(t[0]), median(t[1]),
                median(t[2]), paired(0, 1), paired(0, 2));
    std::printf("result\t%s\t%d\t%zu\t%.6g\t%.6g\t0\t%.4f\t0\n", callgrind ? "export-instructions" : "export",
                n, rows.size(), median(t[3]), median(t[4]), paired(3, 4));
    std::filesystem::remove_all(dir);
  }
  return 0;
}
