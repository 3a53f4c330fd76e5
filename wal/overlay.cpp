// SPDX-License-Identifier: MIT
// The overlay of the log's newest bytes over each file, and reads through
// it; see internal.h.
#include <algorithm>
#include <cstring>

#include "platform/file.h"
#include "wal/internal.h"

// Keeps, for each layer, a map from file ranges to log positions, and builds a read by laying the
// layers over the disk. Puts and cuts trim or split older extents so that none overlap, which the
// lookups here rely on. A read goes from newest to oldest: pending extents, pending zeros,
// committed extents, committed zeros, then the file. One bit a byte records what is settled, so an
// older source never overwrites a newer one.
void layer_put(WalLayer* layer, uint32_t offset, uint32_t length, int64_t pos) {
  if (length == 0) return;
  auto& m = layer->extents;
  const uint64_t end = static_cast<uint64_t>(offset) + length;
  auto it = m.lower_bound(offset);
  if (it != m.begin()) {  // an extent starting before may reach into the range
    auto before = std::prev(it);
    const uint64_t b_end = static_cast<uint64_t>(before->first) + before->second.length;
    if (b_end > offset) {
      if (b_end > end) {  // it covers the range: its tail stays after it
        // Putting [40, 60) into an extent [0, 100) at log position 1000 leaves [0, 40) at 1000 and
        // adds [60, 100) at 1060.
        const auto skip = static_cast<uint32_t>(end - before->first);
        m[static_cast<uint32_t>(end)] = WalExtent{static_cast<uint32_t>(b_end - end),
                                                  before->second.log_pos + static_cast<int64_t>(skip)};
      }
      before->second.length = offset - before->first;
    }
  }
  // A tail kept by either branch is keyed at `end`, so this loop stops before it and cannot erase
  // it.
  while (it != m.end() && it->first < end) {
    const uint64_t e_end = static_cast<uint64_t>(it->first) + it->second.length;
    if (e_end > end) {  // its tail stays
      const auto skip = static_cast<uint32_t>(end - it->first);
      m[static_cast<uint32_t>(end)] =
          WalExtent{static_cast<uint32_t>(e_end - end), it->second.log_pos + static_cast<int64_t>(skip)};
    }
    it = m.erase(it);
  }
  m[offset] = WalExtent{length, pos};
}

void layer_cut(WalLayer* layer, int64_t length) {
  auto& m = layer->extents;
  // Only ever lowered: growing the file again must not bring back the bytes an earlier cut hid.
  if (length < layer->zero_from) layer->zero_from = length;
  // Keys are 32 bits, so a larger length would wrap in the cast below and erase extents that
  // should stay.
  if (length >= 0xFFFFFFFFLL) return;
  auto it = m.lower_bound(static_cast<uint32_t>(length));
  if (it != m.begin()) {
    auto before = std::prev(it);
    const int64_t b_end = static_cast<int64_t>(before->first) + before->second.length;
    if (b_end > length) before->second.length = static_cast<uint32_t>(length - before->first);
  }
  m.erase(it, m.end());
}

void layer_merge(WalLayer* into, const WalLayer& from) {
  // The cut goes first: extents in `from` at or past its zero_from were written after that cut,
  // and cutting last would erase them.
  if (from.zero_from != INT64_MAX) layer_cut(into, from.zero_from);
  for (const auto& [off, e] : from.extents) layer_put(into, off, e.length, e.log_pos);
}

bool layer_meets(const WalLayer& layer, int64_t offset, int64_t length) {
  const auto& m = layer.extents;
  // Finds the last extent that starts before the range's end. As extents do not overlap, it also
  // reaches furthest, so testing its end alone is enough.
  auto it = m.lower_bound(static_cast<uint32_t>(std::min<int64_t>(offset + length, 0xFFFFFFFFLL)));
  if (it == m.begin()) return false;
  --it;
  return static_cast<int64_t>(it->first) + it->second.length > offset;
}

