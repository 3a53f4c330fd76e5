// SPDX-License-Identifier: MIT
#include "practice/answer.h"

#include <utf8proc.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "common/utf8.h"
#include "verse/reference.h"

namespace {

// split_words drops these characters and keeps only the fact that a blank stood there, so a
// newline, a no-break space or a run of several blanks comes back from join_words as one plain
// space.
bool is_blank(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0 || c == 0x202F || c == 0x3000 ||
         (c >= 0x2000 && c <= 0x200A);
}
// Hyphens and dashes split words: "seventy-seven", "faith—and".
bool is_dash(char32_t c) {
  return c == '-' || (c >= 0x2010 && c <= 0x2015) || c == 0x2212 || c == 0xFE58 || c == 0xFE63 || c == 0xFF0D;
}
// Values that are no code point are turned away before the cast to utf8proc's signed type. Letter
// numbers and other numerals such as ½ pass here but not in is_digit, so by themselves they belong
// to a word's core without making it exact-only.
bool is_letter_or_digit(char32_t c) {
  if (c == kUtf8Invalid || c > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}
bool is_mark(char32_t c) {
  if (c == kUtf8Invalid || c > 0x10FFFF) return false;
  auto k = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return k == UTF8PROC_CATEGORY_MN || k == UTF8PROC_CATEGORY_MC || k == UTF8PROC_CATEGORY_ME;
}
bool is_digit(char32_t c) {
  return c != kUtf8Invalid && c <= 0x10FFFF &&
         utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}

std::u32string code_points(const std::string& s) {
  std::u32string out;
  // utf8_decode returns how many bytes it took, and the loop needs that to be at least 1 to move
  // on.
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += utf8_decode(s, i, &cp);
    out += cp;
  }
  return out;
}

// The folded letters and digits of a piece of text.
std::string core_of(const std::string& piece) {
  std::string out;
  // Folding comes before the filter, so the core holds folded characters only, and whatever is
  // neither letter nor digit after it, marks included, is dropped.
  for (char32_t c : code_points(utf8_fold_loose(piece)))
    if (is_letter_or_digit(c)) out += utf8_encode(c);
  return out;
}

// The text split into words: at blanks, and after a hyphen or dash.
std::vector<Word> split_words(const std::string& text) {
  struct Piece {
    std::string text;
    bool blank_after;
  };
  std::vector<Piece> pieces;
  std::string cur;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    size_t n = utf8_decode(text, i, &c);
    if (is_blank(c)) {
      // A blank ends the piece in hand. With none in hand it follows a dash or another blank, so
      // the flag of the piece before is set instead: in "faith— and" the piece "faith—" was stored
      // with false and turns true here. Blanks before the first piece leave no trace.
      if (!cur.empty())
        pieces.push_back({cur, true});
      else if (!pieces.empty())
        pieces.back().blank_after = true;
      cur.clear();
    } else if (is_dash(c)) {
      // The dash stays at the end of the piece before it: "seventy-seven" gives "seventy-" and
      // "seven" with no blank between, which join_words puts together again unchanged.
      cur += text.substr(i, n);
      pieces.push_back({cur, false});
      cur.clear();
    } else {
      cur += text.substr(i, n);
    }
    i += n;
  }
  if (!cur.empty()) pieces.push_back({cur, true});
  std::vector<Word> out;
  std::string lead;  // punctuation before the first word
  for (const Piece& p : pieces) {
    std::string core = core_of(p.text);
    // A piece with an empty core could never be matched by a typed word, so it goes to the word
    // before it: "faith — and" gives the words "faith —" and "and". Before the first word it waits
    // in lead, and if no word follows at all the result is empty.
    if (core.empty()) {
      if (out.empty()) {
        lead += p.text + (p.blank_after ? " " : "");
      } else {
        // The blank comes from the old flag, so this must run before the flag is overwritten with
        // that of the piece just added.
        out.back().shown += (out.back().blank_after ? " " : "") + p.text;
        out.back().blank_after = p.blank_after;
      }
      continue;
    }
    Word w{lead + p.text, core, p.blank_after, false};
    lead.clear();
    // Digits are looked for in the piece as written, not in its folded core.
    for (char32_t c : code_points(p.text)) w.digits = w.digits || is_digit(c);
    out.push_back(w);
  }
  return out;
}

