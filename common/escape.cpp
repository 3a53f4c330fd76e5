/*
 * Decides byte by byte what may be shown as it is. printable_utf8_length holds the rules; the
 * other two functions walk the text by the length it returns and treat 0 as a byte to refuse or to
 * escape.
 */
#include "common/escape.h"

#include <cstdio>

size_t printable_utf8_length(std::string_view s, size_t at) {
  // Reads past the end give 0, which is no continuation byte, so a truncated sequence fails the
  // ordinary tests.
  auto byte = [&](size_t i) { return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0u; };
  auto cont = [&](size_t i) { return (byte(i) & 0xC0u) == 0x80u; };
  const unsigned c = byte(0);
  if (at >= s.size()) return 0;
  if (c < 0x80) return c >= 0x20 && c != 0x7F ? 1 : 0;
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    return c == 0xC2 && byte(1) < 0xA0 ? 0 : 2;  // U+0080..U+009F are the C1 controls
  }
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;  // no overlongs, no surrogates
    return byte(1) >= lo && byte(1) <= hi && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    return byte(1) >= lo && byte(1) <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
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
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(s[i]));
      out += hex;
      // Only one byte is consumed, and the next is judged afresh: C2 9F becomes \xC2 and then
      // \x9F.
      ++i;
    }
  }
  return out;
}
