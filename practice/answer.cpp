/*
 * Splits a verse text and the typed input at blanks into words and compares them by their cores,
 * so that case and punctuation drop out. text_words and map_words walk the same pieces in the same
 * order, which keeps word indexes, hidden flags and marks in step. Typing runs on a TypingCheck:
 * typing_start fills it, and typing_word or typing_letter then moves it forward. A whole answer is
 * scored by edit distance instead, and the number of mistakes leads to a proposed rating.
 */
#include "practice/answer.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "verse/reference.h"

namespace {

bool alnum(char c) {
  // The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

std::string core_of(const std::string& s) {
  std::string out;
  for (char c : s)
    if (alnum(c)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Replaces each word of a text by what `f` makes of it, keeping the blanks.
template <class F>
std::string map_words(const std::string& text, F f) {
  std::string out;
  size_t word = 0;
  std::vector<Word> words = text_words(text);
  for (const std::string& piece : split_blanks(text)) {
    if (!out.empty()) out += ' ';
    // A piece without a core takes no index, just as text_words gives it no entry, so word stays
    // in step.
    if (core_of(piece).empty() || word >= words.size()) {
      out += piece;
    } else {
      out += f(piece, word++);
    }
  }
  return out;
}

}  // namespace

std::vector<Word> text_words(const std::string& text) {
  std::vector<Word> out;
  for (const std::string& piece : split_blanks(text)) {
    std::string core = core_of(piece);
    if (core.empty()) {
      // "world, - and" gives "world, -" and "and"; a dash before the first word is dropped.
      if (!out.empty()) out.back().shown += " " + piece;
      continue;
    }
    out.push_back(Word{piece, core});
  }
  return out;
}

std::string first_letters(const std::string& text) {
  return map_words(text, [](const std::string& piece, size_t) {
    std::string out;
    bool letter = false;
    // Punctuation inside the word stays too: "don't" becomes "d'".
    for (char c : piece) {
      if (!alnum(c)) {
        out += c;
      } else if (!letter) {
        out += c;
        letter = true;
      }
    }
    return out;
  });
}

std::string hide_words(const std::string& text, const std::vector<bool>& hidden) {
  return map_words(text, [&](const std::string& piece, size_t i) {
    if (i >= hidden.size() || !hidden[i]) return piece;
    std::string out = piece;
    for (char& c : out)
      if (alnum(c)) c = '_';
    return out;
  });
}

std::vector<bool> hidden_at_step(const std::string& text, int step) {
  size_t n = text_words(text).size();
  // Each word gets a fixed rank from a hash of the text and its place; the
  // lowest ranks are hidden first.
  std::vector<std::pair<uint32_t, size_t>> rank;
  uint32_t h = 2166136261u;
  for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  for (size_t i = 0; i < n; i++) {
    uint32_t x = h ^ static_cast<uint32_t>(i * 2654435761u);
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    rank.push_back({x, i});
  }
  std::sort(rank.begin(), rank.end());
  step = std::clamp(step, 0, 3);
  // Thirds are rounded up: 10 words hide 4, 7 and then 10. The ranks do not depend on step, so a
  // later step keeps hidden what an earlier one hid.
  size_t count = step == 3 ? n : (n * static_cast<size_t>(step) + 2) / 3;
  std::vector<bool> out(n, false);
  for (size_t k = 0; k < count && k < n; k++) out[rank[k].second] = true;
  return out;
}

bool same_word(const Word& expected, const std::string& typed) {
  std::string t = core_of(typed);
  return !t.empty() && t == expected.core;
}

bool same_first_letter(const Word& expected, char typed) {
  return alnum(typed) && !expected.core.empty() &&
         std::tolower(static_cast<unsigned char>(typed)) == static_cast<unsigned char>(expected.core[0]);
}

int count_mistakes(const std::string& expected_text, const std::string& typed_text) {
  std::vector<Word> e = text_words(expected_text), t = text_words(typed_text);
  // Edit distance over words: substitutions, insertions and deletions.
  std::vector<int> prev(t.size() + 1), cur(t.size() + 1);
  // prev[j] is the cost of matching the first j typed words to none of the expected ones: all j
  // are extra.
  for (size_t j = 0; j <= t.size(); j++) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= e.size(); i++) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= t.size(); j++) {
      int sub = prev[j - 1] + (e[i - 1].core == t[j - 1].core ? 0 : 1);
      cur[j] = std::min({sub, prev[j] + 1, cur[j - 1] + 1});
    }
    // The finished row moves to prev, where the next row and the return read it; with no expected
    // words the first row is the answer.
    std::swap(prev, cur);
  }
  return prev[t.size()];
}

TypingCheck typing_start(const std::string& text) {
  TypingCheck t;
  t.words = text_words(text);
  t.marks.assign(t.words.size(), 0);
  return t;
}

bool typing_word(TypingCheck* t, const std::string& typed) {
  if (t->done() || core_of(typed).empty()) return true;
  if (same_word(t->words[t->at], typed)) {
    t->marks[t->at++] = 1;
    return true;
  }
  t->mistakes++;
  t->marks[t->at++] = 2;
  // With "For God so" expected and "God" typed, "For" is marked 2, "God" 1, and "so" comes next,
  // for one mistake.
  if (!t->done() && same_word(t->words[t->at], typed)) t->marks[t->at++] = 1;  // the word before was left out
  return false;
}

bool typing_letter(TypingCheck* t, char typed) {
  if (t->done() || !alnum(typed)) return true;
  bool right = same_first_letter(t->words[t->at], typed);
  if (!right) t->mistakes++;
  t->marks[t->at++] = right ? 1 : 2;
  return right;
}

bool same_reference(const std::string& expected, const std::string& typed) {
  Reference a, b;
  std::string why;
  // Once the stored reference parses, the typed one must parse too; the plain comparison is only
  // for stored ones that do not.
  if (parse_reference(expected, &a, &why)) {
    return parse_reference(typed, &b, &why) && a.book_index == b.book_index && a.chapter == b.chapter &&
           a.first == b.first && a.last == b.last;
  }
  auto plain = [](const std::string& s) {
    std::string out;
    for (char c : s)
      if (c != ' ' && c != '.') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  return !plain(typed).empty() && plain(expected) == plain(typed);
}

fsrs::Rating proposed_rating(int mistakes, int words) {
  if (mistakes <= 0) return fsrs::Rating::Good;
  // Widened so that the product cannot overflow. Of 25 words, 2 mistakes are Hard (20 <= 25) and 3
  // are Again (30).
  if (static_cast<int64_t>(mistakes) * 10 <= words) return fsrs::Rating::Hard;
  return fsrs::Rating::Again;
}