// Rejoins words, each as `f` makes it, with their blanks.
template <class F>
std::string join_words(const std::vector<Word>& words, F f) {
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    out += f(words[i], i);
    if (words[i].blank_after && i + 1 < words.size()) out += ' ';
  }
  return out;
}

// Cost of a step of the alignment: mistakes weigh far more than anything
// else; the small parts only choose among alignments of equal mistakes (a
// typo over a wrong word, a missing word over a wrong one over an extra one,
// so that a word typed at the end of a partial answer is taken for the word
// it matches further on rather than for an extra one).
constexpr int kMistake = 1000, kTypoCost = 1, kMissingCost = kMistake + 1, kWrongCost = kMistake + 2,
              kExtraCost = kMistake + 3, kSwapCost = kMistake + 2;

// The last move that reached a cell of the alignment table. Swap takes two neighbours typed in the
// other order, Join two words of the text typed as one, Split one word of the text typed as two.
// None is left on the starting cell alone.
enum class Step : uint8_t { None, Match, Typo, Wrong, Missing, Extra, Swap, Join, Split };

// 0 the same word, 1 a typo, 2 another word.
int compare(const Word& e, const Word& t, bool letters, bool strict) {
  // In the first-letter test only the first code point of each core counts, and the result is
  // right or wrong, never a typo.
  if (letters) {
    std::u32string a = code_points(e.core), b = code_points(t.core);
    return !a.empty() && !b.empty() && a[0] == b[0] ? 0 : 2;
  }
  // Equality is tested before the digit rule, so that a number typed correctly passes and any
  // other form of it is wrong.
  if (e.core == t.core) return 0;
  if (strict || e.digits || t.digits) return 2;
  std::u32string a = code_points(e.core), b = code_points(t.core);
  if (a.empty() || b.empty() || a[0] != b[0]) return 2;
  // The length of the expected word divided by 4, rounded up: 4 letters allow 1 edit, 5 allow 2, 9
  // allow 3. "beleiveth" for "believeth" is one swap of neighbours, distance 1, and so a typo.
  int allowed = static_cast<int>((a.size() + 3) / 4);
  return word_distance(a, b) <= allowed ? 1 : 2;
}

// The typed word with the punctuation around it taken off, for a note.
std::string bare(const std::string& s) {
  std::u32string c = code_points(s);
  // The scan from the end also stops at a combining mark, which belongs to the letter before it;
  // otherwise a word ending in a decomposed accented letter would lose its accent. Text without
  // letters or digits leaves an empty range.
  size_t a = 0, b = c.size();
  while (a < b && !is_letter_or_digit(c[a])) a++;
  while (b > a && !is_letter_or_digit(c[b - 1]) && !is_mark(c[b - 1])) b--;
  std::string out;
  for (size_t i = a; i < b; i++) out += utf8_encode(c[i]);
  return utf8_sanitize(out);
}

}  // namespace

std::vector<Word> text_words(const std::string& text) {
  return split_words(text);
}

std::string first_letters(const std::string& text) {
  return join_words(text_words(text), [](const Word& w, size_t) {
    std::string out;
    bool letter = false, kept = false;  // a letter seen; the last character kept was it
    const std::string& s = w.shown;
    for (size_t i = 0; i < s.size();) {
      char32_t c;
      size_t n = utf8_decode(s, i, &c);
      if (is_letter_or_digit(c)) {
        // Only the first letter sets kept; the next one clears it, so that its marks are dropped
        // with it. Punctuation inside the word stays: "don't" becomes "d'".
        kept = !letter;
        if (kept) out += s.substr(i, n);
        letter = true;
      } else if (is_mark(c)) {
        if (kept) out += s.substr(i, n);  // a mark stays with the first letter only
      } else {
        out += s.substr(i, n);
        kept = false;
      }
      i += n;
    }
    return out;
  });
}

std::string hide_words(const std::string& text, const std::vector<bool>& hidden) {
  return join_words(text_words(text), [&](const Word& w, size_t i) {
    // A word beyond the end of the flags is shown, so a short or empty vector is allowed.
    if (i >= hidden.size() || !hidden[i]) return w.shown;
    std::string out;
    const std::string& s = w.shown;
    for (size_t k = 0; k < s.size();) {
      char32_t c;
      size_t n = utf8_decode(s, k, &c);
      if (is_letter_or_digit(c))
        out += '_';
      else if (!is_mark(c))
        out += s.substr(k, n);
      k += n;
    }
    return out;
  });
}

