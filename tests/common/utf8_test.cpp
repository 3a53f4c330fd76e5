// SPDX-License-Identifier: MIT
// Character properties, composition and case folding of common/utf8, over
// the system's Unicode library: what the editor may show in a cell and how
// wide, what the tools escape, and the forms text is stored and searched in.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/escape.h"

namespace {

std::string hex(char32_t cp) {
  char b[16];
  std::snprintf(b, sizeof b, "U+%04X", static_cast<unsigned>(cp));
  return b;
}

}  // namespace

// Each code point: whether a cell shows it, its columns, and what the
// tools' escaper makes of it alone.
TEST(Utf8Printable, TableOfCodePoints) {
  enum Shown { kShown, kAttaches, kHidden };
  struct Case {
    char32_t first, last;  // a range, each of its code points alike
    Shown shown;
    int width;  // columns on the screen ('?' for one not shown)
  };
  const Case cases[] = {
      {'A', 'A', kShown, 1},
      {0x00E9, 0x00E9, kShown, 1},       // é
      {0x00A0, 0x00A0, kShown, 1},       // no-break space
      {0x2014, 0x2014, kShown, 1},       // em dash
      {0x4E00, 0x4E00, kShown, 2},       // CJK
      {0xAC00, 0xAC00, kShown, 2},       // Hangul syllable
      {0x3000, 0x3000, kShown, 2},       // ideographic space
      {0xFF21, 0xFF21, kShown, 2},       // full-width A
      {0x1F600, 0x1F600, kShown, 2},     // emoji
      {0x0301, 0x0301, kAttaches, 1},    // combining acute
      {0x093E, 0x093E, kAttaches, 1},    // a spacing mark, zero-width to the library
      {0xFE00, 0xFE0F, kAttaches, 1},    // variation selectors
      {0xE0100, 0xE01EF, kAttaches, 1},  // variation selectors supplement
      {0x200C, 0x200D, kAttaches, 1},    // zero-width non-joiner and joiner
      {0x0000, 0x001F, kHidden, 1},
      {0x007F, 0x009F, kHidden, 1},
      {0x00AD, 0x00AD, kHidden, 1},  // soft hyphen
      {0x061C, 0x061C, kHidden, 1},  // Arabic letter mark
      {0x180E, 0x180E, kHidden, 1},  // Mongolian vowel separator
      {0x200B, 0x200B, kHidden, 1},  // zero-width space
      {0x200E, 0x200F, kHidden, 1},  // direction marks
      {0x2028, 0x2029, kHidden, 1},  // line and paragraph separators
      {0x202A, 0x202E, kHidden, 1},  // embeddings and overrides
      {0x2060, 0x2064, kHidden, 1},  // word joiner, invisible operators
      {0x2066, 0x2069, kHidden, 1},  // isolates
      {0x206A, 0x206F, kHidden, 1},  // deprecated format characters
      {0xFEFF, 0xFEFF, kHidden, 1},  // byte order mark
      {0xFFF9, 0xFFFB, kHidden, 1},  // interlinear annotation
      {0xE000, 0xE000, kHidden, 1},  // private use
      {0xF8FF, 0xF8FF, kHidden, 1},
      {0xF0000, 0xF0000, kHidden, 1},
      {0x10FFFD, 0x10FFFD, kHidden, 1},
      {0x0378, 0x0378, kHidden, 1},  // unassigned
      {0xFDD0, 0xFDEF, kHidden, 1},  // noncharacters
      {0xFFFE, 0xFFFF, kHidden, 1},
      {0x10FFFF, 0x10FFFF, kHidden, 1},
      {0xE0001, 0xE0001, kHidden, 1},  // language tag
  };
  for (const Case& c : cases) {
    for (char32_t cp = c.first; cp <= c.last; ++cp) {
      SCOPED_TRACE(hex(cp));
      const std::string s = utf8_encode(cp);
      EXPECT_EQ(utf8_char_printable(cp), c.shown == kShown);
      EXPECT_EQ(utf8_printable(s), c.shown == kShown);
      EXPECT_EQ(utf8_char_attaches(cp), c.shown == kAttaches);
      EXPECT_EQ(utf8_char_width(cp), c.width);
      EXPECT_EQ(utf8_columns(s), c.width);
      EXPECT_EQ(utf8_sanitize(s), c.shown == kShown ? s : "?");
      // The escaper passes what is shown and what attaches to the
      // character before; controls are bytes, the rest named whole.
      std::string escaped = s;
      if (c.shown == kHidden) {
        char b[24];
        if (cp < 0x20 || cp == 0x7F)
          std::snprintf(b, sizeof b, "\\x%02X", static_cast<unsigned>(cp));
        else if (cp < 0xA0)
          std::snprintf(b, sizeof b, "\\xC2\\x%02X", static_cast<unsigned>(cp));
        else
          std::snprintf(b, sizeof b, "\\u{%04X}", static_cast<unsigned>(cp));
        escaped = b;
      }
      EXPECT_EQ(escape_bytes(s), escaped);
    }
  }
  // An invalid byte is one character of one column, shown as '?'.
  EXPECT_FALSE(utf8_char_printable(kUtf8Invalid));
  EXPECT_EQ(utf8_char_width(kUtf8Invalid), 1);
  EXPECT_EQ(utf8_columns("a\xff\xe2\x80"), 4);
  EXPECT_EQ(utf8_sanitize("a\xff\xe2\x80z"), "a???z");
  EXPECT_EQ(utf8_category(kUtf8Invalid), Utf8Category::kInvalid);
}

