// SPDX-License-Identifier: MIT
// The escape of file bytes for the terminal: printable UTF-8 unchanged,
// every control and every byte of a bad sequence as \xHH, every character
// that hides or reorders text as \u{HHHH}.
#include "common/escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

TEST(Escape, TableOfCases) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"For God so loved", "For God so loved"},
      {"back\\slash ~", "back\\slash ~"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},  // é, em dash, emoji
      {"\x1B]0;PWNED\x07\x1B[2J", "\\x1B]0;PWNED\\x07\\x1B[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there\nnew\r", "tab\\x09here\\x0Anew\\x0D"},
      {"del\x7F", "del\\x7F"},
      {"c1 \xC2\x9B"
       "2J",
       "c1 \\xC2\\x9B2J"},                                                // CSI as a C1 control
      {"nbsp \xC2\xA0", "nbsp \xC2\xA0"},                                 // the first printable after C1
      {"over \xC0\xAF \xE0\x80\xAF", "over \\xC0\\xAF \\xE0\\x80\\xAF"},  // overlong
      {"sur \xED\xA0\x80", "sur \\xED\\xA0\\x80"},                        // a surrogate
      {"big \xF4\x90\x80\x80", "big \\xF4\\x90\\x80\\x80"},               // past U+10FFFF
      {"cut \xE2\x80", "cut \\xE2\\x80"},                                 // truncated at the end
      {"lone \x80 \xFF", "lone \\x80 \\xFF"},
      // Characters that hide or reorder text are named whole.
      {"abc \u2067cba\u2069", "abc \\u{2067}cba\\u{2069}"},
      {"\u202Eevil\u202C \u200Bzw \uFEFF", "\\u{202E}evil\\u{202C} \\u{200B}zw \\u{FEFF}"},
      {"pua \uE000 \U000F0000 nc \u0378 \uFFFE", "pua \\u{E000} \\u{F0000} nc \\u{0378} \\u{FFFE}"},
      {"ls \u2028 shy \u00AD", "ls \\u{2028} shy \\u{00AD}"},
      // Marks and joiners belong to the character before them and pass.
      {"cafe\u0301 \u2764\uFE0F \U0001F469\u200D\U0001F467 \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645",
       "cafe\u0301 \u2764\uFE0F \U0001F469\u200D\U0001F467 \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_bytes(c.in), c.out) << c.out;
    EXPECT_EQ(is_printable_utf8(c.in), c.in == c.out) << c.out;
  }
}

TEST(Escape, RandomBytesNeverLeaveAControlByte) {
  std::mt19937 rng(19);
  for (int round = 0; round < 20000; ++round) {
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    std::string e = escape_bytes(s);
    EXPECT_TRUE(is_printable_utf8(e)) << round;
    for (size_t i = 0; i < e.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(e[i]);
      ASSERT_FALSE(c < 0x20 || c == 0x7F) << round;
      ASSERT_FALSE(c == 0xC2 && i + 1 < e.size() && static_cast<unsigned char>(e[i + 1]) < 0xA0) << round;
    }
    if (is_printable_utf8(s)) {
      EXPECT_EQ(e, s);
    }
  }
}

// Raw bytes (an index file's keys) are shown byte for byte: printable ASCII
// as it is, the backslash and every other byte, UTF-8 too, as \xHH, so that
// the result reads back to the same bytes.
TEST(Escape, RawBytesByteForByte) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c :
       {Case{"Faith", "Faith"}, Case{std::string("a\0b", 3), "a\\x00b"}, Case{"\\", "\\x5C"},
        Case{"caf\xC3\xA9", "caf\\xC3\\xA9"}, Case{"\x1B[2J\x7F", "\\x1B[2J\\x7F"}, Case{"", ""}})
    EXPECT_EQ(escape_ascii(c.in), c.out) << c.out;
}

// Runs of printable ASCII are copied whole without the character test:
// every byte so copied must be one the character test passes, and every
// other byte must still be escaped, alone and inside such a run.
TEST(Escape, AsciiRunsAgreeWithTheCharacterTest) {
  for (int c = 0; c < 0x80; ++c) {
    const std::string one(1, static_cast<char>(c));
    const bool printable = printable_utf8_length(one, 0) == 1;
    EXPECT_EQ(printable, c >= 0x20 && c < 0x7F) << c;
    EXPECT_EQ(escape_bytes("ab" + one + "cd") == "ab" + one + "cd", printable) << c;
  }
  // Runs are looked at eight bytes at a time: each byte at each place of
  // a longer text, alone among letters, is kept or escaped as alone.
  for (int c = 0; c < 0x100; ++c) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    const std::string as = c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : std::string(hex);
    for (size_t at = 0; at < 19; ++at) {
      std::string text(19, 'a');
      text[at] = static_cast<char>(c);
      EXPECT_EQ(escape_bytes(text), std::string(at, 'a') + as + std::string(18 - at, 'a')) << c << " " << at;
    }
  }
}
