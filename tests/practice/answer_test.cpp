// SPDX-License-Identifier: MIT
// The answer checks of practice as tables of cases: whole typed answers
// graded by alignment (extra, missing, swapped and doubled words, typos and
// --strict, dashes and hyphens, accents, Greek, digits, LORD and LORD's,
// curly quotes) with their mistakes, notes and proposed rating; grading while
// typing; the first-letter test; hidden words; references in the forms
// people type; the rating rule; the stored word positions.
#include "practice/answer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Checks how a recited answer is compared with its text and turned into a rating. grade_text
// aligns a typed answer with the expected text and returns a Grade holding a mark for each
// expected word, the mistakes and the notes, and proposed_rating turns that Grade into a Rating.
// TypingCheck carries the same kind of Grade while an answer is being typed: typing_start opens
// it, typing_word or typing_letter feeds it, and typing_finish closes it and turns what was not
// reached into mistakes. The shared texts below fix the numbers in the tables, so rewording one
// means recounting its mistakes, word positions and shares.
const char* const kJohn316 =
    "For God so loved the world, that he gave his only begotten Son, that whosoever believeth in him should "
    "not perish, but have everlasting life.";
// At 39 words this text repeats whole phrases, such as "believe on the name of the Son of God" and
// "that ye may". A grader that only looked for a word somewhere in the text would miss a dropped
// ending, because "of God" also stands earlier; the alignment has to count it as two missing
// words.
const char* const kJohn513 =
    "These things have I written unto you that believe on the name of the Son of God; that ye may know that "
    "ye have eternal life, and that ye may believe on the name of the Son of God.";
// Has 26 words, three of them "nor". A doubled "Nor nor" at the start must cost one extra word and
// not shift the later ones out of place.
const char* const kRomans839 =
    "Nor height, nor depth, nor any other creature, shall be able to separate us from the love of God, which "
    "is in Christ Jesus our Lord.";
// With two words, one missed word is already half the text, so this is where a single mistake
// leads straight to Again.
const char* const kWept = "Jesus wept.";
// The hyphen makes this six words, with "seventy" at position 3 and "seven" at position 4 counted
// from zero.
const char* const kSeventy = "He forgave him seventy-seven times.";
const char* const kSealed = "They were 144,000 in number.";
// The dashes have no spaces around them, so the dash alone must separate "faith" from "and", and
// "hope" from "in".
const char* const kDashes = "Keep the faith\u2014and the hope\u2014in all things.";
// The accented letter takes two bytes in UTF-8, which shows whether letters or bytes are being
// compared and counted.
const char* const kNaive = "A na\u00efve man believes every word.";
// The last word has an accented vowel and ends in the final form of sigma. Typed in capitals it
// ends in the ordinary capital sigma, so matching needs more than plain lower-casing, which may
// give the other small sigma.
const char* const kGreek = "In the beginning was the Word, \u03bb\u03cc\u03b3\u03bf\u03c2.";
const char* const kShepherd = "The LORD is my shepherd; I shall not want.";
const char* const kEarth = "The earth is the LORD's, and the fulness thereof;";
const char* const kQuoted = "Jesus said, \u201cFollow me.\u201d";

using fsrs::Rating;