std::vector<bool> hidden_at_step(const std::string& text, int step) {
  size_t n = text_words(text).size();
  // Each word gets a fixed rank from a hash of the text and its place; the
  // lowest ranks are hidden first.
  std::vector<std::pair<uint32_t, size_t>> rank;
  uint32_t h = 2166136261u;
  // The cast keeps bytes above 0x7F from being sign-extended where char is signed, which would
  // give the same text other ranks on other platforms.
  for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  for (size_t i = 0; i < n; i++) {
    uint32_t x = h ^ static_cast<uint32_t>(i * 2654435761u);
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    rank.push_back({x, i});
  }
  // Equal hashes fall back on the word's position, so the order is fully determined.
  std::sort(rank.begin(), rank.end());
  step = std::clamp(step, 0, 3);
  // Rounded up: 10 words hide 0, 4, 7 and 10 at steps 0 to 3. Each step takes a longer run from
  // the front of the same order, which is why it contains the words of the step before.
  size_t count = step == 3 ? n : (n * static_cast<size_t>(step) + 2) / 3;
  std::vector<bool> out(n, false);
  for (size_t k = 0; k < count && k < n; k++) out[rank[k].second] = true;
  return out;
}

int word_distance(const std::u32string& a, const std::u32string& b) {
  const size_t n = a.size(), m = b.size();
  // d[i][j] is the distance between the first i code points of a and the first j of b; the first
  // row and column are pure insertions and deletions.
  std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1));
  for (size_t i = 0; i <= n; i++) d[i][0] = static_cast<int>(i);
  for (size_t j = 0; j <= m; j++) d[0][j] = static_cast<int>(j);
  for (size_t i = 1; i <= n; i++)
    for (size_t j = 1; j <= m; j++) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours swapped cost one edit instead of two. The swapped pair is not edited again,
      // so "ca" to "abc" is 3.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

std::vector<int> Grade::missed() const {
  // Positions count from 0 and come out ascending, the order parse_positions insists on. Both
  // words of a swap are listed, though it is one mistake.
  std::vector<int> out;
  for (size_t i = 0; i < marks.size(); i++)
    if (marks[i] == Mark::Wrong || marks[i] == Mark::Missing) out.push_back(static_cast<int>(i));
  return out;
}

