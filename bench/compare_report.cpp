// SPDX-License-Identifier: MIT
// See compare_report.h. The markdown is plain GitHub tables; every figure
// comes from the run.
#include "bench/compare_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "bench/compare_svg.h"

namespace {

// These two lists fix which workloads are reported and in what order. The tables, the image links
// and report_plots all walk them, so a workload missing here gets neither a table nor a plot.
const std::vector<std::string> kKv = {kInsertRandom, kInsertAscending, kLookup, kScan, kDelete};
const std::vector<std::string> kRecords = {kAdd, kFindRead, kUpdate, kUpdateSame, kUpdateLonger, kRecDelete};

// The format must consume exactly one double, which the compiler cannot check through a variable.
// snprintf cuts the result at 63 characters, far more than the figures here need.
std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// The size picks the unit: 1234567 gives "1.23M", 45678 gives "46k" and 250 gives "250".
std::string rate(double v) {
  if (v >= 1e6) return fmt("%.2fM", v / 1e6);
  if (v >= 1e3) return fmt("%.0fk", v / 1e3);
  return fmt("%.0f", v);
}

// Only whole millions get the M: 1000000 gives "1M", 1500000 gives "1500k", 10000 gives "10k" and
// 500 stays "500".
std::string size_name(int n) {
  if (n >= 1000000 && n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
  return n >= 1000 ? std::to_string(n / 1000) + "k" : std::to_string(n);
}

// A target's factor without trailing zeros: 1.45x, 1.1x, 1x.
std::string factor(double v) {
  // Two decimals always leave a point in the text, so the loop stops there at the latest: "1.10"
  // becomes "1.1", "1.00" becomes "1." and then "1", while "20.00" keeps the zero before its
  // point.
  std::string t = fmt("%.2f", v);
  while (t.back() == '0') t.pop_back();
  if (t.back() == '.') t.pop_back();
  return t + "x";
}

// Lower-case letters and digits stay, anything else becomes a dash, and runs of dashes shrink to
// one: "a, b" gives "a--b" and then "a-b.svg". report_markdown links to these names and
// report_plots returns them, so both must come from here.
std::string file_name(const std::string& workload) {
  std::string s;
  for (char c : workload) s += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '-';
  while (s.find("--") != std::string::npos) s.erase(s.find("--"), 1);
  return s + ".svg";
}

// The SQLite engine at the same budget as `engine`, or "".
std::string peer(const std::string& engine) {
  if (engine.rfind("sqlite-", 0) == 0) return "";
  // The budget is whatever follows the last dash, so "ours-pread-5" is compared with "sqlite-5"
  // and "bdb-64" with "sqlite-64".
  size_t dash = engine.rfind('-');
  if (dash == std::string::npos) return "sqlite-5";  // std::map against the small budget
  return "sqlite-" + engine.substr(dash + 1);
}

// Looks up workload, engine and size in turn and gives null when one is missing. It uses find, as
// operator[] would insert. The pointer reaches into r and holds while r is unchanged.
const Figure* at(const Results& r, const std::string& w, const std::string& e, int n) {
  auto a = r.find(w);
  if (a == r.end()) return nullptr;
  auto b = a->second.find(e);
  if (b == a->second.end()) return nullptr;
  auto c = b->second.find(n);
  return c == b->second.end() ? nullptr : &c->second;
}

// The quotient of the two ops_per_sec figures. Zero means that there is no ratio: a figure is
// missing, or e is a SQLite engine, whose peer "" is not found. Callers then leave the bracket
// out.
double ratio(const Results& r, const std::string& w, const std::string& e, int n) {
  const Figure* f = at(r, w, e, n);
  const Figure* s = at(r, w, peer(e), n);
  return f != nullptr && s != nullptr && s->ops_per_sec > 0 ? f->ops_per_sec / s->ops_per_sec : 0;
}

// The median of the per-repetition ratios of `e` to SQLite at the same budget.
double paired(const Results& r, const std::string& w, const std::string& e, int n) {
  const Figure* f = at(r, w, e, n);
  const Figure* s = at(r, w, peer(e), n);
  return f != nullptr && s != nullptr ? paired_ratio(f->rep_wall, s->rep_wall) : 0;
}

// Collects the engines that have figures for at least one of the workloads, each once, and then
// sorts them for display. A workload without results is passed over.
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
    // Twice the kind plus the budget gives the order: ours-5 is 0, ours-64 is 1, sqlite-5 is 2 and
    // std::map is 6. ours-pread-5 shares 0 with ours-5, and sqlite-mmap-5 shares 2 with sqlite-5.
    int kind = e.rfind("ours", 0) == 0 ? 0 : e.rfind("sqlite", 0) == 0 ? 1 : e.rfind("bdb", 0) == 0 ? 2 : 3;
    int budget = e.find("-64") != std::string::npos ? 1 : 0;
    return kind * 2 + budget;
  };
  std::sort(out.begin(), out.end(),
            [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  return out;
}

// Builds the title row and the rule row side by side, since markdown needs as many cells in one as
// in the other. The "---:" aligns the figures to the right.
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
      // A missing figure still gets its cell, or the later sizes would slide one column to the
      // left.
      if (f == nullptr) {
        s += " |";
        continue;
      }
      // A full cell reads like "46k (1.50x; 1.48x)", first the ratio of the medians and then the
      // paired one. SQLite's own rows show the rate alone, because ratio gives 0 for them.
      double q = ratio(r, w, e, n), p = paired(r, w, e, n);
      s += " " + rate(f->ops_per_sec) +
           (q > 0 ? " (" + fmt("%.2fx", q) + (p > 0 ? "; " + fmt("%.2fx", p) : "") + ")" : "") + " |";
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
      // std::map keeps its data in memory and has no pages to read or write, so it gets no row.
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
  // The columns are the engines of all the workloads together, so some cells have no figure. cell
  // is then called with null and has to return the text for an empty cell.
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
        // A negative count marks a figure that was not measured. The table is taken at
        // kCallgrindN, whatever sizes the run used.
        return f == nullptr || f->instr_per_op < 0 ? std::string() : fmt("%.0f", f->instr_per_op);
      },
      kCallgrindN);
}

