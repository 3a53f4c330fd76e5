// SPDX-License-Identifier: MIT
#include "common/escape.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/utf8.h"

size_t printable_utf8_length(std::string_view s, size_t at) {
  if (at >= s.size()) return 0;
  char32_t cp;
  const size_t n = utf8_decode(s, at, &cp);
  return utf8_char_printable(cp) || utf8_char_attaches(cp) ? n : 0;
}

bool is_printable_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = printable_utf8_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// The end of the run of printable ASCII (space to ~) that starts at i,
// eight bytes at a time while they all are: a byte below 0x20 or above
// 0x7E sets its top bit in `low | high`.
size_t printable_ascii_end(std::string_view s, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kTops = 0x8080808080808080ULL;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t low = (w - kOnes * 0x20) & ~w & kTops;
    const uint64_t high = ((w + kOnes * (127 - 0x7E)) | w) & kTops;
    if ((low | high) != 0) break;
  }
  while (i < s.size() && s[i] >= 0x20 && s[i] < 0x7F) ++i;
  return i;
}

}  // namespace

std::string escape_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // A run of printable ASCII (space to ~) is kept as it is, whole.
    size_t j = printable_ascii_end(s, i);
    if (j > i) {
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    size_t n = printable_utf8_length(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    char32_t cp;
    n = utf8_decode(s, i, &cp);
    char hex[16];
    if (cp != kUtf8Invalid && cp >= 0xA0) {
      // A valid character past the C1 controls: named whole.
      std::snprintf(hex, sizeof hex, "\\u{%04X}", static_cast<unsigned>(cp));
      i += n;
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(s[i]));
      ++i;
    }
    out += hex;
  }
  return out;
}

std::string escape_ascii(std::string_view s) {
  std::string out;
  char hex[8];
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}