// Each row runs through grade_text and then proposed_rating, so a row fixes both the count and
// what the count leads to. Rows with the same typed text but a different strict flag show that
// strictness changes typos into mistakes and leaves joined or split words accepted.
TEST(Answer, TypedAttemptsAreGradedByAlignment) {
  struct Case {
    const char* expected;
    const char* typed;
    // When false, a near miss is accepted and goes into notes; when true, the same slip is a
    // mistake and leaves no note. "Jesus wep." is Good with one note in the first case, and one
    // mistake of two words, so Again, in the second.
    bool strict;
    // Neighbouring words in swapped order count once: "begotten only" for "only begotten" is 1.
    // Words swapped across another one count separately: "so God For" for "For God so" keeps "God"
    // as right and gives 2.
    int mistakes;
    // One entry for each accepted slip, as the typed word, an arrow and the word of the text. The
    // text keeps its own capitals and apostrophe but loses the punctuation around it, as in "Lord"
    // to "LORD's".
    std::vector<std::string> notes;
    // Missed words are weighed against the length of the text. Five wrong words of the 25 in
    // kJohn316 are exactly a fifth and give Hard; a sixth gives Again.
    Rating rating;
  } cases[] = {
      // Whole verses right, in any case and without punctuation.
      {kJohn513, kJohn513, false, 0, {}, Rating::Good},
      {kJohn316,
       "for god so loved the world that he gave his only begotten son that whosoever believeth in him should "
       "not "
       "perish but have everlasting life",
       false,
       0,
       {},
       Rating::Good},
      // One word too many, a doubled word, two words left out, two swapped.
      {kJohn513,
       "These things have I really written unto you that believe on the name of the Son of God; that ye may "
       "know "
       "that ye have eternal life, and that ye may believe on the name of the Son of God.",
       false,
       1,
       {},
       Rating::Hard},
      {kRomans839,
       "Nor height, nor depth, nor any other creature, shall be able to separate us from the the love of "
       "God, "
       "which is in Christ Jesus our Lord.",
       false,
       1,
       {},
       Rating::Hard},
      {kRomans839,
       "Nor nor height, nor depth, nor any other creature, shall be able to separate us from the love of "
       "God, "
       "which is in Christ Jesus our Lord.",
       false,
       1,
       {},
       Rating::Hard},
      {kJohn513,
       "These things have I written unto you that believe on the name of the Son of God; that ye may know "
       "that "
       "ye have eternal life, and that ye may believe on the name of the Son",
       false,
       2,
       {},
       Rating::Hard},
      {kJohn513,
       "These things have I written unto you that believe on the name of the Son of God; that ye may know "
       "that "
       "ye have life, and that ye may believe on the name of the Son of God.",
       false,
       1,
       {},
       Rating::Hard},
      {kJohn316,
       "For God so loved the world, that he gave his begotten only Son, that whosoever believeth in him "
       "should "
       "not perish, but have everlasting life.",
       false,
       1,
       {},
       Rating::Hard},
      {kJohn316,
       "For God so loved the that world, he gave his only begotten Son, that whosoever believeth in him "
       "should "
       "not perish, but have everlasting life.",
       false,
       1,
       {},
       Rating::Hard},
      {kJohn316,
       "so God For loved the world, that he gave his only begotten Son, that whosoever believeth in him "
       "should "
       "not perish, but have everlasting life.",
       false,
       2,
       {},
       Rating::Hard},
      // A missing word and an extra one far apart: two.
      {kJohn316,
       "For God loved the world, that he gave his only begotten Son, that whosoever believeth in him should "
       "not "
       "perish, but have everlasting life too.",
       false,
       2,
       {},
       Rating::Hard},
      // Typos: noted, not counted; --strict counts them.
      {kJohn316,
       "For God so loved the world, that he gave his only begotten Son, that whosoever beleiveth in him "
       "should "
       "not perish, but have everlasting life.",
       false,
       0,
       {"beleiveth \u2192 believeth"},
       Rating::Good},
      {kJohn316,
       "For God so loved the world, that he gave his only begotten Son, that whosoever beleiveth in him "
       "should "
       "not perish, but have everlasting life.",
       true,
       1,
       {},
       Rating::Hard},
      {kJohn316,
       "For God so loved the wrold, that he gave his only begotten Son, that whosoever believeth in him "
       "should "
       "not perish, but have everlasting life.",
       false,
       0,
       {"wrold \u2192 world"},
       Rating::Good},
      {kRomans839,
       "Nor heigth, nor depth, nor any other creature, shall be able to separate us from the love of God, "
       "which "
       "is in Christ Jesus our Lord.",
       false,
       0,
       {"heigth \u2192 height"},
       Rating::Good},
      {kWept, "Jesus wep.", false, 0, {"wep \u2192 wept"}, Rating::Good},
      {kWept, "Jesus wep.", true, 1, {}, Rating::Again},
      // A wrong first letter is no typo; nor are two slips in a short word.
      {kJohn316,
       "For God so loved the orld, that he gave his only begotten Son, that whosoever believeth in him "
       "should "
       "not perish, but have everlasting life.",
       false,
       1,
       {},
       Rating::Hard},
      {kWept, "Jesus wpet.", false, 0, {"wpet \u2192 wept"}, Rating::Good},
      {kWept, "Jesus wopt", false, 0, {"wopt \u2192 wept"}, Rating::Good},
      {kWept, "Jesus wxpx", false, 1, {}, Rating::Again},
      {kWept, "Jesus cried.", false, 1, {}, Rating::Again},
      {kWept, "Jesus wept. Amen.", false, 1, {}, Rating::Hard},  // every word recalled: an extra word is Hard
      {kWept, "", false, 2, {}, Rating::Again},
      {kJohn316, "For God so loved the world", false, 19, {}, Rating::Again},
      // A fifth of the words wrong is Hard, more is Again.
      {kJohn316,
       "For Lord so cared the earth, that he gave his only begotten Son, that whosoever trusts in him should "
       "not perish, but have eternal life.",
       false,
       5,
       {},
       Rating::Hard},
      {kJohn316,
       "For Lord so cared the earth, that she gave his only begotten Son, that whosoever trusts in him "
       "should "
       "not perish, but have eternal life.",
       false,
       6,
       {},
       Rating::Again},
      // Hyphens and dashes split words; joined or apart they are right.
      {kSeventy, "He forgave him seventy seven times", false, 0, {}, Rating::Good},
      {kSeventy, "He forgave him seventyseven times", false, 0, {}, Rating::Good},
      {kSeventy, "he forgave him seventy-seven times.", false, 0, {}, Rating::Good},
      {kSeventy, "He forgave him seventy seven times", true, 0, {}, Rating::Good},
      {kSeventy, "He forgave him seventy-six times", false, 1, {}, Rating::Hard},
      {kDashes, "Keep the faith and the hope in all things", false, 0, {}, Rating::Good},
      {kDashes, "keep the faith - and the hope - in all things", false, 0, {}, Rating::Good},
      {kDashes, "Keep the faith\u2013and the hope\u2013in all things.", false, 0, {}, Rating::Good},
      {kDashes, "Keep the faithand the hope in all things", false, 0, {}, Rating::Good},
      // Digits exactly; a number may be typed with or without its comma.
      {kSealed, "They were 144 000 in number", false, 0, {}, Rating::Good},
      {kSealed, "They were 144000 in number", false, 0, {}, Rating::Good},
      {kSealed, "They were 144,001 in number", false, 1, {}, Rating::Hard},
      {kSealed, "They were 14400 in number", false, 1, {}, Rating::Hard},
      {"In 3 days", "in 8 days", false, 1, {}, Rating::Again},
      // Accents and other scripts.
      {kNaive, "A naive man believes every word", false, 0, {}, Rating::Good},
      {kNaive, "a NA\u00cfVE man believes every word.", false, 0, {}, Rating::Good},
      {kGreek, "in the beginning was the word \u03bb\u03bf\u03b3\u03bf\u03c2", false, 0, {}, Rating::Good},
      {kGreek, "In the beginning was the Word, \u039b\u038c\u0393\u039f\u03a3.", false, 0, {}, Rating::Good},
      {kGreek, "In the beginning was the Word, \u03bc\u1fe6\u03b8\u03bf\u03c2.", false, 1, {}, Rating::Hard},
      // LORD and LORD's, quotes straight and curly.
      {kShepherd, "The Lord is my shepherd I shall not want", false, 0, {}, Rating::Good},
      {kEarth, "The earth is the Lords and the fulness thereof", false, 0, {}, Rating::Good},
      {kEarth, "the earth is the lord\u2019s, and the fulness thereof", false, 0, {}, Rating::Good},
      {kEarth,
       "The earth is the Lord and the fulness thereof",
       false,
       0,
       {"Lord \u2192 LORD's"},
       Rating::Good},
      {kQuoted, "Jesus said, \"Follow me.\"", false, 0, {}, Rating::Good},
      {kQuoted, "jesus said follow me", false, 0, {}, Rating::Good},
      {kQuoted, "jesus said follow", false, 1, {}, Rating::Again},  // one of four
      // Extra words alone lower Good to Hard, never to Again.
      {"Pray without ceasing.", "Pray always without ceasing", false, 1, {}, Rating::Hard},
      {"Pray without ceasing.", "Always pray without ceasing", false, 1, {}, Rating::Hard},
      {kShepherd, "The LORD is my shepherd; I shall not be in want.", false, 2, {}, Rating::Hard},
      {kWept, "Jesus truly wept. Amen.", false, 2, {}, Rating::Hard},
      // A word missed with an extra one: the share of words missed decides.
      {kWept, "Jesus cried bitterly.", false, 2, {}, Rating::Again},
  };
  // Keeps the table from being cut down unnoticed. It is an ASSERT, so a table that is too short
  // ends the test before the loop runs.
  ASSERT_GE(std::size(cases), 40u);
  for (const Case& c : cases) {
    Grade g = grade_text(c.expected, c.typed, c.strict);
    // The words are counted with text_words instead of being written into the table, so the size
    // check below holds the grader to the same way of splitting text, hyphens and dashes included.
    int words = static_cast<int>(text_words(c.expected).size());
    EXPECT_EQ(g.mistakes, c.mistakes) << c.typed;
    EXPECT_EQ(g.notes, c.notes) << c.typed;
    // The rating comes from the whole Grade, not from the bare count, because extra words are
    // treated more mildly. "Jesus truly wept. Amen." has 2 mistakes against 2 words and is still
    // Hard, since both words of the text were recalled.
    EXPECT_EQ(proposed_rating(g), c.rating) << c.typed;
    // Marks belong to the words of the text, so extra typed words must not lengthen the list and
    // missing ones must not shorten it.
    EXPECT_EQ(static_cast<int>(g.marks.size()), words) << c.typed;
  }
  // The old whole-answer count is the strict grade.
  EXPECT_EQ(count_mistakes("Psalm 23 has 6 verses", "psalm 23 has 7 verses"), 1);
  // Only "For God so" counts as right out of 25 words. "lovd" would pass as a typo in a lenient
  // grade, but here it is a mistake, which with the 21 words never typed makes 22.
  EXPECT_EQ(count_mistakes(kJohn316, "For God so lovd"), 22);
}