// One target of the goals table: met (1), not met (0) or not measured (-1),
// and for a target not met, the measured limit that stops it.
struct Goal {
  std::string goal, target, measured;
  // The goal functions assign the result of a comparison here, so it turns into 1 or 0; it stays
  // -1 when they return early for lack of figures.
  int met = -1;
  // goals_section prints this only for a target with met at 0.
  std::string limit;
  std::string harness = "bench/compare";  // what produced the figure
};

std::string us(double v) {
  return fmt(v >= 100 ? "%.0f" : "%.2f", v) + " us";
}

std::string pct(double part, double whole) {
  return whole > 0 ? fmt("%.0f%%", 100 * part / whole) : "-";
}

// A speed target at 5 buffers: `ours` at least `want` times `other` (SQLite
// by default), as the paired ratio.
Goal speed_goal(const Results& r, const std::string& w, int n, double want,
                const std::string& other = "sqlite-5", const std::string& ours = "ours-5") {
  // This name is used in the target and again inside the sentences of the limit, so it has to read
  // well in both.
  const std::string against = other == "sqlite-5"        ? "SQLite"
                              : other == "sqlite-mmap-5" ? "SQLite with mmap_size set"
                                                         : "`" + other + "`";
  Goal g{w + " at N = " + size_name(n) + (ours == "ours-5" ? "" : " (" + ours + ")"),
         ">= " + factor(want) + " " + against, "", -1, ""};
  const Figure* f = at(r, w, ours, n);
  const Figure* s = at(r, w, other, n);
  // Pairs the two engines named by the caller. paired would always take SQLite at the same budget,
  // while other may be sqlite-mmap-5 or ours-pread-5.
  const double p = f != nullptr && s != nullptr ? paired_ratio(f->rep_wall, s->rep_wall) : 0;
  // Everything divided by further down is checked here, so a zero rate is reported as not
  // measured.
  if (f == nullptr || s == nullptr || p <= 0 || f->ops_per_sec <= 0 || s->ops_per_sec <= 0) {
    g.measured = "not measured (needs N = " + size_name(n) + ")";
    return g;
  }
  g.measured = fmt("%.2fx", p) + " paired (" + fmt("%.2fx", f->ops_per_sec / s->ops_per_sec) + " of medians)";
  // The paired ratio decides. The limit below works with the medians instead, so its figures can
  // differ a little from the ratio that was judged.
  g.met = p >= want;
  if (g.met) return g;
  // Turns rates into microseconds an operation and the target into a cap. SQLite at 100,000 a
  // second takes 10 us, so a target of 0.6 allows 16.67 us; ours at 50,000 takes 20 us and misses
  // by 3.33 us, 20% of the cap.
  const double mine = 1e6 / f->ops_per_sec, theirs = 1e6 / s->ops_per_sec, cap = theirs / want;
  // Kernel time is set against the cap by itself: once it reaches the cap, saving user time cannot
  // meet the target, and the sentence says so.
  g.limit = against + " takes " + us(theirs) + " an operation, so " + factor(want) + " caps ours at " +
            us(cap) + "; ours takes " + us(mine) + " (CPU: " + us(f->user_us) + " user + " +
            us(f->system_us) + " kernel). Kernel time alone is " + pct(f->system_us, cap) + " of the cap" +
            (f->system_us >= cap ? ", so only fewer page transfers can meet it" : "") + ". Misses by " +
            us(mine - cap) + " an operation (" + pct(mine - cap, cap) +
            "). Page reads / writes: " + fmt("%.2f", f->reads_per_op) + " / " +
            fmt("%.2f", f->writes_per_op) + " against " + against + "'s " + fmt("%.2f", s->reads_per_op) +
            " / " + fmt("%.2f", s->writes_per_op);
  // Optimum reads exist only where bench/pool_sim has supplied them; a negative value leaves the
  // clause out.
  if (f->opt_reads >= 0)
    g.limit += "; the clairvoyant optimum would read " + fmt("%.2f", f->opt_reads) + " of our " +
               fmt("%.2f", f->pool_reads) + " index pages";
  g.limit += ".";
  return g;
}

