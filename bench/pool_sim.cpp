// SPDX-License-Identifier: MIT
// bench/pool_sim: runs the benchmark workloads of bench/compare on our
// B-tree library and record manager at 5 buffers, records the pool's pin
// and release sequence, and replays it under least-recently-used reuse
// (the pool's own rule: its count must equal the pool's real reads) and
// under the clairvoyant optimum (on a miss, reuse the unpinned buffer
// whose page is pinned again furthest in the future). It prints page
// reads per operation for each, per phase.
//
//   pool_sim [--sizes N,N...] [--buffers B] [--only kv|ascending|records|editor] [--digest] [--no-trace]
//            [--trace-out FILE]
//
// --digest prints a digest of every file after each phase that ends with
// a flush, so that two builds can be shown to write the same bytes.
// --no-trace runs the workloads without recording (for callgrind, whose
// measured phases are marked as in bench/compare).
// --trace-out writes the recorded events of every phase, one a line
// ("phase NAME", "g FD PAGE HIT", "n FD PAGE", "r FD PAGE", "t FD PAGE", "c FD").
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/compare.h"
#include "btree/pool.h"
#include "platform/seam.h"

namespace {

struct Event {
  char kind;  // 'g' pin of a read page, 'n' pin of a new page, 'r' release, 't' touch, 'c' file closed
  int fd;
  int32_t page;
  bool hit;  // 'g': the pool had the page
};

std::vector<Event> g_events;
bool g_tracing = true;

void record(int event, int fd, int32_t page, bool hit) {
  if (!g_tracing) return;
  static const char kinds[] = {'g', 'n', 'r', 'c', 't'};
  g_events.push_back(Event{kinds[event], fd, page, hit});
}

struct Phase {
  std::string name;
  int ops;
  size_t first, last;  // events [first, last)
  int64_t real_reads;
};

std::vector<Phase> g_phases;
std::string g_current;

uint64_t key_of(int fd, int32_t page) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(fd)) << 32) | static_cast<uint32_t>(page);
}

// Replays the whole sequence with `buffers` buffers; reads[i] counts the
// misses of phase i. optimal: Belady's choice among unpinned buffers.
std::vector<int64_t> replay(const std::vector<Event>& ev, int buffers, bool optimal) {
  // next[i]: index of the next pin of the same page after event i (or huge).
  std::vector<size_t> next(ev.size(), SIZE_MAX);
  if (optimal) {
    std::map<uint64_t, size_t> seen;
    for (size_t i = ev.size(); i-- > 0;) {
      if (ev[i].kind != 'g' && ev[i].kind != 'n') continue;
      uint64_t k = key_of(ev[i].fd, ev[i].page);
      auto it = seen.find(k);
      next[i] = it == seen.end() ? SIZE_MAX : it->second;
      seen[k] = i;
    }
  }
  struct Buf {
    bool used = false;
    uint64_t key = 0;
    int fd = -1;
    int pins = 0;
    size_t stamp = 0;            // last use (LRU: smaller is older)
    size_t next_use = SIZE_MAX;  // optimal: next pin of its page (none: free)
  };
  std::vector<Buf> pool(static_cast<size_t>(buffers));
  std::vector<int64_t> reads(g_phases.size(), 0);
  size_t phase = 0;
  size_t clock = 1;
  for (size_t i = 0; i < ev.size(); ++i) {
    while (phase + 1 < g_phases.size() && i >= g_phases[phase].last) ++phase;
    const Event& e = ev[i];
    if (e.kind == 'c') {
      for (Buf& b : pool)
        if (b.used && b.fd == e.fd) b.used = false, b.pins = 0, b.next_use = SIZE_MAX;
      continue;
    }
    uint64_t k = key_of(e.fd, e.page);
    Buf* found = nullptr;
    for (Buf& b : pool)
      if (b.used && b.key == k) found = &b;
    if (e.kind == 'r') {
      if (found != nullptr && found->pins > 0) --found->pins, found->stamp = clock++;
      continue;
    }
    if (e.kind == 't') {  // a hint to least-recently-used order; the optimum needs none
      if (found != nullptr) found->stamp = clock++;
      continue;
    }
    if (found == nullptr) {
      // Least recently used: the unpinned buffer nearest the head, free or
      // not, as the pool takes it. Optimum: a free buffer, else the page
      // pinned again last.
      Buf* victim = nullptr;
      for (Buf& b : pool) {
        if (b.pins > 0) continue;
        if (victim == nullptr)
          victim = &b;
        else if (optimal ? b.next_use > victim->next_use : b.stamp < victim->stamp)
          victim = &b;
      }
      if (victim == nullptr) continue;  // every buffer pinned: the pool refuses the same way
      victim->used = true;
      victim->key = k;
      victim->fd = e.fd;
      victim->pins = 0;
      found = victim;
      if (e.kind == 'g' && i >= g_phases[phase].first && i < g_phases[phase].last) ++reads[phase];
    }
    ++found->pins;
    found->stamp = clock++;
    found->next_use = next[i];
  }
  return reads;
}

