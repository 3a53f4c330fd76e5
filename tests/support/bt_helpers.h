// SPDX-License-Identifier: MIT
// Small helpers shared by the B-tree write-side tests.
#pragma once

#include <string>
#include <vector>

#include "btree/check.h"
#include "btree/node.h"
#include "support/bt_fixture.h"

inline int16_t ins(BtTree* t, const std::string& k, int32_t a, int16_t dup = 1) {
  return bt_insert(t, k.data(), static_cast<int16_t>(k.size()), a, dup);
}
inline int16_t del(BtTree* t, const std::string& k, int32_t a) {
  return bt_delete(t, k.data(), static_cast<int16_t>(k.size()), a);
}
inline int16_t rep(BtTree* t, const std::string& ok, int32_t oa, const std::string& nk, int32_t na,
                   int16_t dup = 1) {
  return bt_replace(t, ok.data(), static_cast<int16_t>(ok.size()), oa, nk.data(),
                    static_cast<int16_t>(nk.size()), na, dup);
}

// Every address in tree order, walked with a fresh handle.
inline std::vector<int32_t> walk(const std::string& path) {
  BtTree* w = bt_open(path.c_str(), nullptr);
  std::vector<int32_t> out;
  int32_t a;
  while (bt_next(w, &a) == 1) out.push_back(a);
  bt_close(w);
  return out;
}

// The checker's verdict: empty when the tree is sound.
inline std::string problems(BtTree* t) {
  std::vector<std::string> p;
  bt_check(t, &p);
  return p.empty() ? "" : p[0];
}

// A key of n bytes that sorts by `tag` first.
inline std::string key_of(char tag, int n) {
  return std::string(1, tag) + std::string(static_cast<size_t>(n - 1), 'x');
}