// A target on our index page reads per operation at 5 buffers, from bench/pool_sim.
Goal reads_goal(const Results& r, const std::string& w, int n, double want) {
  Goal g{w + " at N = " + size_name(n),
         "<= " + fmt("%.0f", want) + " index page reads",
         "",
         -1,
         "",
         "bench/pool_sim"};
  // The pool figures are read from the ours-5 entry, and a negative pool_reads means that the
  // simulation did not supply this size.
  const Figure* f = at(r, w, "ours-5", n);
  if (f == nullptr || f->pool_reads < 0) {
    g.measured = "not measured (bench/pool_sim at N = " + size_name(n) + ")";
    return g;
  }
  g.measured = fmt("%.2f", f->pool_reads) + " (optimum " + fmt("%.2f", f->opt_reads) + ")";
  g.met = f->pool_reads <= want;
  if (g.met) return g;
  g.limit = "Least-recently-used reuse reads " + fmt("%.2f", f->lru_reads) + " pages of " +
            fmt("%.2f", f->pool_pins) + " pins; the clairvoyant optimum reads " + fmt("%.2f", f->opt_reads) +
            " with the same five buffers. ";
  // Two different conclusions. If even the optimum exceeds the target, the pins have to fall: with
  // a target of 15 and an optimum of 16.50 the text asks for 1.50 fewer, 9%. Otherwise the gap
  // between least-recently-used and the optimum is what a better rule could win.
  if (f->opt_reads > want)
    g.limit +=
        "No replacement rule can meet the target: the pins themselves must fall, until even the "
        "optimum reads " +
        fmt("%.2f", f->opt_reads - want) + " fewer (" + pct(f->opt_reads - want, f->opt_reads) +
        "). Misses by " + fmt("%.2f", f->pool_reads - want) + " reads.";
  else
    g.limit += "A better replacement could meet it; least-recently-used costs " +
               fmt("%.2f", f->lru_reads - f->opt_reads) + " reads over the optimum. Misses by " +
               fmt("%.2f", f->pool_reads - want) + " reads.";
  return g;
}

// Why a save takes the syncs it does, from the saves counted by their
// syncs (our platform layer's count).
std::string sync_limit(const std::map<int, int>& per_save) {
  // Explanations keyed by the number of syncs one save made. A count that is not listed is still
  // printed, only without a reason.
  static const std::map<int, const char*> kWhy = {
      {1, "rewritten in place at the same length (the data file)"},
      {2, "rewritten in place shorter (the data file, then the index file that records the freed tail)"},
      {3,
       "moved, the new copy within one sector (the new copy before the old block is freed, then the data "
       "file and the index file)"},
      {4,
       "moved, the new copy across a sector boundary (its fields also before the length word that makes "
       "them a record)"},
  };
  std::string text =
      "Each save syncs what the power-cut safety needs, and nothing twice. Saves by the syncs each made: ";
  int saves = 0, syncs = 0;
  std::string sep;
  // Each entry is a sync count and the number of saves that had it. With 30 saves of 2 and 30 of
  // 3, saves is 60 and syncs 150, and the text below gives 2.50 a save.
  for (const auto& [k, count] : per_save) {
    auto why = kWhy.find(k);
    text += sep + std::to_string(count) + " with " + std::to_string(k) + (why != kWhy.end() ? ", " : "") +
            (why != kWhy.end() ? why->second : "");
    sep = "; ";
    saves += count;
    syncs += k * count;
  }
  // Without counted saves the average would divide by zero, so a general sentence is returned
  // instead.
  if (saves == 0) return "A save syncs by the design of the power-cut safety.";
  return text +
         ". A record moves when its text grows, or when its old block crosses a sector boundary, where a "
         "rewrite in place could be torn; where the new copy goes is the free-space rule's, which the file "
         "bytes fix. Those syncs come to " +
         fmt("%.2f", static_cast<double>(syncs) / saves) +
         " a save; the first save also syncs the table's open mark (counted in its number above), and the "
         "close the clean mark.";
}

// Index page reads within `slack` times the optimum's for the same pins.
Goal optimum_goal(const Results& r, const std::string& w, int n, double slack) {
  Goal g{w + " at N = " + size_name(n),
         "index page reads <= " + fmt("%.2f", slack) + "x the optimum's",
         "",
         -1,
         "",
         "bench/pool_sim"};
  const Figure* f = at(r, w, "ours-5", n);
  // The optimum divides the measured reads below, so zero is treated as not measured, which
  // reads_goal does not need to do.
  if (f == nullptr || f->pool_reads < 0 || f->opt_reads <= 0) {
    g.measured = "not measured (bench/pool_sim at N = " + size_name(n) + ")";
    return g;
  }
  g.measured = fmt("%.2f", f->pool_reads) + " / " + fmt("%.2f", f->opt_reads) + " (" +
               fmt("%.2fx", f->pool_reads / f->opt_reads) + ")";
  // The small allowance keeps rounding in the product from failing a figure that lies exactly on
  // the limit.
  g.met = f->pool_reads <= slack * f->opt_reads + 1e-9;
  if (!g.met)
    g.limit = "Least-recently-used reuse reads " + fmt("%.2f", f->lru_reads) + " pages of " +
              fmt("%.2f", f->pool_pins) + " pins; the optimum " + fmt("%.2f", f->opt_reads) +
              " with the same buffers. Misses by " + fmt("%.2f", f->pool_reads - slack * f->opt_reads) +
              " reads an operation: the free-space entries are still walked by more than one descent.";
  return g;
}

