// SPDX-License-Identifier: MIT
// vu_diz cards: printable memory cards, the reference on both sides and
// the text on the front, as a self-contained HTML page (two columns of
// 85 x 54 mm cards, four rows a sheet, which fits A4 and Letter alike; each
// sheet of fronts is followed by its backs, mirrored for printing on both
// sides) or as plain text. Read under the shared lock; bytes that are not
// printable UTF-8 are shown as \xHH and reported.
#include <cstdio>
#include <sstream>

#include "common/escape.h"
#include "common/utf8.h"
#include "recmgr/recmgr.h"
#include "repair/files.h"
#include "tools/vu_diz/options.h"
#include "tools/vu_diz/output.h"
#include "tools/vu_diz/vu_diz.h"

namespace {

// The fields hold text already passed through escape_bytes. text() prints them as they are; html()
// must still put each through html_escape.
struct Card {
  std::string topic, reference, text;
};

// One pass over the input, so the & of an entity just written is not escaped again: a<b gives
// a&lt;b. The bytes replaced are all ASCII, so multi-byte UTF-8 sequences pass through whole. A
// single quote is left alone, which is enough for element text but not for an attribute in single
// quotes.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The style sheet in html() repeats the column count as a literal 2, so change both together. A
// sheet is 2 x 85 + 4 = 174 mm wide and 4 x 54 + 3 x 4 = 228 mm high, which with the 12 mm page
// margins fits both paper sizes.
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
  // Each step writes one sheet of fronts and then its backs. With 10 cards the second step starts
  // at 8 and writes the fronts of cards 8 and 9 before their backs.
  for (size_t start = 0; start < cards.size(); start += kPerSheet) {
    o << "<section class=\"sheet fronts\">\n";
    for (size_t i = start; i < start + kPerSheet && i < cards.size(); ++i) {
      const Card& c = cards[i];
      o << "<div class=\"card front\"><div class=\"topic\">" << html_escape(c.topic)
        << "</div><div class=\"reference\">" << html_escape(c.reference) << "</div><div class=\"text\">"
        << html_escape(c.text) << "</div></div>\n";
    }
    o << "</section>\n<section class=\"sheet backs\">\n";
    // Each row's cards swap places, so that a back lands behind its front.
    for (size_t row = 0; row < kRows; ++row) {
      // Columns run from right to left while the grid fills from left to right: the row with cards
      // 0 and 1 is written as 1, 0.
      for (int col = kColumns - 1; col >= 0; --col) {
        size_t i = start + row * kColumns + static_cast<size_t>(col);
        if (i < cards.size()) {
          o << "<div class=\"card back\"><div class=\"reference\">" << html_escape(cards[i].reference)
            << "</div><div class=\"topic\">" << html_escape(cards[i].topic) << "</div></div>\n";
        } else if (start + row * kColumns < cards.size()) {
          // A half-filled last row needs a blank first, or its only back would land in the wrong
          // column. With 3 cards, row 1 asks for card 3, which does not exist, while card 2 does:
          // the blank goes left and card 2's back right. Rows without cards write nothing.
          o << "<div class=\"card empty\"></div>\n";
        }
      }
    }
    o << "</section>\n";
  }
  o << "</body>\n</html>\n";
  return o.str();
}

