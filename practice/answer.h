// Checking what the user types when practising: the words of a verse text,
// the first-letter and whole-word tests, references compared through the
// same book table as vu_diz fill, and the rating proposed from the mistakes.
// Letter case and punctuation never count as mistakes; digits and words do.
#pragma once

#include <string>
#include <vector>

#include "practice/fsrs.h"

struct Word {
  std::string shown;  // as in the text: "world,"
  std::string core;   // letters and digits only, lower case: "world"
};

// The words of a text, split at blanks; a word without letters or digits
// (a lone dash) is not a word to type and is kept with the one before it.
std::vector<Word> text_words(const std::string& text);
// The first-letter view: each word as its first letter or digit with the
// punctuation around it ("For God so loved the world," -> "F G s l t w,").
std::string first_letters(const std::string& text);
// The text with the words of `hidden` (one flag per word) blanked out by
// underscores of their length, punctuation kept.
std::string hide_words(const std::string& text, const std::vector<bool>& hidden);
// Which words are hidden at a step (0 none, 1 a third, 2 two thirds, 3 all);
// each step hides the words of the one before and more, the same every time
// for the same text.
std::vector<bool> hidden_at_step(const std::string& text, int step);

// True when the typed word is the expected one: letters compared without
// case, punctuation ignored, digits compared.
bool same_word(const Word& expected, const std::string& typed);
// True when the key is the expected word's first letter or digit.
bool same_first_letter(const Word& expected, char typed);
// The mistakes of a whole typed answer: the least number of wrong, missing
// and extra words that turn the typed words into the text's.
int count_mistakes(const std::string& expected_text, const std::string& typed_text);

// Word-by-word checking as the user types. A word equal to the next one
// counts the skipped word as missing; any other wrong word counts as one
// mistake and the text moves on with the right word shown.
struct TypingCheck {
  std::vector<Word> words;
  size_t at = 0;           // the next word to type
  std::vector<int> marks;  // per word: 0 not reached, 1 right, 2 wrong (shown corrected)
  int mistakes = 0;
  bool done() const { return at >= words.size(); }
};
TypingCheck typing_start(const std::string& text);
// Whole-word mode: one typed word. Returns false when it was wrong.
bool typing_word(TypingCheck* t, const std::string& typed);
// First-letter mode: one key. Returns false when it was wrong.
bool typing_letter(TypingCheck* t, char typed);

// References: equal when both name the same verses through the book table
// ("Jn 3:16" and "John 3:16"); when the stored one is not in the table, equal
// when they read the same without case, blanks and dots.
bool same_reference(const std::string& expected, const std::string& typed);

// The proposed rating: no mistake good; at most one in ten words hard; more
// again.
fsrs::Rating proposed_rating(int mistakes, int words);
