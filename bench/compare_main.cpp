// SPDX-License-Identifier: MIT
// bench/compare: runs every engine on every workload at each N, several
// times, and reports medians, ratios to SQLite (of the medians and paired:
// the median of the per-repetition ratios), I/O per operation and (under
// callgrind, N = 10,000, and the 5-buffer lookups at 100,000) instructions
// per operation; the ascending insert at N = 1M on the 5-buffer engines for
// its goal; the durable editor session against SQLite, its syncs counted
// under strace; and bench/pool_sim's reads against the optimum. With
// --report it writes docs/PERFORMANCE.md and its plots.
//
//   compare_bench [--quick] [--report] [--out DIR] [--reps R] [--sizes N,N...] [--only ENGINE]
//   [--no-callgrind]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "bench/compare.h"
#include "bench/compare_report.h"
#include "platform/seam.h"

extern char** environ;

namespace {

struct Options {
  bool quick = false, report = false, callgrind = true, callgrind_pass = false;
  int reps = 5;
  std::string out = "docs";
  bool out_given = false;
  std::vector<int> sizes;  // empty: the standard ones
  std::string only;        // run only the engines whose name holds this
};

struct Scratch {
  std::string path;
  Scratch() {
    path = (std::filesystem::temp_directory_path() / "deradu-compare-XXXXXX").string();
    if (mkdtemp(path.data()) == nullptr) std::exit(2);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double cpu_seconds(const std::function<void()>& f) {
  timespec a, b;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  f();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
}

struct Times {
  std::vector<double> wall, user, system;
};

double tv(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// One timed phase: its elapsed and CPU time, and its I/O as the engine counts it.
template <typename Engine>
void phase(Engine& e, Results* r, const std::string& workload, int n, bool first, Times* times,
           const std::function<void()>& f) {
  IoCount before = e.io();
  rusage u0{}, u1{};
  getrusage(RUSAGE_SELF, &u0);
  times->wall.push_back(seconds([&] { measured(e.name() + "|" + workload + "|" + std::to_string(n), f); }));
  getrusage(RUSAGE_SELF, &u1);
  times->user.push_back(tv(u1.ru_utime) - tv(u0.ru_utime));
  times->system.push_back(tv(u1.ru_stime) - tv(u0.ru_stime));
  if (first) {
    IoCount after = e.io();
    Figure& fig = (*r)[workload][e.name()][n];
    fig.reads_per_op = static_cast<double>(after.reads - before.reads) / n;
    fig.writes_per_op = static_cast<double>(after.writes - before.writes) / n;
  }
}

void store(Figure* f, const Times& t, int n) {
  f->ops_per_sec = n / median(t.wall);
  f->rep_wall = t.wall;
  f->user_us = median(t.user) * 1e6 / n;
  f->system_us = median(t.system) * 1e6 / n;
}

// Repetitions at N: more for small N, whose phases last only milliseconds.
int reps_at(const Options& o, int n) {
  if (o.reps <= 1) return o.reps;
  int scale = n >= 10000 ? 1 : 10000 / n;
  return o.reps * (scale > 10 ? 10 : scale);
}

// Repetitions go round every engine in turn, so that a slower moment of
// the machine falls on all of them alike.
void run_kv(const Options& o, const std::vector<int>& sizes, const std::string& dir, Results* r, Meta* meta) {
  std::vector<std::unique_ptr<KvEngine>> engines;
  for (auto& e : kv_engines())
    if (e->name().find(o.only) != std::string::npos) engines.push_back(std::move(e));
  for (int n : sizes) {
    auto keys = make_keys(n);
    std::vector<size_t> ascending;
    for (size_t i = 0; i < keys.size(); ++i) ascending.push_back(i);
    const auto ins = shuffled(keys.size(), 1), look = shuffled(keys.size(), 2),
               del = shuffled(keys.size(), 3);
    std::map<std::string, std::map<std::string, Times>> t;  // engine, workload
    for (int rep = 0; rep < reps_at(o, n); ++rep) {
      const bool first = rep == 0;
      for (auto& e : engines) {
        auto& et = t[e->name()];
        e->open_fresh(dir);
        phase(*e, r, kInsertRandom, n, first, &et[kInsertRandom], [&] { e->insert(keys, ins); });
        if (first) (*r)[kLookup][e->name()][n].height = e->height();
        phase(*e, r, kLookup, n, first, &et[kLookup], [&] { e->find(keys, look); });
        int64_t seen = 0;
        phase(*e, r, kScan, n, first, &et[kScan], [&] { seen = e->scan(); });
        if (seen != n) {
          std::fprintf(stderr, "bench/compare: %s scanned %lld of %d\n", e->name().c_str(),
                       static_cast<long long>(seen), n);
          std::exit(2);
        }
        phase(*e, r, kDelete, n, first, &et[kDelete], [&] { e->erase(keys, del); });
        e->close();
        e->open_fresh(dir);
        phase(*e, r, kInsertAscending, n, first, &et[kInsertAscending], [&] { e->insert(keys, ascending); });
        e->close();
      }
    }
    for (auto& e : engines) {
      for (auto& [w, times] : t[e->name()]) store(&(*r)[w][e->name()][n], times, n);
      meta->budgets[e->name()] = e->budget();
    }
    std::fprintf(stderr, "  key-value N=%d done\n", n);
  }
}

void run_records(const Options& o, const std::vector<int>& sizes, const std::string& dir, Results* r) {
  std::vector<std::unique_ptr<RecordEngine>> engines;
  for (auto& e : record_engines())
    if (e->name().find(o.only) != std::string::npos) engines.push_back(std::move(e));
  for (int n : sizes) {
    auto v = make_verses(n);
    const auto add = shuffled(v.size(), 4), look = shuffled(v.size(), 5), upd = shuffled(v.size(), 6),
               del = shuffled(v.size(), 7);
    std::map<std::string, std::map<std::string, Times>> t;
    for (int rep = 0; rep < reps_at(o, n); ++rep) {
      const bool first = rep == 0;
      for (auto& e : engines) {
        auto& et = t[e->name()];
        e->open_fresh(dir);
        phase(*e, r, kAdd, n, first, &et[kAdd], [&] { e->add(v, add); });
        phase(*e, r, kFindRead, n, first, &et[kFindRead], [&] { e->find_read(v, look); });
        phase(*e, r, kUpdate, n, first, &et[kUpdate], [&] { e->update(v, upd); });
        phase(*e, r, kUpdateSame, n, first, &et[kUpdateSame],
              [&] { e->update_all(v, upd, RecordEngine::kSameLength); });
        phase(*e, r, kUpdateLonger, n, first, &et[kUpdateLonger],
              [&] { e->update_all(v, upd, RecordEngine::kLonger); });
        phase(*e, r, kRecDelete, n, first, &et[kRecDelete], [&] { e->erase(v, del); });
        e->close();
      }
    }
    for (auto& e : engines)
      for (auto& [w, times] : t[e->name()]) store(&(*r)[w][e->name()][n], times, n);
    std::fprintf(stderr, "  records N=%d done\n", n);
  }
}

void run_editor(const Options& o, const std::string& dir, Meta* meta) {
  const std::string db = dir + "/editor";
  editor_setup(db);
  pf_set_durable(true);
  std::vector<double> cpu, wall;
  for (int i = 0; i < (o.quick ? 2 : 30); ++i) {
    wall.push_back(seconds([&] {
      cpu.push_back(cpu_seconds([&] { measured("editor|session", [&] { editor_session(db); }); }));
    }));
  }
  meta->editor_cpu_us = median(cpu) * 1e6;
  meta->editor_wall_us = median(wall) * 1e6;
}

// The ascending and the random insert at N = 1M for the goals, on the
// 5-buffer engines, when the sizes of the run leave it out.
void run_ascending_goal(const Options& o, const std::string& dir, Results* r) {
  std::vector<std::unique_ptr<KvEngine>> engines;
  for (auto& e : kv_engines())
    if (e->name() == "ours-5" || e->name() == "sqlite-5") engines.push_back(std::move(e));
  const int n = kAscendingGoalN;
  auto keys = make_keys(n);
  std::vector<size_t> ascending(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) ascending[i] = i;
  const auto random = shuffled(keys.size(), 1);
  std::map<std::string, Times> t, tr;
  for (int rep = 0; rep < std::max(3, o.reps); ++rep)
    for (auto& e : engines) {
      e->open_fresh(dir);
      phase(*e, r, kInsertAscending, n, rep == 0, &t[e->name()], [&] { e->insert(keys, ascending); });
      e->close();
      e->open_fresh(dir);
      phase(*e, r, kInsertRandom, n, rep == 0, &tr[e->name()], [&] { e->insert(keys, random); });
      e->close();
    }
  for (auto& e : engines) {
    store(&(*r)[kInsertAscending][e->name()][n], t[e->name()], n);
    store(&(*r)[kInsertRandom][e->name()][n], tr[e->name()], n);
  }
  std::fprintf(stderr, "  insert ascending and random N=%d done\n", n);
}

bool at_n(const Results& r, const std::string& w, const std::string& e, int n) {
  auto a = r.find(w);
  if (a == r.end()) return false;
  auto b = a->second.find(e);
  return b != a->second.end() && b->second.count(n) != 0;
}

std::string self_path() {
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) bench_die("cannot find this program's path");
  self[len] = '\0';
  return self;
}

// Runs a program to its end, its output to out ("" keeps ours), its
// errors to /dev/null. Returns false when it cannot start or fails.
bool run_program(std::vector<std::string> args, const std::string& out) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!out.empty()) posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  int spawned = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sync system calls (fsync, fdatasync, sync_file_range, syncfs, msync) of
// one durable session run by a child under strace -f -c, counted by the
// kernel's own system call boundary alike for both engines: SQLite's
// directory syncs included, nothing preloaded. -1 when strace cannot run.
double count_syncs(const std::string& engine, const std::string& dir, int saves) {
  const std::string out = dir + "/strace.txt";
  // A sanitized build's leak check refuses to run under ptrace and would fail the child.
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(), 1);
  if (!run_program({"strace", "-f", "-c", "-e", "trace=fsync,fdatasync,sync_file_range,syncfs,msync", "-o",
                    out, self_path(), "--sync-pass", engine, dir, std::to_string(saves)},
                   "/dev/null"))
    return -1;
  std::ifstream in(out);
  std::string line;
  double calls = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // "% time seconds usecs/call calls [errors] syscall"
    if (w.size() >= 5 && w.back() != "total" && w.back() != "syscall" && std::isdigit(w[3][0]))
      calls += std::atof(w[3].c_str());
  }
  return calls;
}

