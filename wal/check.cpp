// SPDX-License-Identifier: MIT
// The checker of an open log's invariants and of a log file; see check.h.
#include "wal/check.h"

#include <algorithm>

#include "common/escape.h"
#include "platform/file.h"
#include "wal/internal.h"

using namespace walfmt;

namespace {

// Verifies the log in two ways, turning each finding into a line made of the log's base name, an
// offset and a text. For an open log, the positions and both overlay layers are compared with each
// other in memory. For a log on disk, a local Wal is filled from the header, the scan's committed
// transactions are applied to it, and the files it names are then held against their header
// entries. Problems count towards the returned number; notes do not.
std::string at(const std::string& log, int64_t offset, const std::string& what) {
  return wal_base_name(log) + " offset " + std::to_string(offset) + ": " + what;
}

// Relies on the extents coming in ascending file offset, so the end of the one before is enough to
// find an overlap: after 50 bytes at 100, an extent at 150 passes and one at 149 is reported. The
// range lo to hi is the part of the log where this layer's bytes may lie.
void check_layer(const Wal& log, const WalFile& f, const WalLayer& layer, const char* which, int64_t length,
                 int64_t lo, int64_t hi, std::vector<std::string>* problems) {
  int64_t prev_end = -1;
  for (const auto& entry : layer.extents) {
    const uint32_t off = entry.first;
    const WalExtent& e = entry.second;
    const std::string where = f.name + " " + which + " extent at " + std::to_string(off);
    auto bad = [&](const std::string& what) {
      problems->push_back(at(log.name, e.log_pos, where + ": " + what));
    };
    if (e.length == 0) bad("empty");
    if (static_cast<int64_t>(off) < prev_end) bad("overlaps the one before");
    // The sum is made in 64 bits, since a 32-bit one could wrap and let an extent beyond the end
    // pass.
    if (static_cast<int64_t>(off) + e.length > length)
      bad("past the file's length " + std::to_string(length));
    if (e.log_pos < lo || e.log_pos + e.length > hi)
      bad("outside the log's records " + std::to_string(lo) + " to " + std::to_string(hi));
    prev_end = static_cast<int64_t>(off) + e.length;
  }
}

}  // namespace

// A null log gives 0. No check ends the run, so one bad position can bring several problems.
int wal_check_state(const Wal* log, std::vector<std::string>* problems) {
  const size_t before = problems->size();
  if (log == nullptr) return 0;
  auto bad = [&](int64_t offset, const std::string& what) {
    problems->push_back(at(log->name, offset, what));
  };
  if (log->committed_end % WAL_SECTOR != 0) bad(log->committed_end, "the committed end is not on a sector");
  if (log->committed_end < kHeaderArea || log->committed_end > log->write_pos)
    bad(log->committed_end, "the committed end is not between the header and the write position");
  if (log->write_pos > log->config.max_bytes) bad(log->write_pos, "the log is past its limit");
  // Unsigned distance instead of a plain comparison, so the order survives a wrap of the 32-bit
  // number. Last 7 and next 8 give 0, which passes; last 7 and next 7 give 0xFFFFFFFF, which is
  // reported.
  if (log->next_txn - log->last_committed - 1 >= 0x80000000u)
    bad(log->write_pos, "the next transaction's number is not above the last");
  for (const WalFile& f : log->files) {
    check_layer(*log, f, f.committed, "committed", f.committed_length, kHeaderArea, log->committed_end,
                problems);
    // Pending extents must point past the committed end, while committed ones must end at or
    // before it; the two layers never share log bytes.
    check_layer(*log, f, f.pending, "pending", f.length, log->committed_end, log->write_pos, problems);
    if (!log->open_txn &&
        (!f.pending.extents.empty() || f.pending.zero_from != INT64_MAX || f.length != f.committed_length))
      bad(log->write_pos, f.name + ": changes pending with no transaction open");
  }
  if (!log->open_txn && log->write_pos != log->committed_end)
    bad(log->write_pos, "records past the committed end with no transaction open");
  // The caller's vector may already hold problems, so only those added here are counted.
  return static_cast<int>(problems->size() - before);
}