// missed() names words of the text, not of the answer, so its result can differ in size from the
// mistake count. A swap is one mistake but two missed words, and a doubled word is one mistake but
// no missed word.
TEST(Answer, TheWordsMissedAreThoseOfTheText) {
  struct Case {
    const char* expected;
    const char* typed;
    // Positions count from zero in the expected text: leaving "God" out of "For God so loved"
    // gives 1, and in kSeventy the missing second half of the hyphenated number gives 4.
    std::vector<int> missed;
  } cases[] = {
      {kJohn316,
       "For God so loved the world, that he gave his begotten only Son, that whosoever believeth in him "
       "should "
       "not perish, but have everlasting life.",
       {10, 11}},  // a swap marks both words
      {"For God so loved", "For so loved", {1}},
      {"For God so loved", "For God God so loved", {}},  // an extra word is nobody's
      {"For God so loved", "For Dog so loved", {1}},
      {"For God so loved", "For God so", {3}},
      {kSeventy, "He forgave him seventy times", {4}},
  };
  for (const Case& c : cases) EXPECT_EQ(grade_text(c.expected, c.typed).missed(), c.missed) << c.typed;
}

// Marks are provisional while words arrive. After "for", "so" the word "God" is Missing, but once
// "god" and "loved" follow, the same place is Wrong as half of a swap, and the count is still 1.
// Code that shows marks must therefore read them all again after each word, not just the newest.
TEST(Answer, TypingWordByWordStaysAligned) {
  struct Case {
    // Each entry is one call to typing_word, which may carry more than one word: "for god-so"
    // fills three places at once.
    std::vector<const char*> typed;
    // Words still Pending are not counted. "for", "so" has 1 mistake for the skipped "God", and
    // "loved" costs nothing until the answer is finished.
    int mistakes;
    // One mark for each of the four words of the text. Extra words get no mark, so "amen" after
    // the last word leaves four Right marks beside 1 mistake.
    std::vector<Mark> marks;
    bool complete;  // every word reached: Enter may end it, nothing ends it alone
  } cases[] = {
      {{"for", "god", "so", "loved"}, 0, {Mark::Right, Mark::Right, Mark::Right, Mark::Right}, true},
      {{"FOR", "God,", "so."}, 0, {Mark::Right, Mark::Right, Mark::Right, Mark::Pending}, false},
      {{"for", "so"}, 1, {Mark::Right, Mark::Missing, Mark::Right, Mark::Pending}, false},
      {{"for", "dog"}, 1, {Mark::Right, Mark::Wrong, Mark::Pending, Mark::Pending}, false},
      {{"for", "god", "god", "so", "loved"}, 1, {Mark::Right, Mark::Right, Mark::Right, Mark::Right}, true},
      {{"for", "so", "god", "loved"}, 1, {Mark::Right, Mark::Wrong, Mark::Wrong, Mark::Right}, true},
      {{"for", "gd", "so", "loved"}, 0, {Mark::Right, Mark::Typo, Mark::Right, Mark::Right}, true},
      {{"for god-so", "loved"}, 0, {Mark::Right, Mark::Right, Mark::Right, Mark::Right}, true},
      // Words typed after the last one are extra words of the answer.
      {{"for", "god", "so", "loved", "amen"}, 1, {Mark::Right, Mark::Right, Mark::Right, Mark::Right}, true},
      {{"for", "god", "so", "loved", "john", "3", "16"},
       3,
       {Mark::Right, Mark::Right, Mark::Right, Mark::Right},
       true},
      {{"for", "god", "loved", "so"}, 1, {Mark::Right, Mark::Right, Mark::Wrong, Mark::Wrong}, true},
  };
  for (const Case& c : cases) {
    TypingCheck t = typing_start("For God so loved", false, false);
    for (const char* w : c.typed) typing_word(&t, w);
    EXPECT_EQ(t.complete(), c.complete) << c.typed.size();
    // Holds in the complete rows too: complete() says the last word was reached, while done()
    // needs typing_finish. Ending on its own would cut off words typed after the last one, which
    // have to be counted.
    EXPECT_FALSE(t.done()) << c.typed.size();
    EXPECT_EQ(t.mistakes(), c.mistakes) << c.typed.size();
    EXPECT_EQ(t.grade.marks, c.marks) << c.typed.size();
  }
  // Enter ends an answer: what is left is missing.
  TypingCheck t = typing_start(kRomans839, false, false);
  for (const char* w : {"Nor", "height", "nor", "depth"}) typing_word(&t, w);
  EXPECT_FALSE(t.done());
  typing_finish(&t);
  EXPECT_TRUE(t.done());
  // Four of the 26 words were typed, so finishing turns the 22 pending ones into mistakes.
  EXPECT_EQ(t.mistakes(), 22);
  // The end of a whole answer counts the words typed after the last one.
  TypingCheck after = typing_start("For God so loved", false, false);
  for (const char* w : {"for", "god", "so", "loved", "the", "world"}) typing_word(&after, w);
  typing_finish(&after);
  EXPECT_EQ(after.mistakes(), 2);
  // The extra words are also kept as a number of their own in the Grade, which lets
  // proposed_rating tell them from missed words. Two mistakes on a text of four words would be
  // Again if they were misses; as extras they give Hard.
  EXPECT_EQ(after.grade.extra, 2);
  EXPECT_EQ(proposed_rating(after.grade), Rating::Hard);
}