// The disk's sync latency where the durable session runs: the median of
// 50 rounds of one 512-byte write and fdatasync of a file in dir.
double sync_latency_us(const std::string& dir) {
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/sync-latency";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return -1;
  char block[512] = {};
  std::vector<double> us;
  for (int i = 0; i < 50; ++i) {
    block[0] = static_cast<char>(i);
    auto start = std::chrono::steady_clock::now();
    if (pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block) || fdatasync(fd) != 0) break;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  close(fd);
  std::filesystem::remove(path);
  return us.size() == 50 ? median(us) : -1;
}

// bench/commands_bench (vu_diz search and export against SQLite at 2,000
// and 10,000 verses, timed and under callgrind) and bench/practice_bench's
// start at 10,000 cards, both beside this program; their figures for the
// report, their text kept.
void run_commands(const Options& o, const std::string& dir, Meta* meta) {
  const std::string here = std::filesystem::path(self_path()).parent_path().string();
  const std::string vu_diz = here + "/../vu_diz", out = dir + "/commands.txt";
  auto read_results = [&](const std::string& file) {
    std::ifstream in(file);
    std::string text;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("result\t", 0) != 0) {
        text += line + "\n";
        continue;
      }
      std::vector<std::string> w;
      for (std::stringstream f(line); std::getline(f, line, '\t');) w.push_back(line);
      if (w.size() < 9) continue;
      std::vector<double> v;
      for (size_t i = 3; i < w.size(); ++i) v.push_back(std::atof(w[i].c_str()));
      meta->commands[{w[1], std::atoi(w[2].c_str())}] = v;
    }
    return text;
  };
  const std::string reps = std::to_string(o.quick ? 1 : std::max(9, o.reps));
  if (run_program({here + "/commands_bench", "--vu-diz", vu_diz, "--reps", reps}, out))
    meta->commands_text = read_results(out);
  if (o.callgrind && run_program({here + "/commands_bench", "--vu-diz", vu_diz, "--callgrind"}, out))
    meta->commands_text += read_results(out);
  const std::string json = dir + "/practice.json";
  if (run_program({here + "/practice_bench", "--benchmark_filter=SessionStart", "--benchmark_format=json"},
                  json)) {
    std::ifstream in(json);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    auto number = [&](const std::string& name) {
      size_t at = text.find("\"" + name + "\":");
      return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + name.size() + 3);
    };
    meta->practice_ms = number("real_time") / 1e3;  // microseconds in its report
    meta->practice_reads = number("reads_cold");
  }
  std::fprintf(stderr, "  commands and practice start done\n");
}

