// bench/compare: runs every engine on every workload at each N, several
// times, and reports medians, ratios to SQLite, I/O per operation and
// (under callgrind, N = 10,000) instructions per operation. With --report
// it writes docs/PERFORMANCE.md and its plots.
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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "bench/compare.h"
#include "bench/compare_report.h"
#include "platform/seam.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(x)
#endif

extern char** environ;

void measured(const std::string& label, const std::function<void()>& phase) {
  CALLGRIND_TOGGLE_COLLECT;
  phase();
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT(label.c_str());
}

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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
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
  times->wall.push_back(seconds([&] { measured(e.name() + "|" + workload, f); }));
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

// Runs this program again under callgrind at N = 10,000 and reads the
// instruction count of every measured phase.
void run_callgrind(Results* r, Meta* meta) {
  Scratch out;
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return;
  self[len] = '\0';
  std::string file = "--callgrind-out-file=" + out.path + "/cg.out";
  std::vector<std::string> args = {"valgrind", "--tool=callgrind", "--collect-atstart=no", file,
                                   self,       "--callgrind-pass"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, "valgrind", &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "bench/compare: valgrind is not installed; no instruction counts\n");
    return;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench/compare: the callgrind run failed\n");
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
    size_t bar = label.find('|');
    if (bar == std::string::npos || ir < 0) continue;
    std::string engine = label.substr(0, bar), workload = label.substr(bar + 1);
    if (engine == "editor") {
      meta->editor_instructions = ir;
      continue;
    }
    auto w = r->find(workload);
    if (w != r->end() && w->second.count(engine) != 0 && w->second[engine].count(kCallgrindN) != 0)
      w->second[engine][kCallgrindN].instr_per_op = ir / kCallgrindN;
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
    else if (a == "--callgrind-pass")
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
  run_editor(o, dir.path, &meta);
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
