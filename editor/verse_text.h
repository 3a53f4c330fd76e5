// The verse form's text layout: a stored text split into lines of at most
// 40 columns at blanks, and nine edited lines joined back with single
// blanks.
#pragma once

#include <string>
#include <vector>

constexpr int kFormLines = 9;
constexpr int kLineWidth = 40;

// Splits the stored text (at most 368 characters are looked at) into lines
// as the form shows them; may give more than nine lines.
std::vector<std::string> verse_split(const std::string& text);
// Joins blank-padded lines: trailing blanks dropped, single blanks between,
// and an all-blank line ends the text.
std::string verse_join(const std::vector<std::string>& lines);