// The durable editor session, ours and SQLite's in turn (which goes
// first alternates), each repetition on freshly set-up tables; then the
// syncs of one session of each, counted under strace.
void run_durable(const Options& o, const std::string& dir, Meta* meta) {
  const std::string d = dir + "/durable";
  const int saves = o.quick ? 6 : 60, reps = o.quick ? 1 : std::max(9, o.reps);
  meta->durable_saves = saves;
  auto once = [&](Meta::DurableSide* side, const std::function<void()>& session) {
    durable_setup(d);
    double cpu = 0;
    side->wall.push_back(seconds([&] { cpu = cpu_seconds(session); }));
    side->cpu.push_back(cpu);
  };
  for (int rep = 0; rep < reps; ++rep) {
    auto ours = [&] {
      once(&meta->durable_ours, [&] {
        const int64_t before = pf_stats().syncs;
        meta->durable_syncs_per_save.clear();
        durable_ours(d, saves, &meta->durable_syncs_per_save);
        meta->durable_ours.platform_syncs = static_cast<double>(pf_stats().syncs - before);
      });
    };
    auto lite = [&] { once(&meta->durable_sqlite, [&] { durable_sqlite(d, saves); }); };
    auto wal = [&] { once(&meta->durable_wal, [&] { durable_sqlite(d, saves, true); }); };
    // Each goes first, second and last in turn.
    if (rep % 3 == 0)
      ours(), lite(), wal();
    else if (rep % 3 == 1)
      lite(), wal(), ours();
    else
      wal(), ours(), lite();
  }
  meta->sync_latency_us = sync_latency_us(d);
  for (Meta::DurableSide* side : {&meta->durable_ours, &meta->durable_sqlite, &meta->durable_wal}) {
    const std::string engine = side == &meta->durable_ours  ? "ours"
                               : side == &meta->durable_wal ? "sqlite-wal"
                                                            : "sqlite";
    durable_setup(d);
    side->syncs = count_syncs(engine, d, saves);
    durable_setup(d);
    side->fixed_syncs = count_syncs(engine, d, 0);
  }
  meta->sync_counter = meta->durable_ours.syncs >= 0 && meta->durable_sqlite.syncs >= 0
                           ? "strace -f -c"
                           : "the platform layer's count (strace could not run; SQLite's not counted)";
  std::filesystem::remove_all(d);
  std::fprintf(stderr, "  durable editor session done\n");
}

