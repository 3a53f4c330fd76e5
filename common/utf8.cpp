// SPDX-License-Identifier: MIT
#include "common/utf8.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

// Decodes, classifies, measures, cuts and folds UTF-8 text, with this decoder as the step the
// other functions build on. It needs i below s.size() and returns at least 1, with *cp as
// kUtf8Invalid for a malformed byte, so a loop over arbitrary bytes moves on and ends. Categories
// from utf8proc decide what is printable, that decides the width, and cutting and wrapping add up
// widths. The folding functions at the end hand utf8proc valid runs only.
size_t utf8_decode(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *cp = kUtf8Invalid;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  char32_t v, min;
  // C0 and C1 could only start overlong forms, and lead bytes above F4 only values past 0x10FFFF,
  // so these fall to the invalid case.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  // A truncated or broken sequence uses up its first byte only, so a good character right after it
  // is still found.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 1;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // The bytes E0 80 80 give 0, below min 0x800 (overlong); ED A0 80 give 0xD800, a surrogate. Both
  // have well-formed continuation bytes and are caught only here.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 1;
  *cp = v;
  return n;
}

// Surrogates and values above 0x10FFFF give an empty string.
std::string utf8_encode(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    if (cp >= 0xD800 && cp <= 0xDFFF) return out;
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

Utf8Category utf8_category(char32_t cp) {
  if (cp == kUtf8Invalid || cp > 0x10FFFF) return Utf8Category::kInvalid;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
      return Utf8Category::kControl;
    case UTF8PROC_CATEGORY_CF:
      return Utf8Category::kFormat;
    case UTF8PROC_CATEGORY_CO:
      return Utf8Category::kPrivateUse;
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CS:
      return Utf8Category::kUnassigned;
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return Utf8Category::kMark;
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return Utf8Category::kSeparator;
    default:
      return Utf8Category::kOther;
  }
}

// Marks count as part of a word, so a letter written as base plus combining accent does not break
// it. The underscore is punctuation and does.
bool utf8_char_in_word(char32_t cp) {
  if (cp == kUtf8Invalid || cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool utf8_char_printable(char32_t cp) {
  // Letters and the like, when the library gives them a column: a cell
  // cannot hold a character of none.
  return utf8_category(cp) == Utf8Category::kOther &&
         utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)) > 0;
}

// The two joiners have category Cf, not a mark category, so they are named by value.
bool utf8_char_attaches(char32_t cp) {
  return cp == 0x200C || cp == 0x200D || utf8_category(cp) == Utf8Category::kMark;
}

// Whatever is not printable counts as one column, matching the single '?' utf8_sanitize puts in
// its place.
int utf8_char_width(char32_t cp) {
  return utf8_char_printable(cp) && utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)) >= 2 ? 2 : 1;
}

bool utf8_printable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += utf8_decode(s, i, &cp);
    if (!utf8_char_printable(cp)) return false;
  }
  return true;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i = utf8_next(s, i)) ++n;
  return n;
}

int utf8_columns(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += utf8_decode(s, i, &cp);
    n += utf8_char_width(cp);
  }
  return n;
}

size_t utf8_next(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  char32_t cp;
  return i + utf8_decode(s, i, &cp);
}

// The decoded length must equal the distance back, so a sequence that ends before or after i is
// not taken. ASCII and malformed bytes fall through to one byte back.
size_t utf8_prev(std::string_view s, size_t i) {
  if (i == 0) return 0;
  // A valid character is at most four bytes long: try the starts before i.
  for (size_t back = 2; back <= 4 && back <= i; ++back) {
    char32_t cp;
    if (utf8_decode(s, i - back, &cp) == back && cp != kUtf8Invalid) return i - back;
  }
  return i - 1;
}

// A wide character that would cross the limit is left out whole, so the prefix may end one column
// short.
size_t utf8_prefix_columns(std::string_view s, int columns) {
  size_t i = 0;
  int used = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = utf8_decode(s, i, &cp);
    int w = utf8_char_width(cp);
    if (used + w > columns) break;
    used += w;
    i += n;
  }
  return i;
}

std::vector<std::string> utf8_wrap(std::string_view s, int columns) {
  columns = std::max(columns, 1);
  std::vector<std::string> out;
  // The <= lets empty text, or text ending in a newline, still give a final empty line.
  for (size_t start = 0; start <= s.size();) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, (nl == std::string_view::npos ? s.size() : nl) - start);
    do {
      size_t fit = utf8_prefix_columns(line, columns);
      // Without this, nothing would be removed from the line and the loop would not end.
      if (fit == 0 && !line.empty()) fit = utf8_next(line, 0);  // a character wider than the line
      size_t cut = fit, skip = fit;
      if (fit < line.size()) {
        // The search includes position fit, so "ab cd" at 2 columns finds the blank at 2 and gives
        // "ab" and "cd". That one blank is dropped. A blank at 0 is no break point, as it would
        // give an empty piece.
        size_t blank = line.rfind(' ', fit);
        if (blank != std::string_view::npos && blank > 0) cut = blank, skip = blank + 1;
      }
      out.emplace_back(line.substr(0, cut));
      line.remove_prefix(std::min(skip, line.size()));
    } while (!line.empty());
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

size_t utf8_prefix_bytes(std::string_view s, size_t bytes) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = utf8_next(s, i);
    if (next > bytes) break;
    i = next;
  }
  return i;
}

std::string utf8_sanitize(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8_decode(s, i, &cp);
    if (utf8_char_printable(cp)) {
      out.append(s.substr(i, n));
    } else {
      out += '?';
    }
    i += n;
  }
  return out;
}

namespace {

// Runs the Unicode library over each run of valid UTF-8 in s, copying an
// invalid byte through unchanged.
template <typename Map>
std::string map_valid_runs(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t cp;
    // Runs are gathered whole because composing needs a base character and its marks in one call;
    // an invalid byte between them keeps them apart.
    while (i < s.size()) {
      size_t n = utf8_decode(s, i, &cp);
      if (cp == kUtf8Invalid) break;
      i += n;
    }
    if (i > start) out += map(s.substr(start, i - start));
    if (i < s.size()) out += s[i++];  // the invalid byte itself
  }
  return out;
}

std::string run_utf8proc(std::string_view valid, int options) {
  utf8proc_uint8_t* result = nullptr;
  // The length is passed because a view need not end in NUL. The library allocates the result,
  // which is freed here once copied.
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &result,
                                    static_cast<utf8proc_option_t>(options));
  if (n < 0) return std::string(valid);  // cannot happen on valid input; keep it as it was
  std::string out(reinterpret_cast<const char*>(result), static_cast<size_t>(n));
  std::free(result);
  return out;
}

}  // namespace

std::string utf8_nfc(std::string_view s) {
  return map_valid_runs(
      s, [](std::string_view v) { return run_utf8proc(v, UTF8PROC_STABLE | UTF8PROC_COMPOSE); });
}

std::string utf8_casefold(std::string_view s) {
  return map_valid_runs(s, [](std::string_view v) {
    return run_utf8proc(v, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
  });
}

// Compatibility forms and accents go as well as case: "É" becomes "e" and the "ﬁ" ligature "fi".
// The result is left decomposed.
std::string utf8_fold_loose(std::string_view s) {
  return map_valid_runs(s, [](std::string_view v) {
    return run_utf8proc(
        v, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT | UTF8PROC_STRIPMARK | UTF8PROC_CASEFOLD);
  });
}
