// SPDX-License-Identifier: MIT
#include "tools/vu_diz/tsv.h"

#include <cstdio>
#include <utility>

#include "common/escape.h"
#include "common/utf8.h"
#include "verse/verse_text.h"

// Turns one line of the tab-separated exchange format into a TsvLine and back. Reading drops a
// trailing CR, composes the text, splits it at the tabs and checks the fields in turn; the first
// check that fails ends the reading with its reason. The helpers keep no state between lines, so
// the caller has to say which line may be the header.
const char* const kTsvHeader = "topic\tnumber\treference\ttext";

namespace {

// The columns of a line, in order.
enum : int { kColumnTopic, kColumnNumber, kColumnReference, kColumnText, kColumns };

// For a string of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
// string is erased.
std::string trim_right(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Why the field holds a character that the editor cannot show, naming the
// first such character; empty when it holds none.
std::string unprintable_why(const char* field, const std::string& s) {
  // The index moves on by the length utf8_decode returned, so a character of several bytes is
  // judged once, as a whole.
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = utf8_decode(s, i, &cp);
    if (!utf8_char_printable(cp)) {
      // An invalid byte has no code point to name, so it is quoted escaped, before the U+ form is
      // built.
      if (cp == kUtf8Invalid)
        return std::string(field) + " holds a byte that is not UTF-8 (" + escape_bytes(s.substr(i, 1)) + ")";
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(cp));
      const char* what = "a character that takes no column";
      switch (utf8_category(cp)) {
        case Utf8Category::kControl:
          what = "a control character";
          break;
        case Utf8Category::kFormat:
          what = "an invisible format or direction character";
          break;
        case Utf8Category::kPrivateUse:
          what = "a private-use character";
          break;
        case Utf8Category::kUnassigned:
          what = "an unassigned code point";
          break;
        case Utf8Category::kMark:
          what = "a mark that does not compose with the character before it";
          break;
        default:
          break;
      }
      return std::string(field) + " holds " + name + ", " + what + ", which the editor cannot show";
    }
    i += n;
  }
  return "";
}

// Starts from a fresh TsvLine, so a refused line carries its reason and none of the fields read
// before it.
TsvLine refused(const std::string& why) {
  TsvLine t;
  t.kind = TsvLine::kRefused;
  t.why = why;
  return t;
}

}  // namespace

// Gives one field more than there are tabs and keeps empty ones: "a\t\tb" is "a", "", "b", and an
// empty line is one empty field.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

TsvLine read_tsv_line(std::string line, bool first_line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line = utf8_nfc(line);  // stored as the editor stores typed text: "e" + U+0301 as U+00E9
  // The header text counts as a header on the first line only; further down it is checked as data.
  // A line of blanks is not empty, and is refused below for its field count.
  if (line.empty() || (first_line && line == kTsvHeader)) return {};
  std::vector<std::string> f = split_tabs(line);
  if (f.size() != kColumns) return refused("not four tab-separated fields");
  TsvLine t;
  t.topic = trim_right(f[kColumnTopic]);
  // The number column is left out because its own check below quotes it escaped. This runs before
  // the length checks, so that a bad character is reported by name.
  for (const auto& [name, column] :
       {std::pair{"the topic name", kColumnTopic}, std::pair{"the reference", kColumnReference},
        std::pair{"the text", kColumnText}}) {
    std::string why = unprintable_why(name, f[static_cast<size_t>(column)]);
    if (!why.empty()) return refused(why);
  }
  if (t.topic.empty() || !topic_name_fits(t.topic) || t.topic[0] == ' ')
    return refused("the topic name must be 1 to 16 printable characters");
  const std::string &number = f[kColumnNumber], &text = f[kColumnText];
  std::string ref = trim_right(f[kColumnReference]);
  // The reference is tested untrimmed: a topic line has nothing after its name but tabs, and one
  // with blanks for a reference goes on to be refused.
  if (number.empty() && f[kColumnReference].empty() && text.empty()) {
    t.kind = TsvLine::kTopic;
    return t;
  }
  if (ref.empty() || !reference_fits(ref) || ref[0] == ' ')
    return refused("the reference must be printable and fit the form's 25 columns");
  if (!verse_text_fits(text)) return refused("the text does not fit the verse form");
  if (!number.empty()) {
    t.number = verse_number_value(number);
    if (t.number == 0) {
      // Picks the clearer reason: "1000" is digits with a nonzero one among them, so it is too
      // long, while "000" and "12a" get the general message.
      bool digits = number.find_first_not_of("0123456789") == std::string::npos;
      if (digits && number.find_first_not_of('0') != std::string::npos)
        return refused("the number " + number + " has more than three digits; verse numbers are 1 to 999");
      return refused("the number must be 1 to 3 digits, 1 to 999, not \"" + escape_bytes(number) + "\"");
    }
  }
  t.kind = TsvLine::kVerse;
  t.reference = ref;
  t.text = text;
  return t;
}

// A topic's three tabs make four fields, the last three empty, which is how read_tsv_line knows a
// topic. A verse number of 0 is written as an empty field and so reads back as 0.
std::string format_tsv_line(const TsvLine& t) {
  if (t.kind == TsvLine::kTopic) return t.topic + "\t\t\t";
  return t.topic + "\t" + (t.number > 0 ? std::to_string(t.number) : "") + "\t" + t.reference + "\t" + t.text;
}