// Instructions an operation at most `want` times SQLite's (callgrind, 5 pages).
Goal instructions_goal(const Results& r, const std::string& w, double want) {
  Goal g{w + " at N = " + size_name(kCallgrindN),
         "<= " + factor(want) + " SQLite's instructions",
         "",
         -1,
         "",
         "bench/compare (callgrind)"};
  // Both figures come from the 5-page engines at kCallgrindN, so the ratio compares the same work
  // under the same budget.
  const Figure* f = at(r, w, "ours-5", kCallgrindN);
  const Figure* l = at(r, w, "sqlite-5", kCallgrindN);
  if (f == nullptr || l == nullptr || f->instr_per_op < 0 || l->instr_per_op <= 0) {
    g.measured = "not measured (callgrind)";
    return g;
  }
  g.measured = fmt("%.0f", f->instr_per_op) + " (SQLite " + fmt("%.0f", l->instr_per_op) + ", " +
               fmt("%.2fx", f->instr_per_op / l->instr_per_op) + ")";
  g.met = f->instr_per_op <= want * l->instr_per_op;
  if (!g.met)
    g.limit = "Misses by " + fmt("%.0f", f->instr_per_op - want * l->instr_per_op) +
              " instructions an operation; most are the free-space descents (see Record update and delete).";
  return g;
}

// A whole-database command of bench/commands_bench against SQLite's.
Goal command_goal(const Meta& m, const std::string& command, int n, bool like, double want) {
  const std::string against = command == "search" ? (like ? "SQLite LIKE" : "SQLite FTS5") : "SQLite";
  Goal g{"vu_diz " + command + " at " + size_name(n) + " verses",
         ">= " + factor(want) + " " + against,
         "",
         -1,
         "",
         "bench/commands_bench"};
  // Results are keyed by command and number of verses. Fewer than six values means that the row is
  // incomplete, and it is reported as not measured, since the indexes below go up to 5.
  auto f = m.commands.find({command, n});
  if (f == m.commands.end() || f->second.size() < 6) {
    g.measured = "not measured (bench/commands_bench)";
    return g;
  }
  const std::vector<double>& v = f->second;  // rows, ours, theirs, like, paired, paired like
  // The like flag moves both the time and the paired ratio to the LIKE columns, and they have to
  // move together. Times are in seconds and are multiplied by 1e3 for the text.
  const double ours = v[1], theirs = like ? v[3] : v[2], p = like ? v[5] : v[4];
  g.measured = fmt("%.2fx", p) + " paired (" + fmt("%.1f", ours * 1e3) + " ms against " +
               fmt("%.1f", theirs * 1e3) + " ms)";
  g.met = p >= want;
  if (g.met) return g;
  // Instruction counts are kept in the same map under the command's name with "-instructions"
  // added. They are optional, and the sentence is left out without them.
  auto in = m.commands.find({command + "-instructions", n});
  g.limit = "The other takes " + fmt("%.1f", theirs * 1e3) + " ms, the cap; ours " + fmt("%.1f", ours * 1e3) +
            " ms, a whole process each.";
  if (in != m.commands.end() && in->second.size() >= 3)
    g.limit += " Instructions of the whole process: ours " + fmt("%.1f", in->second[1] / 1e6) + " M, " +
               against + " " + fmt("%.1f", in->second[like ? 3 : 2] / 1e6) + " M.";
  if (command == "search")
    g.limit += like ? " Both read and match every verse: ours reads the records in the index's order through "
                      "the file layer's mapping of the file (no system call a read) and matches each in its "
                      "own buffer."
                    : " FTS5 reads only the index entries of the word; ours reads and matches every verse, "
                      "which no matching in place avoids: only an index of words would.";
  else
    g.limit +=
        " Both read every row; ours then keeps the verses in memory, sorted by topic, to write each "
        "topic's verses under it, and escapes every field; SQLite writes the rows as its index gives "
        "them.";
  return g;
}