// Covers both halves of the first-letter exercise: the prompt from first_letters, which keeps
// case, spacing and punctuation and shortens only the words, and typing_letter, where one key
// stands for one word and goes through the same alignment.
TEST(Answer, FirstLetterTest) {
  EXPECT_EQ(first_letters("For God so loved the world, that he gave"), "F G s l t w, t h g");
  EXPECT_EQ(first_letters("(and) \"Jesus wept.\" - 3 days"), "(a) \"J w.\" - 3 d");
  EXPECT_EQ(first_letters(kDashes), "K t f\u2014a t h\u2014i a t.");
  EXPECT_EQ(first_letters(kNaive), "A n m b e w.");
  struct Case {
    // One character is one key press. Punctuation and spaces are skipped, so "f,g.s l" is as good
    // as "fgsl". Leaving out a letter ("fsl") and swapping two neighbours ("fgls") cost 1 each, as
    // they would with whole words.
    const char* keys;
    int mistakes;
  } cases[] = {{"fgsl", 0}, {"FGSL", 0}, {"fxsl", 1}, {"f,g.s l", 0}, {"abcd", 4}, {"fsl", 1}, {"fgls", 1}};
  for (const Case& c : cases) {
    TypingCheck t = typing_start("For God so loved", true, false);
    // The cast goes through unsigned char because plain char may be signed, and a negative value
    // would widen to a huge key code.
    for (const char* k = c.keys; *k != '\0'; k++) typing_letter(&t, static_cast<unsigned char>(*k));
    EXPECT_FALSE(t.done()) << c.keys;  // only Enter ends it
    typing_finish(&t);
    EXPECT_EQ(t.mistakes(), c.mistakes) << c.keys;
  }
  TypingCheck digits = typing_start("In 3 days", true, false);
  // A number is answered by its own digit, so 4 for 3 is a mistake. All three words have been
  // reached, so the count is already settled without typing_finish.
  for (char k : std::string("i4d")) typing_letter(&digits, static_cast<unsigned char>(k));
  EXPECT_EQ(digits.mistakes(), 1);
  TypingCheck greek = typing_start(kGreek, true, false);
  // Seven keys for the seven words of kGreek. The last is a capital lambda, which must match the
  // small one that starts the Greek word.
  for (char32_t k : std::u32string(U"itbwtw\u039b")) typing_letter(&greek, k);
  EXPECT_TRUE(greek.complete());
  typing_letter(&greek, U'x');  // a key after the last word is an extra word
  EXPECT_EQ(greek.mistakes(), 1);
  // Taking the extra key out of typed and then finishing brings the count from 1 back to 0, so the
  // mistakes must follow from the recorded keys and not from a running counter that only grows.
  greek.typed.pop_back();
  typing_finish(&greek);
  EXPECT_EQ(greek.mistakes(), 0);
}