// d[i][j] is the least cost of aligning the first i words of the text with the first j typed, and
// how[i][j] the step that got there. The table is filled, an end row is chosen, and the walk back
// through how sets the marks. For "God so loved" typed as "God loved", match, missing, match costs
// 1001, while match, wrong, missing would cost 2003.
Grade grade_words(const std::vector<Word>& e, const std::vector<Word>& t, bool whole, bool letters,
                  bool strict) {
  const size_t n = e.size(), m = t.size();
  // Large enough to lose to any real cost, yet with room to add a step's cost without overflow.
  const int inf = INT_MAX / 4;
  std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1, inf));
  std::vector<std::vector<Step>> how(n + 1, std::vector<Step>(m + 1, Step::None));
  std::vector<std::vector<int>> cmp(n, std::vector<int>(m));
  for (size_t i = 0; i < n; i++)
    for (size_t j = 0; j < m; j++) cmp[i][j] = compare(e[i], t[j], letters, strict);
  d[0][0] = 0;
  auto relax = [&](size_t i, size_t j, int v, Step s) {
    // On equal cost the step offered first stays, so the order of the relax calls below matters.
    // "the the" typed as "the" reaches 1001 both ways; Missing is offered before Match, so the
    // first word is right and the second missing.
    if (v < d[i][j]) {
      d[i][j] = v;
      how[i][j] = s;
    }
  };
  // Every step comes from a smaller i or j, so the cells it reads are already final.
  for (size_t i = 0; i <= n; i++)
    for (size_t j = 0; j <= m; j++) {
      if (i > 0) relax(i, j, d[i - 1][j] + kMissingCost, Step::Missing);
      if (j > 0) relax(i, j, d[i][j - 1] + kExtraCost, Step::Extra);
      if (i > 0 && j > 0) {
        int c = cmp[i - 1][j - 1];
        relax(i, j,
              d[i - 1][j - 1] + (c == 0   ? 0
                                 : c == 1 ? kTypoCost
                                          : kWrongCost),
              c == 0   ? Step::Match
              : c == 1 ? Step::Typo
                       : Step::Wrong);
      }
      // Both crossed pairs must be the same word, not merely typos. "and heaven" typed as "heaven
      // and" costs 1002 here, against 2004 as two wrong words or as one missing and one extra.
      if (i > 1 && j > 1 && cmp[i - 1][j - 2] == 0 && cmp[i - 2][j - 1] == 0 && cmp[i - 1][j - 1] != 0)
        relax(i, j, d[i - 2][j - 2] + kSwapCost, Step::Swap);
      // Join and Split cost nothing but need the cores to agree exactly. They are off in the
      // first-letter test, where each key stands for one word.
      if (!letters && i > 1 && j > 0 && !e[i - 2].core.empty() &&
          e[i - 2].core + e[i - 1].core == t[j - 1].core)
        relax(i, j, d[i - 2][j - 1], Step::Join);
      if (!letters && i > 0 && j > 1 && t[j - 2].core + t[j - 1].core == e[i - 1].core)
        relax(i, j, d[i - 1][j - 2], Step::Split);
    }
  // The end: the whole text, or the start of it that suits a partial answer
  // best (the longest of equal cost).
  size_t end = n;
  if (!whole) {
    // For "God so loved the" with "God loved" typed so far, ending after 1, 2, 3 or 4 words costs
    // 1003, 1002, 1001 or 2002, so the end is 3 and "so" counts as missing. With nothing typed the
    // end is 0.
    end = 0;
    for (size_t i = 0; i <= n; i++)
      if (d[i][m] < d[end][m] || (d[i][m] == d[end][m] && i > end && how[i][m] != Step::Missing)) end = i;
  }
  Grade g;
  // Words past the chosen end are never visited by the walk and stay Pending; with a whole answer
  // the end is n, so none do.
  g.marks.assign(n, Mark::Pending);
  g.typed.assign(n, "");
  g.reached = end;
  size_t i = end, j = m;
  while (i > 0 || j > 0) {
    Step s = how[i][j];
    switch (s) {
      case Step::Match:
        g.marks[--i] = Mark::Right;
        --j;
        break;
      case Step::Typo:
        --i, --j;
        g.marks[i] = Mark::Typo;
        g.typed[i] = t[j].shown;
        break;
      case Step::Wrong:
        --i, --j;
        g.marks[i] = Mark::Wrong;
        g.typed[i] = t[j].shown;
        g.mistakes++;
        break;
      case Step::Missing:
        g.marks[--i] = Mark::Missing;
        g.mistakes++;
        break;
      case Step::Extra:
        --j;
        g.extra++;
        g.mistakes++;
        break;
      case Step::Swap:
        // Both words are marked Wrong, each with the word typed in its place, but the pair adds
        // one mistake.
        i -= 2, j -= 2;
        g.marks[i] = g.marks[i + 1] = Mark::Wrong;
        g.typed[i] = t[j].shown;
        g.typed[i + 1] = t[j + 1].shown;
        g.mistakes++;
        break;
      case Step::Join:
        i -= 2, --j;
        g.marks[i] = g.marks[i + 1] = Mark::Right;
        break;
      case Step::Split:
        --i, j -= 2;
        g.marks[i] = Mark::Right;
        break;
      case Step::None:
        i = j = 0;  // unreachable: every cell but the first has a step
        break;
    }
  }
  // The walk ran from the last word to the first; a separate pass puts the notes in the order of
  // the text.
  for (size_t k = 0; k < n; k++)
    if (g.marks[k] == Mark::Typo) g.notes.push_back(bare(g.typed[k]) + " \u2192 " + bare(e[k].shown));
  return g;
}

Grade grade_text(const std::string& expected_text, const std::string& typed_text, bool strict) {
  return grade_words(text_words(expected_text), text_words(typed_text), true, false, strict);
}

int count_mistakes(const std::string& expected_text, const std::string& typed_text) {
  return grade_text(expected_text, typed_text, true).mistakes;
}

TypingCheck typing_start(const std::string& text, bool letters, bool strict) {
  TypingCheck t;
  t.words = text_words(text);
  t.letters = letters;
  t.strict = strict;
  // With no typed words every mark is Pending and there are no mistakes, so the grade can be shown
  // before the first key.
  t.grade = grade_words(t.words, {}, false, letters, strict);
  // A text without words has nothing to ask for, so the check starts out done and takes no input.
  t.finished = t.words.empty();
  return t;
}