// Builds the goals in the order in which the table shows them: the durable session, the import,
// the whole-database commands, the practice start, and then the record and B-tree workloads. A
// goal without figures is still added, as not measured.
std::vector<Goal> goals(const Results& r, const Meta& m) {
  std::vector<Goal> out;
  const double ours_ms = median(m.durable_ours.wall) * 1e3;
  // The floor of 1 keeps the divisions by saves defined when no durable session was run.
  const int saves = std::max(1, m.durable_saves);
  // Runs once for each of SQLite's journal modes; comparing the pointer tells which one is in
  // hand.
  for (const Meta::DurableSide* side : {&m.durable_sqlite, &m.durable_wal}) {
    const std::string mode = side == &m.durable_wal ? "WAL, FULL" : "rollback journal, FULL";
    Goal g{"editor session, durable: time a save", ">= 1x SQLite (" + mode + ")", "", -1, ""};
    const double lite_ms = median(side->wall) * 1e3;
    const double dp = paired_ratio(m.durable_ours.wall, side->wall);
    if (dp > 0) {
      g.measured = fmt("%.2fx", dp) + " paired (" + fmt("%.2f", ours_ms / saves) + " ms against " +
                   fmt("%.2f", lite_ms / saves) + " ms a save)";
      g.met = dp >= 1.0;
      if (!g.met) {
        // Elapsed time less CPU time is reported as waiting: a session of 90 ms with 12 ms of CPU
        // shows 78 ms.
        const double cpu = median(m.durable_ours.cpu) * 1e3, wait = ours_ms - cpu;
        g.limit = "SQLite takes " + fmt("%.1f", lite_ms) + " ms for the session of " + std::to_string(saves) +
                  " saves, the cap; ours takes " + fmt("%.1f", ours_ms) + " ms, of which " +
                  fmt("%.1f", cpu) + " ms CPU and " + fmt("%.1f", wait) + " ms waiting for the disk" +
                  (m.durable_ours.syncs > 0 && side->syncs > 0
                       ? " (" + fmt("%.0f", m.durable_ours.syncs) + " syncs against SQLite's " +
                             fmt("%.0f", side->syncs) + "; one sync takes " + fmt("%.0f", m.sync_latency_us) +
                             " us on this disk)"
                       : std::string()) +
                  ". Misses by " + fmt("%.1f", ours_ms - lite_ms) + " ms (" +
                  pct(ours_ms - lite_ms, lite_ms) + ").";
      }
    } else {
      g.measured = "not measured";
    }
    out.push_back(g);
  }
  {
    Goal g{"editor session, durable", "<= 2 syncs per save", "", -1, "", "bench/compare (strace)"};
    const Meta::DurableSide &o = m.durable_ours, &l = m.durable_sqlite, &w = m.durable_wal;
    // Takes the syncs of a session without saves away before dividing: 124 syncs, 4 of them fixed,
    // over 60 saves come to 2.00. SQLite's two values are shown for comparison and do not affect
    // the verdict.
    auto per_save = [&](const Meta::DurableSide& d) {
      return d.syncs >= 0 && d.fixed_syncs >= 0 ? fmt("%.2f", (d.syncs - d.fixed_syncs) / saves)
                                                : std::string("not counted");
    };
    if (o.syncs >= 0 && o.fixed_syncs >= 0) {
      const double per = (o.syncs - o.fixed_syncs) / saves;
      g.measured = fmt("%.2f", per) + " (SQLite " + per_save(l) + " rollback, " + per_save(w) + " WAL)";
      g.met = per <= 2.0 + 1e-9;
      if (!g.met)
        g.limit =
            sync_limit(m.durable_syncs_per_save) + " Misses by " + fmt("%.2f", per - 2) + " syncs a save.";
    } else {
      g.measured = "not counted (strace)";
    }
    out.push_back(g);
  }
  for (const Meta::DurableSide* side : {&m.import_wal, &m.import_sqlite}) {
    const std::string mode = side == &m.import_wal ? "WAL, FULL" : "rollback journal, FULL";
    Goal g{"import of " + std::to_string(m.import_verses) + " verses: time", ">= 0.5x SQLite (" + mode + ")",
           "", -1, ""};
    const double ours_ms = median(m.import_ours.wall) * 1e3, lite_ms = median(side->wall) * 1e3;
    const double dp = paired_ratio(m.import_ours.wall, side->wall);
    auto count = [](double syncs) { return syncs >= 0 ? fmt("%.0f", syncs) : std::string("?"); };
    if (dp > 0) {
      g.measured = fmt("%.2fx", dp) + " paired (" + fmt("%.1f", ours_ms) + " ms against " +
                   fmt("%.1f", lite_ms) + " ms; syncs " + count(m.import_ours.syncs) + " against " +
                   count(side->syncs) + ")";
      // Half of SQLite's speed allows twice its time, which is why the shortfall is counted from 2
      // * lite_ms: 130 ms against 50 ms misses by 30 ms.
      g.met = dp >= 0.5;
      if (!g.met)
        g.limit = "vu_diz import takes " + fmt("%.1f", ours_ms) + " ms for " +
                  std::to_string(m.import_verses) +
                  " verses as a process of its own, SQLite's import of the same file " +
                  fmt("%.1f", lite_ms) + " ms; ours makes " + count(m.import_ours.syncs) +
                  " syncs (one sync takes " + fmt("%.0f", m.sync_latency_us) +
                  " us on this disk). Misses by " + fmt("%.1f", ours_ms - 2 * lite_ms) + " ms.";
    } else {
      g.measured = "not measured";
    }
    out.push_back(g);
  }
  // The last two arguments are the LIKE switch and the factor wanted. Search is held to 1x of FTS5
  // at both sizes, and to 2x of a LIKE scan at 10,000 verses only.
  for (int n : {2000, 10000}) out.push_back(command_goal(m, "search", n, false, 1.0));
  out.push_back(command_goal(m, "search", 10000, true, 2.0));
  out.push_back(command_goal(m, "export", 10000, false, 1.0));
  {
    // Each record of the verse and card tables read once, with the index
    // pages of both walks: 10,000 + 10,000 records, about 2,000 pages.
    Goal g{"practice start at 10,000 cards",
           "<= 22,000 reads (each record and page about once)",
           "",
           -1,
           "",
           "bench/practice_bench"};
    // A negative count means that bench/practice_bench gave no figure; commands_section makes the
    // same test.
    if (m.practice_reads >= 0) {
      g.measured = fmt("%.0f", m.practice_reads) + " reads, " + fmt("%.1f", m.practice_ms) + " ms a start";
      g.met = m.practice_reads <= 22000;
      if (!g.met)
        g.limit =
            "The start's own walks read each verse and card once (about 21,000 reads with their index "
            "pages); before them, the check for a move of a history cut off (`store_finish_moves`, in "
            "the card store) walks every card and every review again, each record with two reads (its "
            "length, then its bytes): about 20,000 more. Misses by " +
            fmt("%.0f", m.practice_reads - 22000) + " reads.";
    } else {
      g.measured = "not measured (bench/practice_bench)";
    }
    out.push_back(g);
  }
  // Each kind of update and the delete get their own factor. The reads and optimum goals use the
  // simulated pool figures and the speed goals the timed ones, so part of this group can be
  // unmeasured while the rest is judged.
  out.push_back(reads_goal(r, kUpdate, kGoalN, 15));
  out.push_back(optimum_goal(r, kUpdate, kGoalN, 1.10));
  out.push_back(speed_goal(r, kUpdate, kGoalN, 0.6));
  out.push_back(speed_goal(r, kUpdateLonger, kGoalN, 0.6));
  out.push_back(speed_goal(r, kUpdateSame, kGoalN, 0.9));
  out.push_back(instructions_goal(r, kUpdate, 1.5));
  out.push_back(reads_goal(r, kRecDelete, kGoalN, 27));
  out.push_back(optimum_goal(r, kRecDelete, kGoalN, 1.10));
  out.push_back(speed_goal(r, kRecDelete, kGoalN, 0.9));
  {
    Goal g{kLookup + " at N = " + size_name(kGoalN),
           "< 3,000 instructions",
           "",
           -1,
           "",
           "bench/compare (callgrind)"};
    const Figure* f = at(r, kLookup, "ours-5", kGoalN);
    const Figure* s = at(r, kLookup, "sqlite-5", kGoalN);
    if (f != nullptr && f->instr_per_op >= 0) {
      g.measured =
          fmt("%.0f", f->instr_per_op) +
          (s != nullptr && s->instr_per_op >= 0 ? " (SQLite " + fmt("%.0f", s->instr_per_op) + ")" : "");
      // Strictly below, as the target's text says: 3,000 instructions exactly would not meet it.
      // SQLite's count is only shown beside ours.
      g.met = f->instr_per_op < 3000;
      if (!g.met)
        g.limit =
            "Misses by " + fmt("%.0f", f->instr_per_op - 3000) + " instructions a lookup (" +
            pct(f->instr_per_op - 3000, 3000) + "). Each page read (" + fmt("%.2f", f->reads_per_op) +
            " a lookup) is a copy out of the file's mapping, with its checks, counted here; a pread's "
            "copy is the kernel's, which callgrind does not count, and costs more time (the ours-pread-5 "
            "row below).";
    } else {
      g.measured = "not measured (callgrind)";
    }
    out.push_back(g);
  }
  out.push_back(speed_goal(r, kLookup, kGoalN, 2.0));
  // Held against SQLite reading through its own mapping as well, at a factor of 1, where the
  // default sqlite-5 has to be beaten by 2.
  out.push_back(speed_goal(r, kLookup, kGoalN, 1.0, "sqlite-mmap-5"));
  // Mapped reads stay on only while they win over pread.
  out.push_back(speed_goal(r, kLookup, kGoalN, 1.0, "ours-pread-5"));
  out.push_back(speed_goal(r, kUpdate, kGoalN, 1.0, "ours-pread-5"));
  out.push_back(speed_goal(r, kInsertRandom, kGoalN, 1.1));
  // Uses kAscendingGoalN with a lower factor than the random insert at kGoalN above.
  out.push_back(speed_goal(r, kInsertRandom, kAscendingGoalN, 0.9));
  out.push_back(speed_goal(r, kDelete, kGoalN, 1.2));
  out.push_back(speed_goal(r, kInsertAscending, kAscendingGoalN, 0.9));
  return out;
}