int wal_check_file(const char* log_name, WalCheckReport* report) {
  *report = WalCheckReport{};
  const std::string name = log_name;
  auto problem = [&](int64_t offset, const std::string& what) {
    report->problems.push_back(at(name, offset, what));
  };
  const int fd = pf_open_readonly(log_name);
  if (fd < 0) {
    problem(0, "cannot be opened");
    return -1;
  }
  Wal log;  // a reader's copy of the state recovery would build; writes nothing
  log.name = name;
  log.fd = fd;
  const int16_t r = wal_read_header(fd, &log.header, &log.slot);
  const int64_t size = pf_size(fd);
  if (r != WAL_OK || size < 0) {
    problem(0, r == WAL_OK ? "cannot be read" : wal_status_text(r));
    pf_close(fd);
    return static_cast<int>(report->problems.size());
  }
  // What precedes the base name, separator included, so a plain concatenation gives each file's
  // path; a log named without a directory leaves this empty.
  const std::string dir = name.substr(0, name.size() - wal_base_name(name).size());
  for (const FileEntry& e : log.header.files) report->files.push_back(e.name);
  log.files.resize(log.header.files.size());
  for (size_t i = 0; i < log.files.size(); ++i) {
    WalFile& f = log.files[i];
    f.log = &log;
    f.index = static_cast<int>(i);
    f.name = log.header.files[i].name;
    f.path = dir + f.name;
    // Starts from the size recorded when the generation began, not the size on disk; the commits
    // applied during the scan build on it.
    f.disk_size = f.committed_length = log.header.files[i].size;
    f.fd = pf_open_readonly(f.path.c_str());
    if (f.fd < 0)
      problem(kFileTable + static_cast<int64_t>(i) * kFileEntry,
              escape_bytes(f.name) + " is missing or cannot be read");
  }
  WalScanEnd end;
  // The transaction callback brings each committed transaction into the local overlay. The read
  // stops at the default size limit even if the file is longer.
  const int16_t s = wal_scan(
      fd, std::min<int64_t>(size, WalConfig{}.max_bytes), log.header, nullptr,
      [&](const std::vector<WalRecord>& t) { wal_apply_committed(&log, t); }, &end);
  if (s != WAL_OK) problem(end.stop, "a read failed");
  for (size_t i = 0; i < log.files.size(); ++i) {
    if (log.files[i].fd < 0) continue;
    // Runs after the scan, when the overlay already holds the committed changes. Files that could
    // not be opened were reported above and are skipped.
    if (wal_identity_holds(log.files[i], log.header.files[i]) != WAL_OK)
      problem(kFileTable + static_cast<int64_t>(i) * kFileEntry,
              escape_bytes(log.files[i].name) + " is not the file this log was made for");
    pf_close(log.files[i].fd);
  }
  log.files.clear();
  pf_close(fd);
  if (size > WalConfig{}.max_bytes)
    report->notes.push_back(at(name, WalConfig{}.max_bytes, "longer than a log grows: the rest is not read"));
  report->transactions = end.transactions;
  report->committed_end = end.committed_end;
  if (end.transactions > 0)
    report->notes.push_back(
        at(name, kHeaderArea,
           std::to_string(end.transactions) + " committed transaction" + (end.transactions == 1 ? "" : "s") +
               " not yet in the files: recovery replays " + (end.transactions == 1 ? "it" : "them")));
  // A note and not a problem: a checkpoint leaves the old records in place, so a sound log can
  // have such bytes. With 5000 bytes and a committed end of 2048, it reports 2952.
  if (size > end.committed_end)
    report->notes.push_back(at(name, end.stop,
                               std::to_string(size - end.committed_end) + " bytes after the last commit (" +
                                   end.why + "): recovery drops them"));
  return static_cast<int>(report->problems.size());
}