uint64_t fnv(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

void digest(const std::string& label, const std::string& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::printf("digest %-28s %-14s %9zu %016llx\n", label.c_str(), p.filename().string().c_str(),
                s.str().size(), static_cast<unsigned long long>(fnv(s.str())));
  }
}

// One phase of ops operations: its events, its real reads, and its mark for callgrind.
void phase(const std::string& name, int ops, const std::function<void()>& f) {
  Phase p{name, ops, g_events.size(), 0, pool_stats.reads};
  measured(name, f);
  p.last = g_events.size();
  p.real_reads = pool_stats.reads - p.real_reads;
  g_phases.push_back(p);
}

template <typename Engines>
auto pick(Engines all, const std::string& name) {
  for (auto& e : all)
    if (e->name() == name) return std::move(e);
  bench_die("no engine " + name);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  int buffers = 5;
  bool want_digest = false;
  std::string only;  // empty: every workload
  std::string trace_out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sizes" && i + 1 < argc) {
      for (std::stringstream list(argv[++i]); std::getline(list, a, ',');)
        sizes.push_back(std::max(1, std::atoi(a.c_str())));
    } else if (a == "--buffers" && i + 1 < argc) {
      buffers = std::max(4, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--digest") {
      want_digest = true;
    } else if (a == "--no-trace") {
      g_tracing = false;
    } else if (a == "--trace-out" && i + 1 < argc) {
      trace_out = argv[++i];
    } else {
      std::fprintf(
          stderr,
          "usage: pool_sim [--sizes N,N...] [--buffers B] [--only kv|ascending|records|editor] [--digest]"
          " [--no-trace] [--trace-out FILE]\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {10000};
  if (buffers != 5 && buffers != 64) bench_die("the engines come at 5 and 64 buffers");
  if (g_tracing) pool_trace = record;
  const std::string tag = "ours-" + std::to_string(buffers);
  std::string dir = (std::filesystem::temp_directory_path() / "deradu-poolsim-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) bench_die("mkdtemp");
  pf_set_durable(false);
  for (int n : sizes) {
    const std::string at = "/" + std::to_string(n);
    auto keys = make_keys(n);
    std::vector<size_t> ascending(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) ascending[i] = i;
    const auto ins = shuffled(keys.size(), 1), look = shuffled(keys.size(), 2),
               del = shuffled(keys.size(), 3);
    auto kv = pick(kv_engines(), tag);
    if (only.empty() || only == "kv") {
      kv->open_fresh(dir);
      phase("insert random" + at, n, [&] { kv->insert(keys, ins); });
      if (want_digest) digest("insert random" + at, dir);
      phase("lookup random" + at, n, [&] { kv->find(keys, look); });
      phase("scan" + at, n, [&] { kv->scan(); });
      phase("delete random" + at, n, [&] { kv->erase(keys, del); });
      if (want_digest) digest("delete random" + at, dir);
      kv->close();
    }
    if (only.empty() || only == "kv" || only == "ascending") {
      kv->open_fresh(dir);
      phase("insert ascending" + at, n, [&] { kv->insert(keys, ascending); });
      if (want_digest) digest("insert ascending" + at, dir);
      kv->close();
    }
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    if (!only.empty() && only != "records") continue;
    auto v = make_verses(n);
    const auto add = shuffled(v.size(), 4), fr = shuffled(v.size(), 5), upd = shuffled(v.size(), 6),
               rdel = shuffled(v.size(), 7);
    auto rec = pick(record_engines(), tag);
    rec->open_fresh(dir);
    phase("record add" + at, n, [&] { rec->add(v, add); });
    if (want_digest) digest("record add" + at, dir);
    phase("record find + read" + at, n, [&] { rec->find_read(v, fr); });
    phase("record update" + at, n, [&] { rec->update(v, upd); });
    if (want_digest) digest("record update" + at, dir);
    phase("record delete" + at, n, [&] { rec->erase(v, rdel); });
    if (want_digest) digest("record delete" + at, dir);
    rec->close();
  }
  // The editor's session, durable, as the editor runs it; then the durable
  // session of bench/compare (per save).
  if (only.empty() || only == "editor") {
    const std::string db = dir + "/editor";
    pf_set_durable(true);  // the setup's files reach the disk before the session starts
    editor_setup(db);
    PfStats before = pf_stats();
    phase("editor session", 1, [&] { editor_session(db); });
    PfStats after = pf_stats();
    std::printf("editor session: %lld sync calls, %lld syncs that reached the disk, %lld writes\n",
                static_cast<long long>(after.calls[PF_OP_SYNC] - before.calls[PF_OP_SYNC]),
                static_cast<long long>(after.syncs - before.syncs),
                static_cast<long long>(after.calls[PF_OP_WRITE] - before.calls[PF_OP_WRITE]));
    if (want_digest) digest("editor session", db);
    const std::string durable = dir + "/durable";
    const int saves = 60;
    durable_setup(durable);
    before = pf_stats();
    phase("editor session durable", saves, [&] { durable_ours(durable, saves); });
    after = pf_stats();
    std::printf("editor session durable: %d saves, %lld sync calls, %lld syncs that reached the disk\n",
                saves, static_cast<long long>(after.calls[PF_OP_SYNC] - before.calls[PF_OP_SYNC]),
                static_cast<long long>(after.syncs - before.syncs));
    if (want_digest) digest("editor session durable", durable + "/ours");
  }
  std::filesystem::remove_all(dir);
  pool_trace = nullptr;
  if (!trace_out.empty()) {
    std::ofstream out(trace_out);
    size_t p = 0;
    for (size_t i = 0; i < g_events.size(); ++i) {
      while (p < g_phases.size() && g_phases[p].first == i) out << "phase " << g_phases[p++].name << "\n";
      const Event& e = g_events[i];
      out << e.kind << ' ' << e.fd;
      if (e.kind != 'c') out << ' ' << e.page;
      if (e.kind == 'g') out << ' ' << (e.hit ? 1 : 0);
      out << '\n';
    }
  }
  std::printf("%-26s %10s %10s %10s %10s %10s\n", "phase", "pins/op", "real", "LRU", "optimum", "LRU/opt");
  std::vector<int64_t> lru, opt;
  if (g_tracing) {
    lru = replay(g_events, buffers, false);
    opt = replay(g_events, buffers, true);
  }
  for (size_t i = 0; i < g_phases.size(); ++i) {
    const Phase& p = g_phases[i];
    double ops = p.ops;
    int64_t pins = 0;
    for (size_t j = p.first; j < p.last; ++j) pins += g_events[j].kind == 'g' || g_events[j].kind == 'n';
    if (!g_tracing) {
      std::printf("%-26s %10s %10.2f\n", p.name.c_str(), "-", static_cast<double>(p.real_reads) / ops);
      continue;
    }
    std::printf("%-26s %10.2f %10.2f %10.2f %10.2f %10.2f\n", p.name.c_str(), static_cast<double>(pins) / ops,
                static_cast<double>(p.real_reads) / ops, static_cast<double>(lru[i]) / ops,
                static_cast<double>(opt[i]) / ops,
                opt[i] > 0 ? static_cast<double>(lru[i]) / static_cast<double>(opt[i]) : 1.0);
  }
  return 0;
}
