// SPDX-License-Identifier: MIT
// vu_diz dump: the page dump of a table's index file, then its data file's
// header and blocks in physical order, every byte shown safely; with --log,
// the write-ahead log of each table's group as it lies, record by record.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "btree/check.h"
#include "common/escape.h"
#include "common/number.h"
#include "platform/names.h"
#include "recmgr/format.h"
#include "recmgr/recmgr.h"
#include "repair/files.h"
#include "tools/vu_diz/options.h"
#include "tools/vu_diz/practice_tools.h"
#include "tools/vu_diz/vu_diz.h"

namespace {

std::string safe(const std::string& s) {
  return escape_ascii(s);
}

// Reads the whole data file into memory, decodes its header, then lets fmt_walk report the blocks
// one by one. The sizes found in the header are compared with the real file size before they are
// used, so a damaged header ends the dump early.
void dump_data(const std::string& path, const std::string& label) {
  std::string d = read_file_text(path);
  // The fixed part of the header must be complete before fmt_header_decode may read it. The upper
  // limit keeps sizes and offsets within the int values used below.
  if (d.size() < static_cast<size_t>(kHeaderFixed) || d.size() > INT32_MAX) {
    std::printf("%s: no header\n", label.c_str());
    return;
  }
  const FmtHeader h = fmt_header_decode(reinterpret_cast<const unsigned char*>(d.data()));
  const int n = h.name_size, f = h.field_count;
  std::printf("%s: name block %d bytes, %d fields, %zu bytes in all\n", label.c_str(), n, f, d.size());
  // name_size comes from the file itself. The negative case is tested first because the cast to
  // size_t would turn it into a huge number. The header line above is printed even when the rest
  // cannot be.
  if (n < 0 || static_cast<size_t>(n) + kHeaderFixed > d.size()) return;
  std::printf("  fields: \"%s\"\n", safe(d.substr(kHeaderFixed, static_cast<size_t>(n))).c_str());
  // The first block lies directly behind the name block, at n + kHeaderFixed. Damage is tested
  // before b.free and b.size, which are printed only for a block without damage. A record's own
  // bytes begin kWordSize after the block's offset, behind its length word.
  fmt_walk(FmtFile::of(d), n + kHeaderFixed, [&](const FmtBlock& b) {
    const auto pos = static_cast<size_t>(b.offset);
    if (b.damage == FmtDamage::kUnreadable)
      std::printf("  offset %zu: %zu stray bytes at the end\n", pos, d.size() - pos);
    else if (b.damage != FmtDamage::kNone)
      std::printf("  offset %zu: damaged length word %d; %zu bytes to the end\n", pos, b.word,
                  d.size() - pos);
    else if (b.free)
      std::printf("  offset %zu: free, %d bytes\n", pos, b.size);
    else
      std::printf("  offset %zu: record, %d bytes: \"%s\"\n", pos, b.size,
                  safe(d.substr(pos + kWordSize, static_cast<size_t>(b.size))).c_str());
  });
}

// Dumps the log of each group of the tables, once, as it lies: read without
// the lock and without recovering it (which would copy it into the files
// and remove it), writing nothing. Returns dump's status: 0 when every log
// there was read to its end (or none is there), 1 when one stops early.
int dump_logs(const std::string& dir, const std::vector<const TableDef*>& tables) {
  ScopedDir in(dir);
  if (!in.ok()) {
    std::fprintf(stderr, "vu_diz dump: cannot enter %s\n", escape_bytes(dir).c_str());
    return kExitCannotRun;
  }
  int status = kExitFine;
  std::vector<std::string> seen;
  for (const TableDef* t : tables) {
    std::string log, out;
    const int16_t r = db_log_dump(t->name.c_str(), &log, &out);
    if (log.empty() || std::find(seen.begin(), seen.end(), log) != seen.end()) continue;
    seen.push_back(log);
    std::printf("== %s\n", log.c_str());
    if (r == 0) {
      std::printf("no log: the tables were closed cleanly\n");
      continue;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (r != 1) status = kExitProblems;
  }
  return status;
}

}  // namespace

int cmd_dump(const std::vector<std::string>& args) {
  Options o;
  int parsed = kExitFine;
  if (!parse_command("dump", args, &o, &parsed)) return parsed;
  if (o.rest.size() > 1) return usage_error("dump", "one directory only");
  std::string dir = o.rest.empty() ? "." : o.rest[0];
  long long page = -1;
  std::string page_text = flag(o, "page", "-1");
  if (!parse_decimal(page_text, has_flag(o, "page") ? 0 : -1, INT32_MAX, &page))
    return usage_error("dump", "--page takes a page number, 0 to " + std::to_string(INT32_MAX));
  if (has_flag(o, "log")) {
    if (has_flag(o, "page")) return usage_error("dump", "--log and --page do not go together");
    if (!pf_is_dir(dir.c_str(), true)) {
      std::fprintf(stderr, "vu_diz dump: %s is not a directory\n", escape_bytes(dir).c_str());
      return kExitCannotRun;
    }
    add_practice_tables(dir, &o);
    return dump_logs(dir, o.tables);
  }
  int status = kExitFine;
  for (const TableDef* t : o.tables) {
    std::string idx = index_path(dir, *t), db = data_path(dir, *t);
    if (!names_something(db)) {
      std::fprintf(stderr, "vu_diz dump: %s is missing\n", escape_bytes(db).c_str());
      status = kExitCannotRun;
      continue;
    }
    TableLock lock(dir, {t}, false);
    if (!lock.ok()) {
      std::fprintf(stderr, "vu_diz dump: %s\n", lock.error().c_str());
      status = kExitCannotRun;
      continue;
    }
    std::printf("== %s\n", path_leaf(idx).c_str());
    int dumped = bt_dump_file(idx.c_str(), stdout, static_cast<int32_t>(page));
    if (dumped < 0) std::printf("cannot be read\n");
    if (dumped != 0 && status == kExitFine) status = kExitProblems;
    if (page < 0) {
      std::printf("== %s\n", path_leaf(db).c_str());
      dump_data(db, path_leaf(db));
    }
  }
  return status;
}
