// vu_diz cards: printable memory cards, the reference on both sides and
// the text on the front, as a self-contained HTML page (two columns of
// 85 x 54 mm cards, four rows a sheet, which fits A4 and Letter alike; each
// sheet of fronts is followed by its backs, mirrored for printing on both
// sides) or as plain text.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/utf8.h"
#include "recmgr/recmgr.h"
#include "tools/vu_diz/copy.h"
#include "tools/vu_diz/vu_diz.h"

namespace {

struct Card {
  std::string topic, reference, text;
};

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr int kColumns = 2, kRows = 4, kPerSheet = kColumns * kRows;

std::string html(const std::vector<Card>& cards, const std::string& title) {
  std::ostringstream o;
  o << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" << html_escape(title)
    << "</title>\n<style>\n"
       "@page { margin: 12mm; }\n"
       "body { margin: 0; font-family: Georgia, 'Times New Roman', serif; }\n"
       ".sheet { display: grid; grid-template-columns: repeat(2, 85mm); grid-auto-rows: 54mm; gap: 4mm;\n"
       "  justify-content: center; page-break-after: always; break-after: page; }\n"
       ".card { box-sizing: border-box; border: 0.3mm dashed #999; padding: 4mm; overflow: hidden;\n"
       "  display: flex; flex-direction: column; }\n"
       ".topic { font-size: 7pt; text-transform: uppercase; letter-spacing: 0.08em; color: #555; }\n"
       ".reference { font-weight: bold; font-size: 11pt; margin: 1mm 0 2mm; }\n"
       ".text { font-size: 8.5pt; line-height: 1.3; }\n"
       ".back { justify-content: center; align-items: center; text-align: center; }\n"
       ".back .reference { font-size: 16pt; }\n"
       ".empty { border-color: transparent; }\n"
       "</style>\n</head>\n<body>\n";
  for (size_t start = 0; start < cards.size(); start += kPerSheet) {
    o << "<section class=\"sheet fronts\">\n";
    for (size_t i = start; i < start + kPerSheet && i < cards.size(); ++i) {
      const Card& c = cards[i];
      o << "<div class=\"card front\"><div class=\"topic\">" << html_escape(c.topic) << "</div><div class=\"reference\">"
        << html_escape(c.reference) << "</div><div class=\"text\">" << html_escape(c.text) << "</div></div>\n";
    }
    o << "</section>\n<section class=\"sheet backs\">\n";
    // Each row's cards swap places, so that a back lands behind its front.
    for (size_t row = 0; row < kRows; ++row) {
      for (int col = kColumns - 1; col >= 0; --col) {
        size_t i = start + row * kColumns + static_cast<size_t>(col);
        if (i < cards.size()) {
          o << "<div class=\"card back\"><div class=\"reference\">" << html_escape(cards[i].reference)
            << "</div><div class=\"topic\">" << html_escape(cards[i].topic) << "</div></div>\n";
        } else if (start + row * kColumns < cards.size()) {
          o << "<div class=\"card empty\"></div>\n";
        }
      }
    }
    o << "</section>\n";
  }
  o << "</body>\n</html>\n";
  return o.str();
}

std::string text(const std::vector<Card>& cards) {
  std::ostringstream o;
  for (const Card& c : cards) {
    o << "+" << std::string(42, '-') << "+\n";
    o << "  " << c.reference << "   (" << c.topic << ")\n\n";
    std::istringstream words(c.text);
    std::string word, line;
    while (words >> word) {
      if (!line.empty() && line.size() + 1 + word.size() > 40) {
        o << "  " << line << "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) o << "  " << line << "\n";
    o << "\n  -- back: " << c.reference << " --\n";
  }
  if (!cards.empty()) o << "+" << std::string(42, '-') << "+\n";
  return o.str();
}

}  // namespace

int cmd_cards(const std::vector<std::string>& args) {
  Options o = parse_options(args, {"topic", "format", "output"});
  std::string format = flag(o, "format", "html");
  if (o.error.empty() && format != "html" && format != "text") o.error = "the format is html or text";
  if (!o.error.empty()) {
    std::fprintf(stderr, "vu_diz cards: %s\n", o.error.c_str());
    return 2;
  }
  std::string dir = o.rest.empty() ? "." : o.rest[0];
  std::string code = o.translation.empty() ? "KJV" : o.translation;
  std::string only = flag(o, "topic");
  std::vector<Card> cards;
  {
    TableCopy copy(dir, tables_of(code), true);
    if (!copy.ok()) {
      std::fprintf(stderr, "vu_diz cards: the %s tables cannot be read in %s\n", code.c_str(), dir.c_str());
      return 2;
    }
    ScopedDir in(copy.path());
    const char* name = code == "NIV" ? "qv_niv" : "qv_kjv";
    DbTable* v = db_open(name);
    DbIndex* vi = v != nullptr ? db_index(v, name) : nullptr;
    if (vi == nullptr) {
      std::fprintf(stderr, "vu_diz cards: the verse table cannot be opened\n");
      db_closeall();
      return 2;
    }
    for (const auto& r : read_all_records(v, vi))
      if (only.empty() || r[1] == only)  // '?' for what is not printable: a card never carries a control byte
        cards.push_back({utf8_sanitize(r[1]), utf8_sanitize(r[2]), utf8_sanitize(r[3])});
    db_closeall();
  }
  if (cards.empty()) {
    std::fprintf(stderr, "vu_diz cards: no verses%s\n", only.empty() ? "" : (" under the topic " + only).c_str());
    return 1;
  }
  std::string out = format == "html" ? html(cards, "Memory verses (" + code + ")") : text(cards);
  std::string file = flag(o, "output");
  if (file.empty()) {
    std::fputs(out.c_str(), stdout);
    return 0;
  }
  std::ofstream f(file, std::ios::trunc);
  f << out;
  return f ? 0 : 2;
}
