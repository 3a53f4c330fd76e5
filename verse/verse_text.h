// SPDX-License-Identifier: MIT
// The verse text rules: a stored text split into the verse form's lines of
// at most 40 columns and the edited lines joined back, and what a topic
// name, a reference and a text must be for the screens to hold them. Texts
// are UTF-8; widths count screen columns (a wide character counts two).
// Any bytes are accepted as input: a text read from a table is outside
// input, and nothing here fails or reads past it.
//
// Invariants: every line verse_split gives is at most 40 columns wide; for
// every text that fits nine lines when broken at blanks,
// verse_join(verse_split(t)) == t, so opening and saving a verse unchanged
// writes the same text; and for the lines verse_split gives,
// verse_split(verse_join(lines)) gives them back.
#pragma once

#include <string>
#include <vector>

constexpr int kFormLines = 9;
constexpr int kLineWidth = 40;
constexpr int kMaxTextChars = 368;     // nine lines of 40 and eight blanks between
constexpr int kTopicChars = 16;        // a topic name's characters in the grid
constexpr int kReferenceColumns = 25;  // a reference's columns in the form

// Splits the stored text into lines of at most 40 columns. The split of
// the text's original layout is kept when its lines join back to the same
// text and fit; otherwise lines are filled greedily and broken at a blank,
// and only a word longer than 40 columns is cut. At most 368 characters
// are looked at. May give more than nine lines; an empty text gives one
// empty line.
std::vector<std::string> verse_split(const std::string& text);
// Joins lines: trailing blanks dropped, all-blank lines skipped, one blank
// between lines, leading blanks kept.
std::string verse_join(const std::vector<std::string>& lines);
// Whether the form can hold the text unchanged: printable UTF-8, at most
// 368 characters, nine lines that join back to it.
bool verse_text_fits(const std::string& text);
// Whether a topic name fits the grid: at most 16 printable characters.
bool topic_name_fits(const std::string& name);
// Whether a reference fits the form: printable, at most 25 columns.
bool reference_fits(const std::string& reference);

// The number fields of topics and verses: one to three digits.
inline bool one_to_three_digits(const std::string& s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
// A number as the editor stores it: "1" to "999", no leading zeros; 0 when
// s is not one (empty, other characters, zero, four digits or more after
// leading zeros).
int verse_number_value(const std::string& s);