// Going from one step to the next may hide more words but never brings one back, and asking for
// the same step twice gives the same words. A random choice made anew on each call would break
// both rules.
TEST(Answer, HiddenWordsGrowAndStay) {
  std::vector<bool> prev = hidden_at_step(kJohn316, 0);
  size_t n = prev.size();
  EXPECT_EQ(std::count(prev.begin(), prev.end(), true), 0);
  for (int step = 1; step <= 3; step++) {
    std::vector<bool> h = hidden_at_step(kJohn316, step);
    // Reads as an implication: a word hidden at the previous step must be hidden now.
    for (size_t i = 0; i < n; i++) EXPECT_TRUE(!prev[i] || h[i]) << i;
    EXPECT_EQ(hidden_at_step(kJohn316, step), h);
    // Multiplying by 3 avoids rounding a share down. For the 25 words of kJohn316 the steps need
    // at least 9, 17 and 25 hidden words, so step 3 leaves none visible.
    EXPECT_GE(static_cast<size_t>(std::count(h.begin(), h.end(), true)) * 3, n * static_cast<size_t>(step));
    prev = h;
  }
  // Each letter becomes one underscore and punctuation stays, so the length of a hidden word can
  // still be seen.
  EXPECT_EQ(hide_words("God so loved.", {false, true, true}), "God __ _____.");
  // Five underscores for a word of five letters but six UTF-8 bytes: the blank counts characters.
  // The three flags also show that the hyphen separates two words, which can be hidden one without
  // the other.
  EXPECT_EQ(hide_words("na\u00efve seventy-seven", {true, false, true}), "_____ seventy-_____");
}