std::string goals_section(const Results& r, const Meta& m) {
  std::string s = "## Goals\n\n";
  s += "At 5 buffers of 512 bytes against SQLite with a cache of 5 pages. A speed target is judged on the "
       "paired ratio. Index page reads are the pool's, from `bench/pool_sim`, which also gives the "
       "clairvoyant optimum's. The ascending insert at N = 1M runs on its own (ours-5 and sqlite-5, at least "
       "3 "
       "repetitions) when the run's sizes leave N = 1M out.\n\n";
  s += "| workload | target | measured | met | harness |\n|---|---|---|---|---|\n";
  // Computed once and walked twice, so the table and the explanations under it rest on the same
  // verdicts.
  std::vector<Goal> all = goals(r, m);
  int met = 0, measured = 0;
  for (const Goal& g : all) {
    s += "| " + g.goal + " | " + g.target + " | " + g.measured + " | " +
         (g.met == 1   ? "met"
          : g.met == 0 ? "**not met**"
                       : "-") +
         " | `" + g.harness + "` |\n";
    // Goals at -1 count in neither sum, so "3 of 5 measured targets met" says nothing about those
    // still unmeasured; they show a dash in the table.
    met += g.met == 1;
    measured += g.met >= 0;
  }
  s += "\n" + std::to_string(met) + " of " + std::to_string(measured) + " measured targets met.\n";
  std::string limits;
  for (const Goal& g : all)
    if (g.met == 0) limits += "- **" + g.goal + ", " + g.target + ".** " + g.limit + "\n";
  if (!limits.empty()) s += "\nWhat stops each target not met, as measured:\n\n" + limits;
  return s;
}

