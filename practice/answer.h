// SPDX-License-Identifier: MIT
// Checking what the user types when practising: the words of a verse text,
// the first-letter and whole-word tests graded by aligning the typed words
// with the text's, references read leniently through the same book table as
// vu_diz fill, and the rating proposed from the share of words missed.
//
// The grading rule: words are split at blanks, hyphens and dashes and
// compared folded (case, accents, punctuation and quotes do not count;
// "seventy-seven", "seventy seven" and "seventyseven" are alike). The typed
// words are aligned with the text's by the least number of mistakes, a
// mistake being a wrong, missing or extra word or two neighbours swapped,
// so one slip costs one mistake and the rest stays aligned. A word holding a
// digit must be typed exactly. Unless strict, a word whose first letter is
// right and whose letters are within ceil(length / 4) edits (Damerau-
// Levenshtein) of the expected word is a typo: right, with a note.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "practice/fsrs.h"

struct Word {
  std::string shown;        // as in the text, punctuation and a joining dash kept: "world,", "faith—"
  std::string core;         // folded letters and digits: "world"
  bool blank_after = true;  // false when a hyphen or dash joins it to the next word
  bool digits = false;      // core holds a digit: typed exactly or wrong
};

// The words of a text, split at blanks, hyphens and dashes; a piece without
// letters or digits (a lone dash, a quote) is kept with the word before it.
std::vector<Word> text_words(const std::string& text);
// The first-letter view: each word as its first letter or digit with the
// punctuation around it ("For God so loved the world," -> "F G s l t w,").
std::string first_letters(const std::string& text);
// The text with the words of `hidden` (one flag per word) blanked out by
// underscores, one per letter, punctuation kept.
std::string hide_words(const std::string& text, const std::vector<bool>& hidden);
// Which words are hidden at a step (0 none, 1 a third, 2 two thirds, 3 all);
// each step hides the words of the one before and more, the same every time
// for the same text.
std::vector<bool> hidden_at_step(const std::string& text, int step);

// How one word of the text came out.
enum class Mark : uint8_t {
  Pending,  // not reached yet
  Right,
  Typo,     // right with a slip, noted
  Wrong,    // another word typed (or two swapped): shown corrected
  Missing,  // left out
};

struct Grade {
  std::vector<Mark> marks;          // one per word of the text
  std::vector<std::string> typed;   // per word: what was typed for it (Typo, Wrong)
  int mistakes = 0;                 // wrong, missing and extra words; a swap counts once
  int extra = 0;                    // words typed that are not in the text
  size_t reached = 0;               // words of the text aligned so far
  std::vector<std::string> notes;   // "beleiveth → believeth"
  std::vector<int> missed() const;  // positions of the words marked Wrong or Missing
};

// Grades typed words against a text's words. `whole`: the answer is
// complete, words not typed are missing; else the typed words are the start
// of an answer and are aligned with the start of the text that suits them
// best. `letters`: each word stands for its first letter (the first-letter
// test: no typos, no joining). `strict`: no typo tolerance.
Grade grade_words(const std::vector<Word>& expected, const std::vector<Word>& typed, bool whole, bool letters,
                  bool strict);
// A whole typed answer graded against a text.
Grade grade_text(const std::string& expected_text, const std::string& typed_text, bool strict = false);
// The mistakes of a whole typed answer, every letter counted (strict).
int count_mistakes(const std::string& expected_text, const std::string& typed_text);
// The Damerau-Levenshtein distance (optimal string alignment) between two
// strings of code points.
int word_distance(const std::u32string& a, const std::u32string& b);

// Checking as the user types, word by word (or letter by letter), regraded
// after every word so that a slip never shifts the rest.
struct TypingCheck {
  std::vector<Word> words;
  bool letters = false;  // the first-letter test
  bool strict = false;
  std::vector<Word> typed;
  Grade grade;
  bool finished = false;  // the user ended the answer (typing_finish): nothing ends it alone
  bool done() const { return finished; }
  // Every word of the text is reached; words typed after it are extra.
  bool complete() const { return grade.reached >= words.size(); }
  int mistakes() const { return grade.mistakes; }
};
TypingCheck typing_start(const std::string& text, bool letters, bool strict);
// Whole-word mode: one typed entry (split at hyphens and dashes as the text
// is); after the last word of the text, extra words. Beyond a bound of
// twice the text's words (and 20) entries are ignored. Returns false when it
// made a new mistake.
bool typing_word(TypingCheck* t, const std::string& typed);
// First-letter mode: one key (a code point). Returns false when it made a
// new mistake.
bool typing_letter(TypingCheck* t, char32_t typed);
// Ends the answer here: the words not typed are missing.
void typing_finish(TypingCheck* t);

// References: equal when both name the same verses through the book table,
// read leniently (see parse_reference_lenient); when the stored one is not
// in the table, equal when they read the same without case, blanks and dots.
bool same_reference(const std::string& expected, const std::string& typed);

// The proposed rating from the mistakes and the words of the text: none
// Good (noted typos are none); at most a fifth of the words Hard; more Again.
fsrs::Rating proposed_rating(int mistakes, int words);
// The proposed rating of a graded answer: from the share of the text's words
// missed or wrong (a swap once); extra words alone lower Good to Hard, no
// further, so an answer that recalls every word is never Again.
fsrs::Rating proposed_rating(const Grade& g);

// Word positions as stored in a review: "3,7,12"; empty for none. The
// parser takes only positions below `words` and ignores the rest.
std::string format_positions(const std::vector<int>& positions);
std::vector<int> parse_positions(const std::string& text, size_t words);