// The import of 996 verses in 143 topics into an empty database: the real
// vu_diz import (its write-ahead log, batches of 500) against SQLite's
// import of the same file in one transaction with synchronous=FULL, with
// its write-ahead log and with its rollback journal. Each is a process of
// its own (this program with --import-pass for SQLite), started and timed
// alike, the three in turn, each going first, second and last in turn, on
// a new database each time; then the syncs of one run of each under strace.
void run_import(const Options& o, const std::string& dir, Meta* meta) {
  const std::string d = dir + "/import", file = d + "/verses.tsv", db = d + "/db";
  const std::string vu_diz = std::filesystem::path(self_path()).parent_path().string() + "/../vu_diz";
  std::filesystem::create_directories(d);
  meta->import_verses = 996;
  std::ofstream(file) << import_file_text(meta->import_verses);
  auto fresh = [&] {
    std::filesystem::remove_all(db);
    if (!run_program({vu_diz, "create", db}, "/dev/null")) bench_die("vu_diz create");
  };
  const std::vector<std::string> ours = {vu_diz, "import", file, db};
  auto lite = [&](bool wal) {
    return std::vector<std::string>{self_path(), "--import-pass", wal ? "sqlite-wal" : "sqlite",
                                    d + "/lite.db", file};
  };
  auto once = [&](Meta::DurableSide* side, const std::vector<std::string>& args) {
    fresh();
    bool ran = false;
    side->wall.push_back(seconds([&] { ran = run_program(args, "/dev/null"); }));
    if (!ran) bench_die("import: " + args[0] + " failed");
  };
  const int reps = o.quick ? 1 : std::max(9, o.reps);
  for (int rep = 0; rep < reps; ++rep) {
    auto a = [&] { once(&meta->import_ours, ours); };
    auto b = [&] { once(&meta->import_wal, lite(true)); };
    auto c = [&] { once(&meta->import_sqlite, lite(false)); };
    if (rep % 3 == 0)
      a(), b(), c();
    else if (rep % 3 == 1)
      b(), c(), a();
    else
      c(), a(), b();
  }
  auto syncs = [&](const std::vector<std::string>& args) {
    fresh();
    const std::string out = d + "/strace.txt";
    std::vector<std::string> traced = {
        "strace", "-f", "-c", "-e", "trace=fsync,fdatasync,sync_file_range,syncfs,msync", "-o", out};
    traced.insert(traced.end(), args.begin(), args.end());
    if (!run_program(traced, "/dev/null")) return -1.0;
    std::ifstream in(out);
    double calls = 0;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      if (w.size() >= 5 && w.back() != "total" && w.back() != "syscall" && std::isdigit(w[3][0]))
        calls += std::atof(w[3].c_str());
    }
    return calls;
  };
  meta->import_ours.syncs = syncs(ours);
  meta->import_wal.syncs = syncs(lite(true));
  meta->import_sqlite.syncs = syncs(lite(false));
  std::filesystem::remove_all(d);
  std::fprintf(stderr, "  import of %d verses done\n", meta->import_verses);
}