namespace {

// Typed words beyond this many are not taken (the alignment's work stays
// bounded); the answer still ends only with typing_finish.
size_t typing_limit(const TypingCheck& t) {
  return t.words.size() * 2 + 20;
}

// The whole alignment is made anew, since a later word can change earlier marks. For "and heaven",
// typing "heaven" gives one missing word; "and" after it turns both into a swap, still one
// mistake, so the result is true.
bool regrade(TypingCheck* t) {
  int before = t->grade.mistakes;
  t->grade = grade_words(t->words, t->typed, false, t->letters, t->strict);
  return t->grade.mistakes <= before;
}

}  // namespace

bool typing_word(TypingCheck* t, const std::string& typed) {
  if (t->done()) return true;
  // Tested before the words are added, so one entry holding several words may pass the limit. For
  // a text of 10 words it is 40.
  if (t->typed.size() >= typing_limit(*t)) return true;
  std::vector<Word> words = text_words(typed);
  if (words.empty()) return true;
  t->typed.insert(t->typed.end(), words.begin(), words.end());
  return regrade(t);
}

bool typing_letter(TypingCheck* t, char32_t typed) {
  if (t->done()) return true;
  if (t->typed.size() >= typing_limit(*t)) return true;
  std::string core = core_of(utf8_encode(typed));
  if (core.empty()) return true;  // punctuation is not a word
  t->typed.push_back(Word{utf8_encode(typed), core, true, is_digit(typed)});
  return regrade(t);
}

void typing_finish(TypingCheck* t) {
  // Grading as a whole answer turns words still Pending into Missing, so the mistakes can jump
  // here.
  t->grade = grade_words(t->words, t->typed, true, t->letters, t->strict);
  t->finished = true;
}

bool same_reference(const std::string& expected, const std::string& typed) {
  Reference a, b;
  std::string why;
  // The stored reference decides the method: once it parses, a typed one that does not parse is
  // wrong, with no comparison as plain text.
  if (parse_reference_lenient(expected, &a, &why)) {
    return parse_reference_lenient(typed, &b, &why) && a.book_index == b.book_index &&
           a.chapter == b.chapter && a.first == b.first && a.last == b.last;
  }
  auto plain = [](const std::string& s) {
    std::string out;
    for (char c : utf8_fold_loose(s))
      if (c != ' ' && c != '.') out += c;
    return out;
  };
  // Typed text of nothing but blanks and dots never matches, even when the stored one also reduces
  // to nothing.
  return !plain(typed).empty() && plain(expected) == plain(typed);
}

fsrs::Rating proposed_rating(int mistakes, int words) {
  if (mistakes <= 0) return fsrs::Rating::Good;
  // Multiplied in 64 bits so that a large count cannot overflow. Of 10 words, 2 mistakes give 10
  // <= 10, Hard; 3 give 15, Again.
  if (static_cast<int64_t>(mistakes) * 5 <= words) return fsrs::Rating::Hard;
  return fsrs::Rating::Again;
}

fsrs::Rating proposed_rating(const Grade& g) {
  // g.mistakes includes the extra words, so they are taken off before the share is judged.
  fsrs::Rating r = proposed_rating(g.mistakes - g.extra, static_cast<int>(g.marks.size()));
  return r == fsrs::Rating::Good && g.extra > 0 ? fsrs::Rating::Hard : r;
}

std::string format_positions(const std::vector<int>& positions) {
  std::string out;
  for (int p : positions) {
    if (p < 0) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(p);
  }
  return out;
}

std::vector<int> parse_positions(const std::string& text, size_t words) {
  std::vector<int> out;
  int64_t cur = -1;
  auto take = [&] {
    // Only strictly ascending positions are kept, which also drops duplicates: with 10 words
    // "3,7,12" gives 3 and 7, and "5,3" gives 5.
    if (cur >= 0 && static_cast<uint64_t>(cur) < words && (out.empty() || out.back() < cur))
      out.push_back(static_cast<int>(cur));
    cur = -1;
  };
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // The cap keeps a long run of digits from overflowing; a capped number is still refused for
      // any text of up to a million words.
      cur = std::min<int64_t>((cur < 0 ? 0 : cur) * 10 + (c - '0'), 1000000);
    } else {
      take();
    }
  }
  // The last number has no separator after it and would be lost without this call; after a
  // trailing comma cur is -1 and nothing is added.
  take();
  return out;
}
