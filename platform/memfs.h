// SPDX-License-Identifier: MIT
// An in-memory back end of the file layer, for fuzzing and for power-cut
// tests: while it is on, every pf_ call works on files held in memory, never
// on the disk. Names are matched without regard to case, as DOS names are,
// and name changes (creation, pf_link, pf_rename, pf_remove) are durable
// at once: a power cut loses unsynced bytes, never a name.
//
// Power cuts. With recording on, each file keeps its durable bytes (as of
// its last pf_sync, or its pf_memfs_put) and the log of every write and
// truncation since. pf_memfs_snapshot takes both for every file;
// pf_memfs_power_cut makes from a snapshot the files a machine could find
// after losing power at that moment: the durable bytes, with any subset of
// the logged writes applied in any order, each write split at 512-byte
// sector boundaries and each piece kept whole or not at all (or, torn,
// only some of its bytes: a leading or trailing run in any order, or a
// prefix with the pieces in write order, as a disk that writes a sector
// from its start and loses power part way). The choice is made by a seeded generator, so a
// seed repeats a cut exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Puts every later pf_ call on the in-memory files (on) or the disk (off);
// the in-memory files stay as they are either way.
void pf_memfs_enable(bool on);
// Makes the file `name` hold bytes, durable (a power cut keeps them).
void pf_memfs_put(const std::string& name, const std::string& bytes);
// The bytes of the file `name` as the program sees them. On failure: false,
// when no file has the name.
bool pf_memfs_get(const std::string& name, std::string* bytes);
// The key under which the file `name` is held, as snapshots and cuts name
// it: the name folded to lower case, with a relative name (a DOS name
// included, whose root is the working directory) made absolute against the
// process's working directory.
std::string pf_memfs_key(const std::string& name);
// Drops every in-memory file and handle, and the write count.
void pf_memfs_clear();

// Recording of unsynced writes (off by default; pf_memfs_clear keeps the
// setting). Turning it on takes every file as durable as it stands. While
// off, pf_sync changes nothing.
void pf_memfs_record(bool on);
// Called after every write or truncation that reached an in-memory file,
// and after every name made, linked, renamed or removed (nullptr: none).
// The hook must not call the file layer.
void pf_memfs_on_write(std::function<void()> hook);

struct MemfsWrite {
  int64_t offset;     // truncation: the new size
  std::string bytes;  // empty for a truncation
  bool truncate;
};
struct MemfsFile {
  std::string durable;          // as of the last sync
  std::vector<MemfsWrite> log;  // since then, in order
  size_t size;                  // the size the program sees now
};
using MemfsSnapshot = std::map<std::string, MemfsFile>;  // by key (pf_memfs_key)
MemfsSnapshot pf_memfs_snapshot();

enum class CutKeep {
  kAll,              // every write reached the disk: what a killed program leaves
  kNone,             // nothing since the last sync
  kSectorsInOrder,   // each sector piece kept or not, the kept ones in write order
  kSectorsAnyOrder,  // each sector piece kept or not, in a random order
  kPrefix,           // the first k writes of each file, in order (a disk that never reorders)
  kTorn,             // any order, and a kept piece may keep only a leading or trailing run of its bytes
  kTornPrefix,       // in write order, each piece kept, lost, or kept as a prefix of its new bytes
};
struct PowerCut {
  CutKeep keep;
  uint64_t seed;
  // The files' sizes reached the disk though their data did not: what lies
  // past the kept bytes up to the size the program saw reads as zeros.
  bool sizes_kept = false;
};
// The files after the cut, by key; pf_memfs_put them to go on.
std::map<std::string, std::string> pf_memfs_power_cut(const MemfsSnapshot& at, const PowerCut& cut);