// bench/pool_sim at 5 buffers: every workload at each N up to 100k, and
// beyond that (its recorded pin sequence grows with N) the ascending
// insert only, also at the goal's N = 1M: our reads per operation, and
// those of the same sequence under least-recently-used reuse and under
// the optimum.
void run_pool_sim(const std::vector<int>& sizes, const std::string& dir, Results* r) {
  std::string small, large;
  for (int n : sizes) (n <= kGoalN ? small : large) += "," + std::to_string(n);
  if (at_n(*r, kInsertAscending, "ours-5", kAscendingGoalN) &&
      large.find(std::to_string(kAscendingGoalN)) == std::string::npos)
    large += "," + std::to_string(kAscendingGoalN);
  std::string sim = self_path();
  sim = sim.substr(0, sim.rfind('/') + 1) + "pool_sim";
  const std::string out = dir + "/pool_sim.txt";
  std::vector<std::vector<std::string>> runs;
  if (!small.empty()) runs.push_back({sim, "--sizes", small.substr(1)});
  if (!large.empty()) runs.push_back({sim, "--sizes", large.substr(1), "--only", "ascending"});
  for (const auto& args : runs) {
    if (!run_program(args, out)) {
      std::fprintf(stderr, "bench/compare: %s did not run; no optimum column\n", sim.c_str());
      return;
    }
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      // "WORKLOAD/N pins real LRU optimum LRU/opt"
      size_t slash = line.find('/');
      if (slash == std::string::npos) continue;
      std::istringstream rest(line.substr(slash + 1));
      int n = 0;
      double pins, real, lru, opt;
      if (!(rest >> n >> pins >> real >> lru >> opt)) continue;
      Figure& f = (*r)[line.substr(0, slash)]["ours-5"][n];
      f.pool_pins = pins, f.pool_reads = real, f.lru_reads = lru, f.opt_reads = opt;
    }
  }
}