// Our index page reads per operation against the optimum's, from bench/pool_sim.
std::string pool_section(const Results& r, const std::vector<int>& sizes) {
  std::vector<int> ns;
  // Sizes above kGoalN get no column here, and if none is left the whole section is dropped.
  for (int n : sizes)
    if (n <= kGoalN) ns.push_back(n);
  if (ns.empty()) return "";
  std::string s = "## Page reads against the optimum\n\n";
  s +=
      "`bench/pool_sim` runs each workload on ours-5, records the pool's pins and releases, and replays them "
      "with the same 5 buffers under least-recently-used reuse (the pool's rule; it reproduces the pool's "
      "own reads) and under the clairvoyant optimum (on a miss, reuse the buffer whose page is pinned again "
      "furthest in the future). Cells: our page reads per operation / the optimum's (how many times the "
      "optimum's). For the record workloads these are the index file's pages.\n\n";
  s += header("workload", ns);
  // Set by the first figure found. Without one the function returns an empty string, so the report
  // does not carry a table of blank cells.
  bool any = false;
  std::vector<std::string> all = kKv;
  all.insert(all.end(), kRecords.begin(), kRecords.end());
  for (const std::string& w : all) {
    s += "| " + w + " |";
    for (int n : ns) {
      const Figure* f = at(r, w, "ours-5", n);
      if (f == nullptr || f->pool_reads < 0) {
        s += " |";
        continue;
      }
      any = true;
      // The multiple is left out when the optimum is zero, for instance when no page had to be
      // read.
      s += " " + fmt("%.2f", f->pool_reads) + " / " + fmt("%.2f", f->opt_reads) +
           (f->opt_reads > 0 ? " (" + fmt("%.2fx", f->pool_reads / f->opt_reads) + ")" : "") + " |";
    }
    s += "\n";
  }
  return any ? s + "\n" : "";
}

std::string durable_section(const Meta& m) {
  // No recorded repetitions means that the session was not run, so the section is omitted; the
  // medians below can count on values.
  if (m.durable_ours.wall.empty()) return "";
  auto ms = [](const std::vector<double>& v) { return fmt("%.1f", median(v) * 1e3) + " ms"; };
  // Shows the total and its two parts, as in "124 (4 + 2.00 a save)" for 60 saves with 4 fixed
  // syncs.
  auto syncs = [&](const Meta::DurableSide& d) {
    return d.syncs >= 0 && d.fixed_syncs >= 0
               ? fmt("%.0f", d.syncs) + " (" + fmt("%.0f", d.fixed_syncs) + " + " +
                     fmt("%.2f", (d.syncs - d.fixed_syncs) / std::max(1, m.durable_saves)) + " a save)"
               : std::string("not counted");
  };
  std::string s = "## The durable editor session\n\n";
  s += "Open the verse and topic tables of a database of 60 topics with 7 verses each, walk every verse and "
       "the topic list, then save " +
       std::to_string(m.durable_saves) +
       " verses one at a time, one in each topic, the texts shorter, equal and longer in turn, each save "
       "durable, and close. Ours: `db_update` and `db_flush` with syncing on, through the write-ahead log as "
       "the editor opens its tables (one commit a save), 5 buffers. SQLite: "
       "`synchronous=FULL`, a cache of 5 pages of 512 bytes, one transaction a save, once with its default "
       "rollback journal (sqlite-5) and once with its write-ahead log (`journal_mode=WAL`, sqlite-5-wal). "
       "Each repetition starts from freshly set-up, synced files; the three run in turn, each going first, "
       "second and last in turn. Median of " +
       std::to_string(m.durable_ours.wall.size()) +
       " repetitions. Syncs are the session's sync system calls (fsync, fdatasync, sync_file_range, syncfs, "
       "msync) counted by " +
       m.sync_counter +
       " on a child process that runs one session: the kernel's count, the same for both engines, SQLite's "
       "directory syncs included. A session without saves gives the syncs of its open, walk and close; the "
       "rest, divided by the saves, are the syncs a save.\n\n";
  const int saves = std::max(1, m.durable_saves);
  const double latency_ms = m.sync_latency_us / 1e3;
  // The numeric twin of the lambda in goals: -1 stands for not counted, and the table turns it
  // into a dash, as it does the product with the sync time.
  auto per_save = [&](const Meta::DurableSide& d) {
    return d.syncs >= 0 && d.fixed_syncs >= 0 ? (d.syncs - d.fixed_syncs) / saves : -1.0;
  };
  s += "| engine | elapsed | CPU | syncs in the session | time a save | syncs a save | syncs a save x one "
       "sync |\n|---|---:|---:|---:|---:|---:|---:|\n";
  // The first pair spells out its type so that the braces can form a list and the other two can
  // stay short. The pointers refer into m, so nothing is copied.
  for (const auto& [name, d] : {std::pair<const char*, const Meta::DurableSide*>{"ours-5", &m.durable_ours},
                                {"sqlite-5", &m.durable_sqlite},
                                {"sqlite-5-wal", &m.durable_wal}}) {
    const double per = per_save(*d);
    s += std::string("| ") + name + " | " + ms(d->wall) + " | " + ms(d->cpu) + " | " + syncs(*d) + " | " +
         fmt("%.2f", median(d->wall) * 1e3 / saves) + " ms | " + (per >= 0 ? fmt("%.2f", per) : "-") + " | " +
         (per >= 0 && latency_ms > 0 ? fmt("%.2f", per * latency_ms) + " ms" : "-") + " |\n";
  }
  s += "\nThe time a save is the session's elapsed time over its " + std::to_string(saves) +
       " saves (its open, walk and close included). One sync on this disk (a 512-byte write and `fdatasync`, "
       "the median of 50) takes " +
       (m.sync_latency_us > 0 ? fmt("%.0f", m.sync_latency_us) + " us" : std::string("an unmeasured time")) +
       ": a save's time is about its syncs times that, so on another disk the ratio follows the sync "
       "counts, not this run's times.\n\n";
  // These medians are times, so SQLite's is divided by ours: 2.00x means that ours took half as
  // long. The tiny lower bound keeps a zero time from being a divisor.
  for (const auto& [name, d] :
       {std::pair<const char*, const Meta::DurableSide*>{"rollback journal", &m.durable_sqlite},
        {"write-ahead log", &m.durable_wal}})
    s += std::string("Ours against SQLite's ") + name + ": " +
         fmt("%.2fx", paired_ratio(m.durable_ours.wall, d->wall)) + " paired, " +
         fmt("%.2fx", median(d->wall) / std::max(1e-12, median(m.durable_ours.wall))) + " of medians.\n";
  s += "\nOur platform layer counted " + fmt("%.0f", m.durable_ours.platform_syncs) +
       " syncs that reached the disk in the session.\n\n";
  return s;
}
std::string commands_section(const Meta& m) {
  // Either source is enough to keep the section. With practice figures alone the fenced block
  // below is simply empty.
  if (m.commands_text.empty() && m.practice_reads < 0) return "";
  std::string s = "## The commands a user waits for\n\n";
  s += "`bench/commands_bench` builds the same verses for us and for SQLite (512-byte pages; an FTS5 table "
       "beside the verse table) and runs each command as a process of its own, its output to /dev/null: "
       "`vu_diz search WORD` against FTS5's MATCH with the matches marked (`highlight`) and a LIKE scan, "
       "`vu_diz export` against a SELECT of every row in topic order written as the same lines. Repetitions "
       "are interleaved; the ratio is paired (other / ours in each repetition, the median). Under callgrind "
       "each process is counted once, all its instructions.\n\n```\n" +
       m.commands_text + "```\n\n";
  if (m.practice_reads >= 0)
    s += "`bench/practice_bench`: the start of a practice session (`practice_load`) on 10,000 cards, each of "
         "one of 10,000 verses, 100 due today, after a first start that adopted every card: " +
         fmt("%.1f", m.practice_ms) + " ms a start, " + fmt("%.0f", m.practice_reads) +
         " reads of the file layer with the pool emptied first.\n\n";
  return s;
}

}  // namespace

