// SPDX-License-Identifier: MIT
// The lines of a file written by vu_diz export: topic, number, reference and
// text separated by tabs, under a header line. Each line is read and
// checked by the rules the editor applies when it stores a topic or a
// verse, and normalised as the editor would store it (composed form, NFC;
// trailing blanks of a name or reference dropped, a number without leading
// zeros), or refused with the reason (a character the editor cannot show
// named by its code point). Pure functions, no files.
#pragma once

#include <string>
#include <vector>

extern const char* const kTsvHeader;  // "topic\tnumber\treference\ttext"

struct TsvLine {
  enum Kind { kNothing, kTopic, kVerse, kRefused } kind = kNothing;  // kNothing: header or blank
  std::string topic, reference, text;
  int number = 0;   // a verse's number, 1 to 999; 0 when the line gives none
  std::string why;  // kRefused: the reason, quoted bytes escaped
};

// Reads one line (without its newline; a trailing CR is dropped).
TsvLine read_tsv_line(std::string line, bool first_line);
// The line that read_tsv_line reads back as t (for kTopic and kVerse).
std::string format_tsv_line(const TsvLine& t);
// The fields of a line between its tabs.
std::vector<std::string> split_tabs(const std::string& line);