// Runs this program again under callgrind at N = 10,000 (and the lookups
// of the 5-buffer engines at the goals' N) and reads the instruction count
// of every measured phase.
void run_callgrind(Results* r, Meta* meta) {
  Scratch out;
  if (!run_program({"valgrind", "--tool=callgrind", "--collect-atstart=no",
                    "--callgrind-out-file=" + out.path + "/cg.out", self_path(), "--callgrind-pass"},
                   "/dev/null")) {
    std::fprintf(stderr, "bench/compare: the callgrind run failed (is valgrind installed?)\n");
    return;
  }
  for (const auto& entry : std::filesystem::directory_iterator(out.path)) {
    std::ifstream in(entry.path());
    std::string line, label;
    double ir = -1;
    while (std::getline(in, line)) {
      const std::string trigger = "desc: Trigger: Client Request: ";
      if (line.rfind(trigger, 0) == 0) label = line.substr(trigger.size());
      if (line.rfind("summary: ", 0) == 0) ir = std::atof(line.c_str() + 9);
    }
    // "ENGINE|WORKLOAD|N", or "editor|session"
    size_t bar = label.find('|'), bar2 = label.rfind('|');
    if (bar == std::string::npos || ir < 0) continue;
    std::string engine = label.substr(0, bar);
    if (engine == "editor") {
      meta->editor_instructions = ir;
      continue;
    }
    if (bar2 == bar) continue;
    std::string workload = label.substr(bar + 1, bar2 - bar - 1);
    const int n = std::atoi(label.c_str() + bar2 + 1);
    auto w = r->find(workload);
    if (w != r->end() && w->second.count(engine) != 0 && n > 0) w->second[engine][n].instr_per_op = ir / n;
  }
}

// Under callgrind: the random lookups of the 5-buffer engines at the
// goals' N, only the lookups measured.
void callgrind_lookups(const std::string& dir, Results* r) {
  auto keys = make_keys(kGoalN);
  const auto ins = shuffled(keys.size(), 1), look = shuffled(keys.size(), 2);
  for (auto& e : kv_engines()) {
    if (e->name() != "ours-5" && e->name() != "sqlite-5") continue;
    e->open_fresh(dir);
    e->insert(keys, ins);
    measured(e->name() + "|" + kLookup + "|" + std::to_string(kGoalN), [&] { e->find(keys, look); });
    e->close();
    (*r)[kLookup][e->name()][kGoalN];
  }
}

