// SPDX-License-Identifier: MIT
// UTF-8 text as the editor and its tools see it: records hold bytes, and
// those bytes are read as UTF-8. A byte that does not start a valid,
// shortest-form sequence counts as one character of its own, invalid, shown
// as '?'. Character properties come from the system's Unicode library
// (utf8proc), so that they do not depend on the locale: a character is
// printable when it is valid, assigned, takes at least one column and is
// neither a control, a format or direction character, a private-use
// character, a line or paragraph separator nor a mark (combining marks and
// variation selectors draw over the character before and take no cell of
// their own). What is not printable is shown as '?' in one column. Wide
// characters (East Asian wide and full-width, emoji shown as pictures)
// take two columns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

constexpr char32_t kUtf8Invalid = 0xFFFFFFFF;

// Decodes the character starting at s[i] (i < s.size()); stores its code
// point, or kUtf8Invalid, in *cp and returns its length in bytes (1 for an
// invalid byte).
size_t utf8_decode(std::string_view s, size_t i, char32_t* cp);
// The UTF-8 form of a code point; empty for one that cannot be encoded.
std::string utf8_encode(char32_t cp);
// Whether a code point is printable (see above).
bool utf8_char_printable(char32_t cp);
// Whether a code point is a mark (variation selectors among them), the
// zero-width joiner or non-joiner: not printable on its own, but what a
// terminal shows as part of the character before it, and neither hidden
// nor direction-changing.
bool utf8_char_attaches(char32_t cp);
// The kind of a code point, as far as showing it goes.
enum class Utf8Category {
  kInvalid,     // kUtf8Invalid, or past U+10FFFF
  kControl,     // C0, DEL and C1
  kFormat,      // invisible format and direction characters (U+200B-U+200F, U+2066-U+2069, ...)
  kPrivateUse,  // U+E000-U+F8FF and planes 15 and 16
  kUnassigned,  // noncharacters included
  kMark,        // combining marks, variation selectors
  kSeparator,   // line and paragraph separators, U+2028 and U+2029
  kOther,       // letters, digits, punctuation, symbols, spaces
};
Utf8Category utf8_category(char32_t cp);
// Whether a code point belongs in a word: a letter, a digit or other
// number, or a mark.
bool utf8_char_in_word(char32_t cp);
// Columns a code point takes on the screen: 2 for wide characters, else 1
// (a character that is not printable is shown as '?').
int utf8_char_width(char32_t cp);
// Whether s is valid UTF-8 and every character of it printable.
bool utf8_printable(std::string_view s);
// Characters in s (an invalid byte counts as one).
size_t utf8_length(std::string_view s);
// Columns s takes on the screen.
int utf8_columns(std::string_view s);
// The boundary after the character at i, and the one before i (0 at 0).
size_t utf8_next(std::string_view s, size_t i);
size_t utf8_prev(std::string_view s, size_t i);
// Bytes of the longest prefix of s that takes at most `columns` columns.
size_t utf8_prefix_columns(std::string_view s, int columns);
// Bytes of the longest prefix of s of at most `bytes` bytes that does not
// end inside a valid character.
size_t utf8_prefix_bytes(std::string_view s, size_t bytes);
// s with every character that is not printable replaced by '?'.
std::string utf8_sanitize(std::string_view s);
// s cut into lines of at most `columns` columns (at least 1): at each
// newline, then at the last blank that fits (the blank dropped), else at the
// last character that fits. Nothing else is dropped; a line of no columns
// stays an empty line.
std::vector<std::string> utf8_wrap(std::string_view s, int columns);

// Normalisation and folding, backed by the system's Unicode library. Each
// takes any bytes: an invalid byte passes through unchanged (as itself), so
// nothing is lost and the result is never longer than a few times the input.
//
// s in canonical composed form (NFC): "e" + U+0301 becomes U+00E9.
std::string utf8_nfc(std::string_view s);
// s with case folded (full folding: "ẞ" and "ß" both become "ss"), then NFC,
// for case-blind matching of words.
std::string utf8_casefold(std::string_view s);
// s folded for a loose comparison of words: compatibility decomposition
// (NFKD), combining marks removed, case folded ("Naïve" and "naive" fold
// alike; "Ǆ" becomes "dž" then "dz").
std::string utf8_fold_loose(std::string_view s);
