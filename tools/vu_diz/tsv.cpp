/*
 * Turns one exported line into a checked TsvLine and back. read_tsv_line splits at the tabs, sorts
 * the line into nothing, topic or verse, and stops at the first rule broken with a refusal that
 * carries the reason. The size and character limits come from the verse_text functions, and
 * format_tsv_line writes the shapes the reader recognises.
 */
#include "tools/vu_diz/tsv.h"

#include "common/escape.h"
#include "common/utf8.h"
#include "verse/verse_text.h"

const char* const kTsvHeader = "topic\tnumber\treference\ttext";

namespace {

// The columns of a line, in order.
enum : int { kColumnTopic, kColumnNumber, kColumnReference, kColumnText, kColumns };

std::string trim_right(std::string s) {
  // For an empty or all-blank string the search gives npos, and npos + 1 wraps to 0, so everything
  // is erased.
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

TsvLine refused(const std::string& why) {
  TsvLine t;
  t.kind = TsvLine::kRefused;
  t.why = why;
  return t;
}

}  // namespace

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

int verse_number_value(const std::string& s) {
  size_t digits = s.find_first_not_of('0');
  // Leading zeros do not count towards the three digits: "0042" goes on to give 42, while "1000"
  // stops here.
  if (s.empty() || digits == std::string::npos || s.size() - digits > 3) return 0;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    if (v > 999) return 0;
  }
  return v;
}

TsvLine read_tsv_line(std::string line, bool first_line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty() || (first_line && line == kTsvHeader)) return {};
  std::vector<std::string> f = split_tabs(line);
  if (f.size() != kColumns) return refused("not four tab-separated fields");
  TsvLine t;
  t.topic = trim_right(f[kColumnTopic]);
  if (t.topic.empty() || !topic_name_fits(t.topic) || t.topic[0] == ' ')
    return refused("the topic name must be 1 to 16 printable characters");
  const std::string &number = f[kColumnNumber], &text = f[kColumnText];
  std::string ref = trim_right(f[kColumnReference]);
  // Tested on the untrimmed reference: one made of blanks alone does not make a topic line and is
  // refused below.
  if (number.empty() && f[kColumnReference].empty() && text.empty()) {
    t.kind = TsvLine::kTopic;
    return t;
  }
  if (ref.empty() || !reference_fits(ref) || ref[0] == ' ')
    return refused("the reference must be printable and fit the form's 25 columns");
  // The text is not trimmed: one ending in a blank is refused, because verse_join drops that blank
  // and the comparison fails.
  if (!verse_text_fits(text)) return refused("the text does not fit the verse form");
  if (!number.empty()) {
    t.number = verse_number_value(number);
    if (t.number == 0) {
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

std::string format_tsv_line(const TsvLine& t) {
  if (t.kind == TsvLine::kTopic) return t.topic + "\t\t\t";
  return t.topic + "\t" + (t.number > 0 ? std::to_string(t.number) : "") + "\t" + t.reference + "\t" + t.text;
}