namespace {

// Copies the layer's extents that meet [offset, offset + size) out of the
// log into buffer, marking the bytes done. Returns WAL_OK or WAL_E_IO.
int16_t overlay_layer(const Wal& log, const WalLayer& layer, int64_t offset, int32_t size,
                      unsigned char* buffer, std::vector<bool>* done) {
  const auto& m = layer.extents;
  // Steps back to the extent starting at or before offset, which may reach into the range; if it
  // ends earlier, s >= e skips it.
  auto it = m.upper_bound(static_cast<uint32_t>(offset));
  if (it != m.begin()) --it;
  for (; it != m.end() && static_cast<int64_t>(it->first) < offset + size; ++it) {
    const int64_t s = std::max<int64_t>(it->first, offset);
    const int64_t e = std::min<int64_t>(static_cast<int64_t>(it->first) + it->second.length, offset + size);
    if (s >= e) continue;
    // Only the bytes no upper layer gave: runs of not-done bytes.
    for (int64_t a = s; a < e;) {
      if ((*done)[static_cast<size_t>(a - offset)]) {
        ++a;
        continue;
      }
      int64_t b = a;
      while (b < e && !(*done)[static_cast<size_t>(b - offset)]) ++b;
      const int64_t from = it->second.log_pos + (a - it->first);
      const auto n = static_cast<int32_t>(b - a);
      // A short read counts as a failure, since an extent's bytes lie wholly inside the log's
      // records.
      if (pf_read_at(log.fd, static_cast<int32_t>(from), buffer + (a - offset), n) != n) return WAL_E_IO;
      for (int64_t k = a; k < b; ++k) (*done)[static_cast<size_t>(k - offset)] = true;
      a = b;
    }
  }
  return WAL_OK;
}

// Marks bytes from `from` (not yet done) as zeros.
void zero_from(int64_t from, int64_t offset, int32_t size, unsigned char* buffer, std::vector<bool>* done) {
  // With no cut, `from` is INT64_MAX and the loop does not run.
  for (int64_t a = std::max(from, offset); a < offset + size; ++a) {
    if ((*done)[static_cast<size_t>(a - offset)]) continue;
    buffer[a - offset] = 0;
    (*done)[static_cast<size_t>(a - offset)] = true;
  }
}

}  // namespace

int16_t wal_read(WalFile* file, int64_t offset, void* buffer, int32_t size, int32_t* got) {
  if (file == nullptr || buffer == nullptr || got == nullptr || offset < 0 || size < 0) return WAL_E_ARGS;
  *got = 0;
  Wal& log = *file->log;
  if (log.failed) return WAL_E_FAILED;
  // Reading at or past the end is no error: it returns WAL_OK with *got at 0.
  if (offset >= file->length || size == 0) return WAL_OK;
  const auto n = static_cast<int32_t>(std::min<int64_t>(size, file->length - offset));
  auto* out = static_cast<unsigned char*>(buffer);
  std::vector<bool> done(static_cast<size_t>(n), false);
  int16_t r = overlay_layer(log, file->pending, offset, n, out, &done);
  if (r == WAL_OK) {
    // Must come before the committed layer, or bytes the open transaction cut off would show their
    // committed values.
    zero_from(file->pending.zero_from, offset, n, out, &done);
    r = overlay_layer(log, file->committed, offset, n, out, &done);
  }
  if (r != WAL_OK) return r;
  // Past disk_size the file has no bytes to give. With disk_size 1000 and a committed write at
  // [1200, 1500), bytes 1000 to 1199 become zeros here, so the disk runs below stay inside the
  // file.
  zero_from(std::min(file->committed.zero_from, file->disk_size), offset, n, out, &done);
  // The rest from the disk, in runs.
  for (int64_t a = offset; a < offset + n;) {
    if (done[static_cast<size_t>(a - offset)]) {
      ++a;
      continue;
    }
    int64_t b = a;
    while (b < offset + n && !done[static_cast<size_t>(b - offset)]) ++b;
    const auto k = static_cast<int32_t>(b - a);
    if (pf_read_at(file->fd, static_cast<int32_t>(a), out + (a - offset), k) != k) return WAL_E_IO;
    a = b;
  }
  *got = n;
  return WAL_OK;
}

// Includes the open transaction's changes, as it is the same length wal_read clips to; a null file
// gives -1.
int64_t wal_length(const WalFile* file) {
  return file != nullptr ? file->length : -1;
}
