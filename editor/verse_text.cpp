#include "editor/verse_text.h"

namespace {
constexpr int kTextSize = 370;  // the work buffer: 368 characters and two zero bytes
}

std::vector<std::string> verse_split(const std::string& text) {
  // W is the work buffer: the text, then zero bytes; positions past it are 0.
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

std::string verse_join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    size_t end = l.find_last_not_of(' ');
    if (end == std::string::npos) break;
    if (i > 0) out += ' ';
    out += l.substr(0, end + 1);
  }
  return out;
}
