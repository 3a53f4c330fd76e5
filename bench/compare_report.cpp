// See compare_report.h. The markdown is plain GitHub tables; every figure
// comes from the run.
#include "bench/compare_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "bench/compare_svg.h"

namespace {

const std::vector<std::string> kKv = {kInsertRandom, kInsertAscending, kLookup, kScan, kDelete};
const std::vector<std::string> kRecords = {kAdd, kFindRead, kUpdate, kRecDelete};

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

std::string rate(double v) {
  if (v >= 1e6) return fmt("%.2fM", v / 1e6);
  if (v >= 1e3) return fmt("%.0fk", v / 1e3);
  return fmt("%.0f", v);
}

std::string size_name(int n) {
  return n >= 1000 ? std::to_string(n / 1000) + "k" : std::to_string(n);
}

std::string file_name(const std::string& workload) {
  std::string s;
  for (char c : workload) s += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '-';
  while (s.find("--") != std::string::npos) s.erase(s.find("--"), 1);
  return s + ".svg";
}

// The SQLite engine at the same budget as `engine`, or "".
std::string peer(const std::string& engine) {
  if (engine.rfind("sqlite-", 0) == 0) return "";
  size_t dash = engine.rfind('-');
  if (dash == std::string::npos) return "sqlite-5";  // std::map against the small budget
  return "sqlite-" + engine.substr(dash + 1);
}

const Figure* at(const Results& r, const std::string& w, const std::string& e, int n) {
  auto a = r.find(w);
  if (a == r.end()) return nullptr;
  auto b = a->second.find(e);
  if (b == a->second.end()) return nullptr;
  auto c = b->second.find(n);
  return c == b->second.end() ? nullptr : &c->second;
}

double ratio(const Results& r, const std::string& w, const std::string& e, int n) {
  const Figure* f = at(r, w, e, n);
  const Figure* s = at(r, w, peer(e), n);
  return f != nullptr && s != nullptr && s->ops_per_sec > 0 ? f->ops_per_sec / s->ops_per_sec : 0;
}

std::vector<std::string> engines_of(const Results& r, const std::vector<std::string>& workloads) {
  std::vector<std::string> out;
  for (const std::string& w : workloads) {
    auto it = r.find(w);
    if (it == r.end()) continue;
    for (const auto& [e, _] : it->second)
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  // ours first, then SQLite, Berkeley DB and std::map, each by budget
  auto rank = [](const std::string& e) {
    int kind = e.rfind("ours", 0) == 0 ? 0 : e.rfind("sqlite", 0) == 0 ? 1 : e.rfind("bdb", 0) == 0 ? 2 : 3;
    int budget = e.find("-64") != std::string::npos ? 1 : 0;
    return kind * 2 + budget;
  };
  std::sort(out.begin(), out.end(),
            [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  return out;
}

std::string header(const std::string& first, const std::vector<int>& sizes) {
  std::string s = "| " + first + " |", rule = "|---|";
  for (int n : sizes) s += " N = " + size_name(n) + " |", rule += "---:|";
  return s + "\n" + rule + "\n";
}

std::string speed_table(const Results& r, const std::string& w, const std::vector<int>& sizes) {
  std::string s = header("engine", sizes);
  for (const std::string& e : engines_of(r, {w})) {
    s += "| " + e + " |";
    for (int n : sizes) {
      const Figure* f = at(r, w, e, n);
      if (f == nullptr) {
        s += " |";
        continue;
      }
      double q = ratio(r, w, e, n);
      s += " " + rate(f->ops_per_sec) + (q > 0 ? " (" + fmt("%.2fx", q) + ")" : "") + " |";
    }
    s += "\n";
  }
  return s;
}

std::string io_table(const Results& r, const std::vector<std::string>& workloads,
                     const std::vector<int>& sizes) {
  std::string s = "| workload | engine |";
  std::string rule = "|---|---|";
  for (int n : sizes) s += " N = " + size_name(n) + " |", rule += "---:|";
  s += "\n" + rule + "\n";
  for (const std::string& w : workloads)
    for (const std::string& e : engines_of(r, {w})) {
      if (e == "std::map") continue;
      s += "| " + w + " | " + e + " |";
      for (int n : sizes) {
        const Figure* f = at(r, w, e, n);
        s += f == nullptr ? " |"
                          : " " + fmt("%.2f", f->reads_per_op) + " / " + fmt("%.2f", f->writes_per_op) + " |";
      }
      s += "\n";
    }
  return s;
}

// A table of one cell per workload and engine.
std::string engine_table(const Results& r, const std::vector<std::string>& workloads,
                         const std::function<std::string(const Figure*)>& cell, int n) {
  std::vector<std::string> engines = engines_of(r, workloads);
  std::string s = "| workload |", rule = "|---|";
  for (const std::string& e : engines) s += " " + e + " |", rule += "---:|";
  s += "\n" + rule + "\n";
  for (const std::string& w : workloads) {
    s += "| " + w + " |";
    for (const std::string& e : engines) s += " " + cell(at(r, w, e, n)) + " |";
    s += "\n";
  }
  return s;
}

std::string cpu_table(const Results& r, const std::vector<std::string>& workloads, int n) {
  return engine_table(
      r, workloads,
      [](const Figure* f) {
        return f == nullptr ? std::string() : fmt("%.2f", f->user_us) + " + " + fmt("%.2f", f->system_us);
      },
      n);
}

std::string instr_table(const Results& r, const std::vector<std::string>& workloads) {
  return engine_table(
      r, workloads,
      [](const Figure* f) {
        return f == nullptr || f->instr_per_op < 0 ? std::string() : fmt("%.0f", f->instr_per_op);
      },
      kCallgrindN);
}

// Levels that stay cached: the top levels whose pages together fit the
// buffers left after one for the leaf, estimated from a uniform fan-out.
int cached_levels(int height, int n, int buffers) {
  if (height <= 1) return height;
  double leaves = std::ceil(n / 20.0);  // about 20 keys of 12 bytes to a leaf that is two thirds full
  double fanout = std::pow(leaves, 1.0 / (height - 1));
  double pages = 0, level = 1;
  int cached = 0;
  for (int l = 0; l < height - 1; ++l, level *= fanout) {
    pages += level;
    if (pages > buffers - 1) break;
    ++cached;
  }
  return cached;
}

}  // namespace

std::string report_markdown(const Results& r, const Meta& meta, const std::vector<int>& sizes,
                            const std::string& notes) {
  std::string s = "# Performance\n\n";
  s += "Written by `bench/compare --report` on " + meta.date +
       "; not edited by hand. The analysis at the end is kept in `bench/compare_notes.md` and copied in.\n\n";
  s += "## The run\n\n";
  s += "- Machine: " + meta.machine + ".\n";
  s += "- SQLite " + meta.sqlite +
       (meta.bdb.empty() ? "; Berkeley DB not built in (libdb-dev absent)" : "; " + meta.bdb) + ".\n";
  s += "- Each figure is the median of " + std::to_string(meta.reps) +
       " repetitions (ten times as many at N = 1k, since those phases last milliseconds), in operations per "
       "second. Each repetition runs every engine in turn. The ratio in brackets is to SQLite at the same "
       "memory budget, measured in the same run (std::map against SQLite at 5 pages).\n";
  s += "- Keys are 12 bytes (`key000000042`) with a 4-byte value. Random orders are fixed shuffles; every "
       "phase "
       "includes its final flush or commit. SQLite runs `WITHOUT ROWID`, with `journal_mode=OFF`, "
       "`synchronous=OFF`, prepared statements and one transaction per phase. Since neither SQLite nor "
       "Berkeley "
       "DB syncs, our flushes do not sync here either (`pf_set_durable(false)`); in the editor they do.\n\n";
  s += "| engine | memory for pages |\n|---|---|\n";
  for (const auto& [e, b] : meta.budgets) s += "| " + e + " | " + b + " |\n";
  s += "\n## Goals\n\n";
  s += "Our B-tree at least 1.5x SQLite on insert, lookup and delete and at least 1x on the scan, at 5 and "
       "at 64 "
       "buffers; page reads per random lookup at most the tree height minus the levels that stay cached; the "
       "record manager ahead of SQLite on every record workload.\n\n";
  s += header("figure", sizes);
  int met = 0, total = 0;
  auto goal_row = [&](const std::string& label, const std::string& w, const std::string& e, double want) {
    s += "| " + label + " |";
    for (int n : sizes) {
      double q = ratio(r, w, e, n);
      if (q <= 0) {
        s += " |";
        continue;
      }
      ++total;
      bool ok = q >= want;
      met += ok;
      s += " " + fmt("%.2fx", q) + (ok ? " met" : " **missed**") + " |";
    }
    s += "\n";
  };
  for (const char* e : {"ours-5", "ours-64"}) {
    for (const std::string& w : {kInsertRandom, kInsertAscending, kLookup, kDelete})
      goal_row(std::string(e) + " " + w + " >= 1.5x", w, e, 1.5);
    goal_row(std::string(e) + " scan >= 1x", kScan, e, 1.0);
    s += "| " + std::string(e) + " page reads per lookup <= height - cached levels |";
    for (int n : sizes) {
      const Figure* f = at(r, kLookup, e, n);
      if (f == nullptr) {
        s += " |";
        continue;
      }
      int bound = f->height - cached_levels(f->height, n, std::string(e) == "ours-5" ? 5 : 64);
      bool ok = f->reads_per_op <= bound + 0.005;
      ++total;
      met += ok;
      s += " " + fmt("%.2f", f->reads_per_op) + " <= " + std::to_string(bound) + " (height " +
           std::to_string(f->height) + ")" + (ok ? " met" : " **missed**") + " |";
    }
    s += "\n";
  }
  for (const char* e : {"ours-5", "ours-64"})
    for (const std::string& w : kRecords) goal_row(std::string(e) + " " + w + " >= 1x", w, e, 1.0);
  s += "\n" + std::to_string(met) + " of " + std::to_string(total) + " figures meet their goal.\n\n";
  s += "## The B-tree library beside the others\n\n";
  for (const std::string& w : kKv)
    s += "### " + w + "\n\n![" + w + "](perf/" + file_name(w) + ")\n\n" + speed_table(r, w, sizes) + "\n";
  s += "## The record manager beside SQLite\n\n";
  s += "N verse records (number, topic, reference, a text of 40 to 368 bytes) through `db_add`, `db_find` + "
       "`db_read`, "
       "`db_update` (shorter, equal and longer in turn) and `db_delete`, in random orders; SQLite does the "
       "same on a "
       "table with the same columns and an index on (topic, number).\n\n";
  for (const std::string& w : kRecords)
    s += "### " + w + "\n\n![" + w + "](perf/" + file_name(w) + ")\n\n" + speed_table(r, w, sizes) + "\n";
  s += "## Reads and writes per operation\n\n";
  s += "Reads / writes per operation. For our B-tree: page reads and writes (each one positioned system "
       "call). For the "
       "record manager: every read and write call of both files through our file layer. For SQLite and "
       "Berkeley DB: "
       "read and write system calls (`/proc/self/io`).\n\n";
  s += io_table(r, kKv, sizes) + "\n" + io_table(r, kRecords, sizes) + "\n";
  const int largest = sizes.back();
  s += "## Where the time goes\n\n";
  s += "CPU time per operation at N = " + size_name(largest) +
       ", in microseconds: user space + kernel (`getrusage`, medians). The kernel's share is almost all the "
       "reading and writing of pages from the operating system's file cache.\n\n";
  s += cpu_table(r, kKv, largest) + "\n" + cpu_table(r, kRecords, largest) + "\n";
  s += "## Instructions per operation\n\n";
  s += "From `valgrind --tool=callgrind` at N = " + std::to_string(kCallgrindN) +
       ", counting only the measured phase; they do not depend on how busy the machine is.\n\n";
  s += instr_table(r, kKv) + "\n" + instr_table(r, kRecords) + "\n";
  s += "## The editor's own session\n\n";
  s += "Open both tables of a database of 60 topics with 7 verses each, walk the verse index for the highest "
       "number, "
       "load the topic list, find one topic's verses, read one, update it, flush (syncing both files) and "
       "close: " +
       fmt("%.0f", meta.editor_cpu_us) + " us of CPU time (" + fmt("%.0f", meta.editor_wall_us) +
       " us elapsed)" +
       (meta.editor_instructions >= 0 ? ", " + fmt("%.0f", meta.editor_instructions) + " instructions" : "") +
       ".\n\n";
  if (!notes.empty()) s += notes;
  return s;
}

std::vector<std::pair<std::string, std::string>> report_plots(const Results& r,
                                                              const std::vector<int>& sizes) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> all = kKv;
  all.insert(all.end(), kRecords.begin(), kRecords.end());
  for (const std::string& w : all) {
    std::vector<PlotLine> lines;
    for (const std::string& e : engines_of(r, {w})) {
      PlotLine l{e, {}};
      for (int n : sizes)
        if (const Figure* f = at(r, w, e, n)) l.points.push_back({static_cast<double>(n), f->ops_per_sec});
      lines.push_back(l);
    }
    out.push_back({file_name(w), svg_plot(w, lines)});
  }
  return out;
}
