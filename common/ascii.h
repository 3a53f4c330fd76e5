// SPDX-License-Identifier: MIT
// The one case fold of keys and names: A-Z as a-z, every other byte as it
// is (UTF-8 and all bytes above 0x7F untouched). The B-tree library's
// default key order, the record manager's index names and ids, the rebuild
// and the programs' name matches all fold with these, so that they agree on
// which keys and names are the same.
#pragma once

#include <string>

// A byte's value folded: A-Z as a-z. It takes the byte widened, as the key
// comparisons hold it (a narrowing here costs the comparison instructions).
constexpr unsigned ascii_fold(unsigned c) {
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  return c;
}
constexpr char ascii_fold(char c) {
  return static_cast<char>(ascii_fold(static_cast<unsigned>(static_cast<unsigned char>(c))));
}
// A string folded byte by byte.
inline std::string ascii_fold(std::string s) {
  for (char& c : s) c = ascii_fold(c);
  return s;
}
// Whether two NUL-ended strings are equal once folded. Requires: both non-null.
inline bool ascii_same_folded(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const char x = ascii_fold(*a), y = ascii_fold(*b);
    if (x != y) return false;
    if (x == '\0') return true;
  }
}