// The categories that the import's refusals name.
TEST(Utf8Printable, Categories) {
  const std::pair<char32_t, Utf8Category> cases[] = {
      {'a', Utf8Category::kOther},         {' ', Utf8Category::kOther},
      {0x0007, Utf8Category::kControl},    {0x0085, Utf8Category::kControl},
      {0x2067, Utf8Category::kFormat},     {0x180E, Utf8Category::kFormat},
      {0xE000, Utf8Category::kPrivateUse}, {0x0378, Utf8Category::kUnassigned},
      {0xFFFE, Utf8Category::kUnassigned}, {0x0301, Utf8Category::kMark},
      {0x2028, Utf8Category::kSeparator},  {0x110000, Utf8Category::kInvalid},
  };
  for (const auto& [cp, category] : cases) EXPECT_EQ(utf8_category(cp), category) << hex(cp);
}

// Composed form: what typing, paste and import store.
TEST(Utf8Normal, ComposedForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"caf\u00e9", "caf\u00e9"},         // already composed
      {"cafe\u0301", "caf\u00e9"},        // e + acute
      {"A\u030A", "\u00c5"},              // A + ring
      {"\u212B", "\u00c5"},               // the angstrom sign is the letter
      {"\u1100\u1161", "\uAC00"},         // Hangul jamo make a syllable
      {"e\u0301\u0323", "\u1EB9\u0301"},  // marks in canonical order, then composed
      {"\u0958", "\u0915\u093C"},         // excluded from composition: stays decomposed
      {"\uFB01", "\uFB01"},               // a compatibility ligature is left alone
      {"\xff"
       "e\u0301\xc3",
       "\xff\u00e9\xc3"},  // invalid bytes pass as themselves
      {"\u2067e\u0301\u2069", "\u2067\u00e9\u2069"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_nfc(in), out) << escape_bytes(in);
}

// Case folding for search: full folding beyond ASCII, then composed.
TEST(Utf8Normal, CaseFolding) {
  const std::pair<std::string, std::string> cases[] = {
      {"GRÖẞER", "grösser"},
      {"größer", "grösser"},
      {"GRO\u0308SSER", "grösser"},  // decomposed
      {"ΣΟΦΊΑ", "σοφία"},
      {"ς", "σ"},            // final sigma
      {"ǅ", "ǆ"},            // title case
      {"ＡＢＣ", "ａｂｃ"},  // full width stays full width
      {"Lord's", "lord's"},
      {"\xff"
       "A",
       "\xff"
       "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_casefold(in), out) << in;
}

// Wrapping keeps every character but the blanks it breaks at: at newlines,
// at the last blank that fits, else inside a word; wide characters count
// two columns and are never split.
TEST(Utf8Wrap, TableOfCases) {
  struct Case {
    std::string in;
    int columns;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"", 10, {""}},
      {"short", 10, {"short"}},
      {"one two three", 7, {"one two", "three"}},
      {"one two three", 8, {"one two", "three"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"a\n\nb", 5, {"a", "", "b"}},
      {"vu_diz rebuild: qv_kjvlg: records would be lost; run vu_diz rebuild",
       30,
       {"vu_diz rebuild: qv_kjvlg:", "records would be lost; run", "vu_diz rebuild"}},
      {"\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89", 4, {"\xe4\xb8\x80\xe4\xba\x8c", "\xe4\xb8\x89"}},
      {"\xe4\xb8\x80", 1, {"\xe4\xb8\x80"}},
      {" lead", 3, {" le", "ad"}},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_wrap(c.in, c.columns), c.out) << c.in << " at " << c.columns;
}
