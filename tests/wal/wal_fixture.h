// SPDX-License-Identifier: MIT
// A lock group of three files on the in-memory back end, its log, and the
// files as the log shows them, for the log's tests.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/memfs.h"
#include "platform/seam.h"
#include "wal/check.h"
#include "wal/wal.h"

namespace walt {

inline const char* const kFiles[] = {"C:\\QV_TOPIC.DB", "C:\\QV_TOPIC.IDX", "C:\\QV_KJV.DB"};
constexpr int kCount = 3;
inline const char* const kLog = "C:\\QV_KJV.LOG";
using Files = std::vector<std::string>;

// Fresh in-memory files holding `contents`, recording unsynced writes.
inline void fresh(const Files& contents) {
  pf_memfs_enable(false);
  pf_memfs_clear();
  pf_memfs_enable(true);
  for (int i = 0; i < kCount; ++i) pf_memfs_put(kFiles[i], contents[static_cast<size_t>(i)]);
  pf_memfs_record(true);
}
inline void done() {
  pf_fault_clear();
  pf_memfs_on_write(nullptr);
  pf_memfs_record(false);
  pf_memfs_clear();
  pf_memfs_enable(false);
}

inline Files initial_files() {
  Files f;
  for (int i = 0; i < kCount; ++i) {
    std::string s(static_cast<size_t>(700 + 1300 * i), '\0');
    for (size_t k = 0; k < s.size(); ++k)
      s[k] = static_cast<char>('a' + (k * 7 + static_cast<size_t>(i)) % 26);
    f.push_back(s);
  }
  return f;
}

inline int16_t open_group(Wal** log, WalOpenInfo* info = nullptr, WalConfig config = {}) {
  return wal_open(config, kLog, kFiles, kCount, log, info);
}

// Every file's bytes as the log shows them.
inline bool read_all(Wal* log, Files* out) {
  out->clear();
  for (int i = 0; i < kCount; ++i) {
    WalFile* f = wal_attach_index(log, i);
    std::string s(static_cast<size_t>(wal_length(f)), '\0');
    int32_t got = 0;
    if (wal_read(f, 0, s.data(), static_cast<int32_t>(s.size()), &got) != WAL_OK ||
        got != static_cast<int32_t>(s.size()))
      return false;
    out->push_back(s);
  }
  return true;
}

// The files as they stand in memory, the log aside.
inline Files disk_files() {
  Files out;
  for (const char* n : kFiles) {
    std::string s;
    pf_memfs_get(n, &s);
    out.push_back(s);
  }
  return out;
}

inline bool log_exists() {
  std::string s;
  return pf_memfs_get(kLog, &s);
}

// Applies a write or a new length to an oracle's file as the log must.
inline void oracle_write(std::string* f, size_t offset, const std::string& bytes) {
  if (offset + bytes.size() > f->size()) f->resize(offset + bytes.size(), '\0');
  f->replace(offset, bytes.size(), bytes);
}

inline std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string first_problem(const std::vector<std::string>& p) {
  return p.empty() ? "" : p[0];
}

}  // namespace walt