std::string machine() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, model = "unknown processor";
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  utsname u{};
  uname(&u);
  std::ostringstream s;
  s << model << ", " << sysconf(_SC_NPROCESSORS_ONLN) << " processors, "
    << (sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE) >> 30) << " GiB; " << u.sysname << " " << u.release
    << "; g++ " << __VERSION__;
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick")
      o.quick = true, o.reps = 1, o.callgrind = false;
    else if (a == "--report")
      o.report = true;
    else if (a == "--no-callgrind")
      o.callgrind = false;
    else if (a == "--sync-pass" && i + 3 < argc) {
      // one durable session of ENGINE in DIR, set up, with SAVES saves (under strace)
      const std::string engine = argv[i + 1], d = argv[i + 2];
      const int saves = std::atoi(argv[i + 3]);
      if (engine == "ours")
        durable_ours(d, saves);
      else
        durable_sqlite(d, saves, engine == "sqlite-wal");
      return 0;
    } else if (a == "--import-pass" && i + 3 < argc) {
      // SQLite's import of FILE into PATH, ENGINE sqlite or sqlite-wal
      import_sqlite(argv[i + 2], argv[i + 3], std::string(argv[i + 1]) == "sqlite-wal");
      return 0;
    } else if (a == "--callgrind-pass")
      o.callgrind_pass = true, o.reps = 1;
    else if (a == "--reps" && i + 1 < argc)
      o.reps = std::max(1, std::atoi(argv[++i]));
    else if (a == "--only" && i + 1 < argc)
      o.only = argv[++i];
    else if (a == "--sizes" && i + 1 < argc) {
      for (std::stringstream list(argv[++i]); std::getline(list, a, ',');)
        o.sizes.push_back(std::max(1, std::atoi(a.c_str())));
    } else if (a == "--out" && i + 1 < argc)
      o.out = argv[++i], o.out_given = true;
    else {
      std::fprintf(stderr,
                   "usage: compare_bench [--quick] [--report] [--out DIR] [--reps R] [--sizes N,N...] "
                   "[--only ENGINE] [--no-callgrind]\n");
      return 2;
    }
  }
  Scratch dir;
  Results r;
  Meta meta;
  // SQLite and Berkeley DB run without syncing (synchronous=OFF; no
  // DB_TXN), so our flushes do not sync either: every engine writes the
  // same pages to the system's cache. The editor's session syncs as it
  // does for the user.
  pf_set_durable(false);
  if (o.callgrind_pass) {
    run_kv(o, {kCallgrindN}, dir.path, &r, &meta);
    run_records(o, {kCallgrindN}, dir.path, &r);
    callgrind_lookups(dir.path, &r);
    Options once = o;
    once.quick = true;
    run_editor(once, dir.path, &meta);
    return 0;
  }
  const std::vector<int> sizes = !o.sizes.empty() ? o.sizes
                                 : o.quick        ? std::vector<int>{1000}
                                                  : std::vector<int>{1000, 10000, 100000};
  meta.machine = machine();
  meta.sqlite = sqlite_version();
  meta.bdb = bdb_version();
  meta.reps = o.reps;
  char date[32];
  time_t now = time(nullptr);
  strftime(date, sizeof date, "%Y-%m-%d", gmtime(&now));
  meta.date = date;
  std::fprintf(stderr, "key-value workloads\n");
  run_kv(o, sizes, dir.path, &r, &meta);
  std::fprintf(stderr, "record workloads\n");
  run_records(o, sizes, dir.path, &r);
  if (std::find(sizes.begin(), sizes.end(), kAscendingGoalN) == sizes.end() && !o.quick)
    run_ascending_goal(o, dir.path, &r);
  run_editor(o, dir.path, &meta);
  std::fprintf(stderr, "durable editor session\n");
  run_durable(o, dir.path, &meta);
  std::fprintf(stderr, "import of verses\n");
  run_import(o, dir.path, &meta);
  std::fprintf(stderr, "whole-database commands and the practice start\n");
  run_commands(o, dir.path, &meta);
  std::fprintf(stderr, "the pool simulator\n");
  run_pool_sim(sizes, dir.path, &r);
  if (o.callgrind) {
    std::fprintf(stderr, "instruction counts under callgrind\n");
    run_callgrind(&r, &meta);
  }
  std::string notes;
  if (std::ifstream in("bench/compare_notes.md"); in) notes.assign(std::istreambuf_iterator<char>(in), {});
  const std::string text = report_markdown(r, meta, sizes, notes);
  if (o.report || o.out_given) {
    std::filesystem::create_directories(o.out + "/perf");
    for (const auto& [file, svg] : report_plots(r, sizes)) std::ofstream(o.out + "/perf/" + file) << svg;
    std::ofstream(o.out + "/PERFORMANCE.md") << text;
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}
