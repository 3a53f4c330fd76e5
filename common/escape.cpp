// SPDX-License-Identifier: MIT
#include "common/escape.h"

#include <cstdio>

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

std::string escape_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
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