// Two references are the same when book, chapter and verses agree, whatever the spelling, spacing
// or separators. A leading "I" or "II" counts as a book number only with a book after it, so "I
// 40:31" is not Isaiah. "3:5,6" equals "3:5-6" because the verses adjoin, while "3:5,7" does not.
// Text that is no reference, like "My own note", is compared as words with runs of spaces treated
// as one, and an empty answer matches nothing here.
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
      // The forms people type from memory.
      {"Romans 8:39", "rom 8 39", true},
      {"John 3:16", "Jn3:16", true},
      {"John 3:16", "john 3.16", true},
      {"1 John 5:13", "I John 5:13", true},
      {"1 John 5:13", "1Jn 5:13", true},
      {"Psalm 23:1", "Psa 23.1", true},
      {"Ephesians 2:8-9", "Eph 2:8\u20139", true},
      {"Ephesians 2:8-9", "Eph 2:8-9", true},
      {"Proverbs 3:5-6", "Prov 3:5,6", true},
      {"2 Timothy 3:16", "II Tim 3:16", true},
      {"Jude 24-25", "Jude 24\u201425", true},
      // A wrong chapter, verse or range is still wrong.
      {"Romans 8:39", "rom 8 38", false},
      {"Romans 8:39", "rom 9 39", false},
      {"John 3:16", "Jn3:1", false},
      {"1 John 5:13", "II John 5:13", false},
      {"1 John 5:13", "John 5:13", false},
      {"Ephesians 2:8-9", "Eph 2:8", false},
      {"Proverbs 3:5-6", "Prov 3:5,7", false},
      {"Proverbs 3:5-6", "Prov 3:5", false},
      {"Isaiah 40:31", "I 40:31", false},
      {"Isaiah 40:31", "Isa 40 31", true},
      {"John 3:16", "", false},
      {"John 3:16", "3:16", false},
      {"My own note", "my own  note", true},
      {"My own note", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(same_reference(c.expected, c.typed), c.same) << c.expected << " / " << c.typed;
}