// Joins the sections in reading order: the run, the goals, both groups of workloads, input and
// output, time, instructions, the editor sessions, the commands and the notes. Nothing is written
// to disk here. sizes must not be empty, since its last element is read below.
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
       "memory budget, measured in the same run (std::map against SQLite at 5 pages): first the ratio of the "
       "medians, then the paired ratio, the median of the per-repetition ratios (each repetition's engines "
       "run back to back, so a slow moment of the machine falls on both).\n";
  s += "- Keys are 12 bytes (`key000000042`) with a 4-byte value. Random orders are fixed shuffles; every "
       "phase "
       "includes its final flush or commit. SQLite runs `WITHOUT ROWID`, with `journal_mode=OFF`, "
       "`synchronous=OFF`, prepared statements and one transaction per phase. Since neither SQLite nor "
       "Berkeley "
       "DB syncs, our flushes do not sync here either (`pf_set_durable(false)`); in the editor they do.\n\n";
  s += "| engine | memory for pages |\n|---|---|\n";
  for (const auto& [e, b] : meta.budgets) s += "| " + e + " | " + b + " |\n";
  s += "\n" + goals_section(r, meta) + "\n";
  s += "## The B-tree library beside the others\n\n";
  // Each workload gets its image link and its speed table. The link expects the plot in perf/
  // under the name that report_plots returns for the same workload.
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
  s += "Reads / writes per operation. For our B-tree: page reads and writes of the pool (a read is a copy "
       "from the file's mapping, a pread for ours-pread-5; a write is one positioned system call). For the "
       "record manager: the read and write system calls of both files through our file layer (reads "
       "copied from the mapping are not counted). For SQLite and Berkeley DB: read and write system calls "
       "(`/proc/self/io`).\n\n";
  s += io_table(r, kKv, sizes) + "\n" + io_table(r, kRecords, sizes) + "\n";
  // Adds nothing when the simulation gave no figures; its heading is part of the returned string,
  // so no bare title is left behind. durable_section and commands_section work the same way.
  s += pool_section(r, sizes);
  // Takes the last size as the largest, so sizes has to be in ascending order.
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
  s += durable_section(meta);
  s += commands_section(meta);
  // The notes are appended as they are, so they have to bring their own headings and line ends.
  if (!notes.empty()) s += notes;
  return s;
}

// Returns a file name and the SVG text for each workload, in the order of the report; saving them
// is left to the caller. A workload without results still gets an entry, with no lines in its
// plot.
std::vector<std::pair<std::string, std::string>> report_plots(const Results& r,
                                                              const std::vector<int>& sizes) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> all = kKv;
  all.insert(all.end(), kRecords.begin(), kRecords.end());
  for (const std::string& w : all) {
    std::vector<PlotLine> lines;
    for (const std::string& e : engines_of(r, {w})) {
      PlotLine l{e, {}};
      // A size without a figure adds no point, so a line can have fewer points than its
      // neighbours; a zero would draw a drop that was not measured.
      for (int n : sizes)
        if (const Figure* f = at(r, w, e, n)) l.points.push_back({static_cast<double>(n), f->ops_per_sec});
      lines.push_back(l);
    }
    out.push_back({file_name(w), svg_plot(w, lines)});
  }
  return out;
}
