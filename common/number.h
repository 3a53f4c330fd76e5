// SPDX-License-Identifier: MIT
// Decimal numbers from outside input (arguments, files), read with their
// range checked: nothing wraps, nothing is cut.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

// Reads all of s as a decimal integer (an optional '-', then digits) within
// [min, max]. On failure (empty, other characters, out of range): false,
// *out unchanged.
inline bool parse_decimal(std::string_view s, long long min, long long max, long long* out) {
  if (s.empty() || s.size() > 40) return false;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < min || v > max) return false;
  *out = v;
  return true;
}

// "1 review", "2 reviews": a count with its noun, for messages a person reads.
inline std::string count_of(long long n, std::string_view noun) {
  std::string s = std::to_string(n) + " ";
  s += noun;
  if (n != 1) s += 's';
  return s;
}