// Tests the overload that takes bare numbers and so cannot tell extra words from missed ones. No
// mistakes is Good, up to and including a fifth is Hard, and more is Again: 2 of 10 is Hard but 2
// of 9 is Again. A text of zero words with mistakes must also get an answer, and it is Again.
TEST(Answer, ProposedRatingIsProportional) {
  struct Case {
    int mistakes, words;
    Rating rating;
  } cases[] = {
      {0, 2, Rating::Good},     {1, 2, Rating::Again},  {0, 9, Rating::Good},   {1, 4, Rating::Again},
      {1, 5, Rating::Hard},     {1, 9, Rating::Hard},   {2, 9, Rating::Again},  {2, 10, Rating::Hard},
      {3, 10, Rating::Again},   {5, 25, Rating::Hard},  {6, 25, Rating::Again}, {20, 100, Rating::Hard},
      {21, 100, Rating::Again}, {0, 100, Rating::Good}, {3, 0, Rating::Again},
  };
  for (const Case& c : cases)
    EXPECT_EQ(proposed_rating(c.mistakes, c.words), c.rating) << c.mistakes << " of " << c.words;
}

// Positions are stored as numbers joined by commas, and an empty list is an empty string in both
// directions. The second argument of parse_positions is the word count of the present text, which
// limits what is accepted from an older record.
TEST(Answer, PositionsAsStored) {
  EXPECT_EQ(format_positions({3, 7, 12}), "3,7,12");
  EXPECT_EQ(format_positions({}), "");
  EXPECT_EQ(parse_positions("3,7,12", 20), (std::vector<int>{3, 7, 12}));
  EXPECT_EQ(parse_positions("3,7,12", 10), (std::vector<int>{3, 7}));  // a text grown shorter
  EXPECT_EQ(parse_positions("", 10), std::vector<int>{});
  // Only a rising sequence is kept: the second 5 repeats, 2 falls behind 5, and the last number is
  // far beyond both the text and a 32-bit int. They are dropped one by one, without rejecting the
  // 5 that came before.
  EXPECT_EQ(parse_positions("5,5,2,99999999999999", 10), (std::vector<int>{5}));
}

}  // namespace
