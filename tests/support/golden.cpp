// SPDX-License-Identifier: MIT
// Golden screens: see golden.h for the file's layout.
#include "support/golden.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "common/utf8.h"
#include "support/temp_dir.h"

namespace {

const char* const kColours[16] = {"black",     "blue",          "green",       "cyan",
                                  "red",       "magenta",       "brown",       "light grey",
                                  "dark grey", "light blue",    "light green", "light cyan",
                                  "light red", "light magenta", "yellow",      "white"};

// The letters of the attributes the editor and the practice screens use,
// fixed so that a new attribute in one screen does not change the letters
// of the others.
struct Letter {
  unsigned char attr;
  char letter;
};
constexpr Letter kLetters[] = {
    {0x07, 'a'},  // light grey on black: the verse list and its bar's row
    {0x08, 's'},  // dark grey on black: a window's shadow
    {0x17, 'b'},  // light grey on blue: the main screen
    {0x1A, 'g'},  // light green on blue: practice, a right word
    {0x1C, 'r'},  // light red on blue: practice, a wrong word
    {0x1E, 'y'},  // yellow on blue: practice, a bar
    {0x1F, 'W'},  // white on blue: practice, bright text and boxes
    {0x30, 'c'},  // black on cyan: forms and help windows
    {0x37, 'C'},  // light grey on cyan: their borders
    {0x4E, 'R'},  // yellow on red: the title and status lines
    {0x60, 'h'},  // black on brown: the grid's highlight, the menu's prompt
    {0x70, 'i'},  // black on light grey: a bar, the field being edited
    {0x71, 'u'},  // blue on light grey: practice, the word being typed
};
constexpr const char* kSpareLetters = "0123456789ABDEFGHIJKLMNOPQSTUVXYZdefjklmnopqtvwxz";

std::string describe(unsigned a) {
  std::string s = std::string(kColours[a & 15]) + " on " + kColours[(a >> 4) & 7];
  if ((a & 0x80) != 0) s += ", blinking";
  return s;
}

// Letters for the attributes of a file: the fixed ones, then spares in the
// order the file first uses an attribute without a letter.
class Legend {
 public:
  Legend() {
    for (const Letter& l : kLetters) letters_[l.attr] = l.letter;
  }
  char letter(unsigned char attr) {
    auto it = letters_.find(attr);
    if (it != letters_.end()) return it->second;
    const char c = spare_ < std::char_traits<char>::length(kSpareLetters) ? kSpareLetters[spare_++] : '~';
    letters_[attr] = c;
    return c;
  }

 private:
  std::map<unsigned char, char> letters_;
  size_t spare_ = 0;
};

// One cell's character as the text rows show it; empty for the right half
// of a wide character that the cell before it holds.
std::string cell_text(const Cell& cell, const Cell* before) {
  if (cell.right && before != nullptr && before->wide != 0 && utf8_char_width(before->wide) == 2) return "";
  if (cell.wide != 0) return utf8_encode(cell.wide);
  switch (cell.ch) {
    case 201:
      return "\u2554";
    case 205:
      return "\u2550";
    case 187:
      return "\u2557";
    case 186:
      return "\u2551";
    case 200:
      return "\u255a";
    case 188:
      return "\u255d";
    default:
      break;
  }
  if (cell.ch >= 32 && cell.ch < 127) return std::string(1, static_cast<char>(cell.ch));
  return "\ufffd";  // a character byte that no drawing call writes
}

// One snapshot as the file shows it.
struct Screen {
  std::vector<std::string> text, legend, map;
};

std::string row_label(int r) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d |", r);
  return buf;
}

Screen screen_of(const Snapshot& s, Legend* legend) {
  Screen out;
  std::map<unsigned char, char> used;
  for (int r = 0; r < kScreenRows; ++r) {
    std::string text = row_label(r), map = row_label(r);
    for (int c = 0; c < kScreenCols; ++c) {
      const Cell& cell = s[static_cast<size_t>(r * kScreenCols + c)];
      text += cell_text(cell, c > 0 ? &s[static_cast<size_t>(r * kScreenCols + c - 1)] : nullptr);
      const char l = legend->letter(cell.attr);
      used[cell.attr] = l;
      map += l;
    }
    out.text.push_back(text + "|");
    out.map.push_back(map + "|");
  }
  for (auto [attr, l] : used) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "   %c = 0x%02X  ", l, attr);
    out.legend.push_back(buf + describe(attr));
  }
  return out;
}

constexpr const char* kFileHeader =
    "# Golden screens, compared whole by tests/support/golden.cpp; rewrite with DERADU_GOLDEN_UPDATE=1.";
constexpr const char* kMapHeader = "-- attributes: legend, then one letter per cell --";

std::string screen_header(size_t i, size_t n) {
  return "== screen " + std::to_string(i + 1) + " of " + std::to_string(n) + " ==";
}

