// SPDX-License-Identifier: MIT
#include "verse/verse_text.h"

#include "common/utf8.h"

namespace {

constexpr int kTextSize = 370;  // the original layout's work buffer: 368 bytes and two zero bytes

// The original layout: lines of at most 39 bytes broken at blanks, with a
// lower limit that can cut a word when earlier lines were short.
std::vector<std::string> original_split(const std::string& text) {
  unsigned char w[kTextSize] = {};
  for (size_t i = 0; i < text.size() && i < kTextSize - 2; ++i) w[i] = static_cast<unsigned char>(text[i]);
  auto at = [&](int i) { return i >= 0 && i < kTextSize ? w[i] : 0; };
  std::vector<std::string> lines;
  int last = -1;
  for (int k = 1; k <= 64; ++k) {
    int end = last + 39;
    while ((k - 1) * 38 < end && at(end) > 32) --end;
    std::string line;
    for (int i = last + 1; i <= end && at(i) != 0; ++i) line += static_cast<char>(at(i));
    lines.push_back(line);
    last = end;
    if (at(end) < 14) break;
  }
  return lines;
}

bool fits(const std::vector<std::string>& lines) {
  if (lines.size() > static_cast<size_t>(kFormLines)) return false;
  for (const std::string& l : lines)
    if (utf8_columns(l) > kLineWidth) return false;
  return true;
}

// Greedy lines: each as long as fits 40 columns and ends before a blank
// (that blank is the one the join puts back); a word wider than a line is
// cut at 40 columns.
std::vector<std::string> greedy_split(const std::string& whole) {
  // At most 368 characters are laid out, as the form holds no more.
  size_t chars = 0, end = 0;
  while (end < whole.size() && chars < static_cast<size_t>(kMaxTextChars))
    end = utf8_next(whole, end), ++chars;
  const std::string text = whole.substr(0, end);
  std::vector<std::string> lines;
  size_t s = 0;
  const size_t n = text.size();
  while (s < n) {
    if (text.find_first_not_of(' ', s) == std::string::npos) break;  // trailing blanks: the join drops them
    size_t limit = s + utf8_prefix_columns(std::string_view(text).substr(s), kLineWidth);
    if (limit == n) {
      lines.push_back(text.substr(s));
      break;
    }
    // The last word end within the limit: a blank at p with a non-blank before it.
    size_t best = std::string::npos;
    for (size_t p = limit; p > s; --p)
      if (text[p] == ' ' && text[p - 1] != ' ') {
        best = p;
        break;
      }
    if (best == std::string::npos) {  // one word wider than the line
      size_t cut = limit > s ? limit : utf8_next(text, s);
      lines.push_back(text.substr(s, cut - s));
      s = cut;
      continue;
    }
    lines.push_back(text.substr(s, best - s));
    s = best + 1;
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

}  // namespace

std::vector<std::string> verse_split(const std::string& text) {
  std::vector<std::string> original = original_split(text);
  if (fits(original) && verse_join(original) == text) return original;
  return greedy_split(text);
}

std::string verse_join(const std::vector<std::string>& lines) {
  std::string out;
  bool first = true;
  for (const std::string& l : lines) {
    size_t end = l.find_last_not_of(' ');
    if (end == std::string::npos) continue;  // a blank line ends nothing
    if (!first) out += ' ';
    out += l.substr(0, end + 1);
    first = false;
  }
  return out;
}

bool topic_name_fits(const std::string& name) {
  return utf8_length(name) <= static_cast<size_t>(kTopicChars) && utf8_printable(name);
}

bool reference_fits(const std::string& reference) {
  return utf8_columns(reference) <= kReferenceColumns && utf8_printable(reference);
}

bool verse_text_fits(const std::string& text) {
  if (!utf8_printable(text) || utf8_length(text) > static_cast<size_t>(kMaxTextChars)) return false;
  std::vector<std::string> lines = verse_split(text);
  return fits(lines) && verse_join(lines) == text;
}

int verse_number_value(const std::string& s) {
  size_t digits = s.find_first_not_of('0');
  if (s.empty() || digits == std::string::npos || s.size() - digits > 3) return 0;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    if (v > 999) return 0;
  }
  return v;
}
