// SPDX-License-Identifier: MIT
// The dump of a log file; see check.h.
#include <cstdio>

#include "common/escape.h"
#include "platform/file.h"
#include "wal/check.h"
#include "wal/internal.h"

using namespace walfmt;

namespace {

// Renders a log file as text, one line for each header copy, file entry and record, without
// changing anything on disk. Both header copies are decoded on their own first, so a damaged one
// still shows beside a good one. The header is then read again through the common reader, which
// picks the copy that rules, and the scan under that header sends each record to a callback that
// appends its line to the output.
std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

}  // namespace

bool wal_dump_file(const char* log_name, std::string* out) {
  const std::string label = wal_base_name(log_name);
  auto line = [&](int64_t offset, const std::string& what) {
    *out += label + " offset " + std::to_string(offset) + ": " + what + "\n";
  };
  const int fd = pf_open_readonly(log_name);
  if (fd < 0) {
    line(0, "cannot be opened");
    return false;
  }
  const int64_t size = pf_size(fd);
  for (int i = 0; i < 2; ++i) {
    unsigned char copy[kHeaderCopy] = {};
    // A failed read is passed on as size 0, which decodes as having no log header; a short read
    // that still has the magic counts as damaged.
    const int32_t n = pf_read_at(fd, i * kHeaderCopy, copy, kHeaderCopy);
    Header h;
    const HeaderState st = header_decode(copy, n < 0 ? 0 : n, &h);
    if (st != HeaderState::kValid) {
      line(int64_t{i} * kHeaderCopy,
           "header copy " + std::to_string(i) + ": " +
               (st == HeaderState::kNoMagic   ? "no log header"
                : st == HeaderState::kVersion ? "a later version"
                                              : "damaged (its check fails or a field is out of range)"));
      continue;
    }
    line(int64_t{i} * kHeaderCopy, "header copy " + std::to_string(i) + ": version " +
                                       std::to_string(h.version) + ", generation " +
                                       std::to_string(h.generation) + ", group " + hex(h.group) + ", salt " +
                                       hex(h.salt) + ", first transaction " + std::to_string(h.base) + ", " +
                                       std::to_string(h.files.size()) + " files");
    // Each line carries the entry's own offset in the log: file 2 of copy 1 is at 512 + 32 + 2 *
    // 64 = 672.
    for (size_t k = 0; k < h.files.size(); ++k)
      line(int64_t{i} * kHeaderCopy + kFileTable + static_cast<int64_t>(k) * kFileEntry,
           "  file " + std::to_string(k) + " " + escape_bytes(h.files[k].name) + ", " +
               std::to_string(h.files[k].size) + " bytes, first sector check " +
               hex(h.files[k].sector_crc[0]));
  }
  Header h;
  int slot = 0;
  const int16_t r = wal_read_header(fd, &h, &slot);
  if (r != WAL_OK || size < 0) {
    line(0, std::string("no records read: ") + wal_status_text(r));
    pf_close(fd);
    return r == WAL_OK;
  }
  line(int64_t{slot} * kHeaderCopy, "header copy " + std::to_string(slot) + " rules");
  // A record's file number may lie outside the header's table; it is then shown as a bare number
  // instead of indexing past the end.
  auto file_name = [&](uint8_t f) {
    return f < h.files.size() ? escape_bytes(h.files[f].name) : "file " + std::to_string(f);
  };
  WalScanEnd end;
  const int16_t s = wal_scan(
      fd, size, h,
      [&](const WalRecord& rec) {
        std::string what = "transaction " + std::to_string(rec.txn) + " ";
        // The meaning of rec.value depends on the kind: a file offset for a write, the new length
        // for a length record, the count of earlier records for a commit.
        if (rec.kind == kWrite)
          what += "write " + file_name(rec.file) + " offset " + std::to_string(rec.value) + ", " +
                  std::to_string(rec.bytes) + " bytes";
        else if (rec.kind == kLength)
          what += "length of " + file_name(rec.file) + " " + std::to_string(rec.value);
        else
          what += "commit after " + std::to_string(rec.value) + " records";
        what += rec.fragments == 1 ? " (whole)" : " (" + std::to_string(rec.fragments) + " fragments)";
        line(rec.at, what);
      },
      nullptr, &end);
  // Printed after a failed scan too, so the output still tells where reading stopped and why.
  line(end.stop, (s == WAL_OK ? "records end: " : "stopped: ") + end.why + "; " +
                     std::to_string(end.transactions) + " committed transactions, the next at " +
                     std::to_string(end.committed_end) + ", the file " + std::to_string(size) + " bytes");
  pf_close(fd);
  return s == WAL_OK;
}