std::vector<Screen> screens_of(const std::vector<Snapshot>& snapshots) {
  Legend legend;
  std::vector<Screen> out;
  for (const Snapshot& s : snapshots) out.push_back(screen_of(s, &legend));
  return out;
}

std::string render(const std::vector<Screen>& screens) {
  std::string out = std::string(kFileHeader) + "\n";
  for (size_t i = 0; i < screens.size(); ++i) {
    out += screen_header(i, screens.size()) + "\n";
    for (const std::string& l : screens[i].text) out += l + "\n";
    out += std::string(kMapHeader) + "\n";
    for (const std::string& l : screens[i].legend) out += l + "\n";
    for (const std::string& l : screens[i].map) out += l + "\n";
  }
  return out;
}

// Reads a file back into its screens: text rows until the map header, then
// legend lines (they start with blanks) and map rows.
std::vector<Screen> parse(const std::string& file) {
  std::vector<Screen> out;
  std::istringstream in(file);
  std::string line;
  bool in_map = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("== screen ", 0) == 0) {
      out.emplace_back();
      in_map = false;
    } else if (out.empty()) {
      continue;
    } else if (line == kMapHeader) {
      in_map = true;
    } else if (!in_map) {
      out.back().text.push_back(line);
    } else if (line[0] == ' ') {
      out.back().legend.push_back(line);
    } else {
      out.back().map.push_back(line);
    }
  }
  return out;
}

// Carets under the characters in which two rows differ (by display column
// of the actual row).
std::string carets(const std::string& expected, const std::string& actual) {
  std::string out;
  size_t i = 0, j = 0;
  while (i < expected.size() || j < actual.size()) {
    char32_t a = 0, b = 0;
    size_t na = i < expected.size() ? utf8_decode(expected, i, &a) : 0;
    size_t nb = j < actual.size() ? utf8_decode(actual, j, &b) : 0;
    const int w = nb > 0 ? utf8_char_width(b) : 1;
    out += std::string(static_cast<size_t>(w), na == 0 || nb == 0 || a != b ? '^' : ' ');
    i += na;
    j += nb;
  }
  out.resize(out.find_last_not_of(' ') + 1);
  return out;
}

void diff_rows(const std::string& where, const std::vector<std::string>& expected,
               const std::vector<std::string>& actual, std::string* out) {
  const size_t n = std::max(expected.size(), actual.size());
  for (size_t r = 0; r < n; ++r) {
    const std::string e = r < expected.size() ? expected[r] : "(none)";
    const std::string a = r < actual.size() ? actual[r] : "(none)";
    if (e == a) continue;
    *out += where + ", row " + std::to_string(r) + ":\n  expected " + e + "\n  actual   " + a +
            "\n           " + carets(e, a) + "\n";
  }
}

std::string diff(const std::vector<Screen>& expected, const std::vector<Screen>& actual) {
  std::string out;
  if (expected.size() != actual.size())
    out += "expected " + std::to_string(expected.size()) + " screens, the test took " +
           std::to_string(actual.size()) + "\n";
  for (size_t i = 0; i < std::min(expected.size(), actual.size()); ++i) {
    const std::string where = "screen " + std::to_string(i + 1);
    diff_rows(where + " text", expected[i].text, actual[i].text, &out);
    if (expected[i].legend != actual[i].legend) {
      out += where + " legend:\n  expected\n";
      for (const std::string& l : expected[i].legend) out += "  " + l + "\n";
      out += "  actual\n";
      for (const std::string& l : actual[i].legend) out += "  " + l + "\n";
    }
    diff_rows(where + " attributes", expected[i].map, actual[i].map, &out);
  }
  return out;
}

}  // namespace

std::string golden_render(const std::vector<Snapshot>& snapshots) {
  return render(screens_of(snapshots));
}

::testing::AssertionResult golden_matches(const std::string& dir, const std::string& name,
                                          const std::vector<Snapshot>& snapshots) {
  const std::string path = dir + "/" + name + ".txt";
  const std::vector<Screen> actual = screens_of(snapshots);
  const std::string rendered = render(actual);
  const char* update = std::getenv("DERADU_GOLDEN_UPDATE");
  if (update != nullptr && std::string(update) == "1") {
    std::filesystem::create_directories(dir);
    if (!std::filesystem::exists(path) || read_file_bytes(path) != rendered) {
      write_file_bytes(path, rendered);
      std::printf("golden screens rewritten: %s\n", path.c_str());
    }
    return ::testing::AssertionSuccess();
  }
  if (!std::filesystem::exists(path))
    return ::testing::AssertionFailure()
           << "no golden screens in " << path << "; run the test with DERADU_GOLDEN_UPDATE=1 to write them";
  const std::string file = read_file_bytes(path);
  if (file == rendered) return ::testing::AssertionSuccess();
  std::string d = diff(parse(file), actual);
  if (d.empty()) d = "the rows agree but the file's layout differs; rewrite it with DERADU_GOLDEN_UPDATE=1\n";
  return ::testing::AssertionFailure() << "screens differ from " << path << ":\n" << d;
}
