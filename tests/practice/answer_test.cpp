// The answer checks of practice as tables of cases: words typed whole
// (case, punctuation, a wrong word, a missing word, an extra word, digits),
// the first-letter test, references in several spellings, and the rating
// proposed from the mistakes.
#include "practice/answer.h"

#include <gtest/gtest.h>

namespace {

// Twenty-five words by the counting of the tests below: leaving out all of them makes 25 mistakes,
// and typing only the first six leaves 19.
const char* const kJohn316 =
    "For God so loved the world, that he gave his only begotten Son, that whosoever believeth in him should "
    "not "
    "perish, but have everlasting life.";

TEST(Answer, WholeTextMistakes) {
  struct Case {
    const char* typed;
    int mistakes;
  } cases[] = {
      {kJohn316, 0},
      {"for god so loved the world that he gave his only begotten son that whosoever believeth in him should "
       "not "
       "perish but have everlasting life",
       0},  // case and punctuation
      {"For God so loved the earth, that he gave his only begotten Son, that whosoever believeth in him "
       "should not "
       "perish, but have everlasting life.",
       1},  // a wrong word
      {"For God loved the world, that he gave his only begotten Son, that whosoever believeth in him should "
       "not "
       "perish, but have everlasting life.",
       1},  // a missing word
      {"For God so very loved the world, that he gave his only begotten Son, that whosoever believeth in him "
       "should "
       "not perish, but have everlasting life.",
       1},                                 // an extra word
      {"For God so loved the world", 19},  // the rest left out
      {"", 25},
  };
  // Mistakes are counted by lining the two texts up, not by comparing position by position: with
  // "so" left out, all later words stand one place early, yet the count is 1. A wrong word also
  // costs 1, not one missing plus one extra.
  for (const Case& c : cases) EXPECT_EQ(count_mistakes(kJohn316, c.typed), c.mistakes) << c.typed;
  EXPECT_EQ(count_mistakes("Psalm 23 has 6 verses", "psalm 23 has 7 verses"), 1);  // digits count
  // The apostrophe is dropped without splitting the word, so "Lord's" equals "lords".
  EXPECT_EQ(count_mistakes("The Lord's day", "the lords day"), 0);
}

TEST(Answer, TypingWordByWord) {
  struct Case {
    std::vector<const char*> typed;
    int mistakes;
    // One mark for each word of the expected text, not for each word typed: 1 is right, 2 is wrong
    // or left out.
    std::vector<int> marks;
  } cases[] = {
      {{"for", "god", "so"}, 0, {1, 1, 1}},
      {{"FOR", "God,", "so."}, 0, {1, 1, 1}},
      {{"for", "gods", "so"}, 1, {1, 2, 1}},
      {{"for", "so"}, 1, {1, 2, 1}},  // "God" left out: shown corrected, "so" taken
      {{"for", "dog", "cat"}, 2, {1, 2, 2}},
  };
  for (const Case& c : cases) {
    TypingCheck t = typing_start("For God so");
    for (const char* w : c.typed) typing_word(&t, w);
    // Two typed words can finish a text of three. After "for", the word "so" does not fit "God"
    // but fits the word after it, so both are settled at once, as 2 and 1. "dog" fits neither, so
    // it uses up "God" alone.
    EXPECT_TRUE(t.done());
    EXPECT_EQ(t.mistakes, c.mistakes);
    EXPECT_EQ(t.marks, c.marks);
  }
}

TEST(Answer, FirstLetterTest) {
  EXPECT_EQ(first_letters("For God so loved the world, that he gave"), "F G s l t w, t h g");
  // Punctuation around a word stays where it is, a dash standing alone is kept, and a number is
  // cut to its first digit.
  EXPECT_EQ(first_letters("(and) \"Jesus wept.\" - 3 days"), "(a) \"J w.\" - 3 d");
  struct Case {
    const char* keys;
    int mistakes;
  } cases[] = {{"fgsl", 0}, {"FGSL", 0}, {"fxsl", 1}, {"f,g.s l", 0}, {"abcd", 4}};
  for (const Case& c : cases) {
    TypingCheck t = typing_start("For God so loved");
    // A wrong key still uses up its word: in "fxsl" the x is spent on "God", and s and l then
    // match. Commas, full stops and spaces use up no word, so "f,g.s l" ends like "fgsl".
    for (const char* k = c.keys; *k != '\0'; k++) typing_letter(&t, *k);
    EXPECT_TRUE(t.done()) << c.keys;
    EXPECT_EQ(t.mistakes, c.mistakes) << c.keys;
  }
  // A word that begins with a digit expects that digit as its key, so 4 typed for "3" is the one
  // mistake.
  TypingCheck digits = typing_start("In 3 days");
  for (char k : std::string("i4d")) typing_letter(&digits, k);
  EXPECT_EQ(digits.mistakes, 1);
}

TEST(Answer, HiddenWordsGrowAndStay) {
  std::vector<bool> prev = hidden_at_step(kJohn316, 0);
  size_t n = prev.size();
  EXPECT_EQ(std::count(prev.begin(), prev.end(), true), 0);
  for (int step = 1; step <= 3; step++) {
    std::vector<bool> h = hidden_at_step(kJohn316, step);
    // A word hidden at one step must stay hidden at the next; words not hidden before may go
    // either way.
    for (size_t i = 0; i < n; i++) EXPECT_TRUE(!prev[i] || h[i]) << i;
    // Asking again for the same step must give the same words, so the choice cannot vary from call
    // to call.
    EXPECT_EQ(hidden_at_step(kJohn316, step), h);
    // At least step thirds of the words, multiplied out to avoid rounding: of 25 words, 9 at step
    // 1, 17 at step 2 and all 25 at step 3.
    EXPECT_GE(static_cast<size_t>(std::count(h.begin(), h.end(), true)) * 3, n * static_cast<size_t>(step));
    prev = h;
  }
  // The flags go word by word. Each hidden letter becomes one underscore, so the length still
  // shows, and the full stop remains.
  EXPECT_EQ(hide_words("God so loved.", {false, true, true}), "God __ _____.");
}

TEST(Answer, References) {
  struct Case {
    const char* expected;
    const char* typed;
    bool same;
  } cases[] = {
      {"John 3:16", "John 3:16", true},
      {"John 3:16", "Jn 3:16", true},
      {"John 3:16", "john 3:16", true},
      {"John 3:16", "John 3:17", false},
      {"John 3:16", "1 John 3:16", false},
      {"1 John 1:9", "1Jn 1:9", true},
      {"Romans 8:28", "Rom. 8:28", true},
      {"Philippians 4:6-7", "Phil 4:6-7", true},
      {"Philippians 4:6-7", "Phil 4:6", false},
      {"Psalm 23:1", "Ps 23:1", true},
      {"John 3:16", "", false},
      {"My own note", "my own  note", true},
      {"My own note", "", false},
  };
  // The number before a book is part of its name, and the end of a verse range must match too.
  // Text that is no reference is compared without regard to case or repeated spaces.
  for (const Case& c : cases)
    EXPECT_EQ(same_reference(c.expected, c.typed), c.same) << c.expected << " / " << c.typed;
}

// The arguments are mistakes and words. Two in 20 (10%) is still Hard, while 3 in 24 (12.5%) is
// Again, so the share decides and not the count: a single mistake in 5 words is already Again.
TEST(Answer, ProposedRating) {
  EXPECT_EQ(proposed_rating(0, 24), fsrs::Rating::Good);
  EXPECT_EQ(proposed_rating(2, 24), fsrs::Rating::Hard);
  EXPECT_EQ(proposed_rating(2, 20), fsrs::Rating::Hard);
  EXPECT_EQ(proposed_rating(3, 24), fsrs::Rating::Again);
  EXPECT_EQ(proposed_rating(1, 5), fsrs::Rating::Again);
}

}  // namespace