// Wraps each text greedily: words gather in line until the next would pass 40 bytes. Reading
// through a stream splits at white space, so runs of blanks become one.
std::string text(const std::vector<Card>& cards) {
  std::ostringstream o;
  for (const Card& c : cards) {
    o << "+" << std::string(42, '-') << "+\n";
    o << "  " << c.reference << "   (" << c.topic << ")\n\n";
    std::istringstream words(c.text);
    std::string word, line;
    while (words >> word) {
      // The 1 is the blank between words: a line of 35 bytes and a word of 5 make 41, so the line
      // is written first. A word longer than 40 bytes gets a line of its own uncut, since an empty
      // line is never flushed. Lengths are bytes, so accented text wraps earlier than it looks.
      if (!line.empty() && line.size() + 1 + word.size() > 40) {
        o << "  " << line << "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) o << "  " << line << "\n";
    o << "\n  -- back: " << c.reference << " --\n";
  }
  // Each card writes only its top rule, so the last one needs this closing rule.
  if (!cards.empty()) o << "+" << std::string(42, '-') << "+\n";
  return o.str();
}

}  // namespace

int cmd_cards(const std::vector<std::string>& args) {
  Options o;
  int parsed = kExitFine;
  if (!parse_command("cards", args, &o, &parsed)) return parsed;
  std::string format = flag(o, "format", "html");
  if (format != "html" && format != "text") return usage_error("cards", "the format is html or text");
  if (o.rest.size() > 1) return usage_error("cards", "one directory only");
  std::string dir = o.rest.empty() ? "." : o.rest[0];
  std::string code = o.translation.empty() ? "KJV" : o.translation;
  std::string only = flag(o, "topic");
  std::vector<Card> cards;
  int escaped = 0;
  {
    // The lock is declared first in this block and so released last, after the tables are closed.
    // The cards are copies, which lets the page be built and written once the lock is gone.
    TableLock lock(dir, tables_of(code), false);
    if (!lock.ok()) {
      std::fprintf(stderr, "vu_diz cards: %s\n", lock.error().c_str());
      return kExitCannotRun;
    }
    ReadOnlyFiles read_only;
    ScopedDir in(dir);
    if (!in.ok()) {
      std::fprintf(stderr, "vu_diz cards: the %s tables cannot be read in %s\n", code.c_str(), dir.c_str());
      return kExitCannotRun;
    }
    const char* name = translation(code).verse_table;
    DbTable* v = open_table(name);
    // A table that did not open leaves vi null as well, so the one test below covers both
    // failures.
    DbIndex* vi = v != nullptr ? db_index(v, name) : nullptr;
    if (vi == nullptr) {
      std::fprintf(stderr, "vu_diz cards: the verse table cannot be opened\n");
      db_closeall();
      return kExitCannotRun;
    }
    // Topics compare as the editor's index compares them: ignoring case.
    for (const auto& r : read_all_records(v, vi)) {
      const std::string &topic = r[verse_field::kTopic], &reference = r[verse_field::kReference],
                        &text = r[verse_field::kText];
      // An empty --topic counts as none given and keeps all verses. Both sides are folded, and the
      // raw field is compared, before any escaping.
      if (!only.empty() && fold_letters(topic) != fold_letters(only)) continue;
      Card c{escape_bytes(topic), escape_bytes(reference), escape_bytes(text)};
      // Any difference means that escape_bytes had to change something. The card is still printed,
      // and a verse counts once even when several of its fields were changed.
      if (c.topic != topic || c.reference != reference || c.text != text) {
        std::fprintf(
            stderr,
            "vu_diz cards: verse %s (%s): control bytes or bytes that are not UTF-8, shown as \\xHH\n",
            escape_bytes(r[verse_field::kNumber]).c_str(), c.reference.c_str());
        ++escaped;
      }
      cards.push_back(c);
    }
    db_closeall();
  }
  if (cards.empty()) {
    std::fprintf(stderr, "vu_diz cards: no verses%s\n",
                 only.empty() ? "" : (" under the topic " + escape_bytes(only)).c_str());
    return kExitProblems;
  }
  std::string out = format == "html" ? html(cards, "Memory verses (" + code + ")") : text(cards);
  std::string error;
  // Without --output the name passed is the empty string.
  if (!write_output(flag(o, "output"), out, &error)) {
    std::fprintf(stderr, "vu_diz cards: %s\n", error.c_str());
    return kExitCannotRun;
  }
  // Escaped bytes make the status a problem even though the output was written in full.
  return escaped == 0 ? kExitFine : kExitProblems;
}
