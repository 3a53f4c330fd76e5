// SPDX-License-Identifier: MIT
// The card store: a translation's card table and review log, opened through
// the record manager in the current directory. A card is the schedule of one
// verse (topic + number); a verse without a card has never been practised.
//
// A card knows its verse: the reference and a digest of the text it had
// when the card was made and at its last review. A number whose verse now
// differs in both is another verse: the old card and its log move to a
// history number (NUMBER~K, see history_number) marked "deleted", and are
// never removed by practice. The history of a deleted verse is found again
// by its reference and can be taken back.
//
// The review log is only ever added to: no save removes a review. Saving a
// review appends its log record, then writes the card, then flushes both
// tables, so a kill loses at most that review. The reviews of a card are
// ordered as they were made (REPS, then TIME), so a review dated before the
// one it followed (the clock set back) keeps its place; a card follows the
// last of them. A log record left newer than its card by a kill between the
// two writes is taken into the card before the next review of that card
// (store_find_card_logged); store_reconcile puts every card and its log back
// in agreement: REPS equals the number of log records, LAST and the schedule
// are the last review's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbfiles/records.h"
#include "practice/fitted.h"
#include "practice/fsrs.h"
#include "recmgr/recmgr.h"

struct CardRecord {
  std::string topic;
  std::string number;  // as the verse record has it; NUMBER~K for a deleted verse's history
  fsrs::Card card;
  int mode = 1;             // the way of practising used last, 1-6 (see practice/screens.h)
  std::string reference{};  // the verse's reference and text digest at the last review; empty when
  std::string digest{};     // unknown (a card of the first practice tables, until its verse is met)
  bool deleted = false;     // the history of a verse that is gone; never due
};

struct LogRecord {
  std::string topic, number;
  int64_t time = 0;
  fsrs::Rating rating = fsrs::Rating::Good;
  int mode = 1;
  int mistakes = 0;
  fsrs::Card after;         // the card as the review left it; after.scheduled_days is the interval given
  std::string missed = "";  // the positions of the words missed, "3,7,12" (empty in older logs)
};

struct CardStore {
  DbTable* cards = nullptr;
  DbIndex* by_verse = nullptr;  // TOPIC + NUMBER
  DbIndex* by_due = nullptr;    // DUE + TOPIC + NUMBER
  DbTable* log = nullptr;
  DbIndex* log_by_card = nullptr;  // TOPIC + NUMBER + TIME
  DbIndex* log_by_time = nullptr;  // TIME
  std::vector<std::string> notes;  // what store_open did on its own (an upgrade), one line each
  FittedWeights weights;           // the scheduler's weights for these cards (practice/fitted.h)
};

// The digest of a verse's text a card records: 16 hex digits (FNV-1a, 64 bits).
std::string text_digest(const std::string& text);
// The history number of the K-th history kept at a verse number ("62~1"),
// and whether a number is one.
std::string history_number(const std::string& number, int k);
bool is_history_number(const std::string& number);

// Opens the practice tables of a translation ("KJV" or "NIV") in the
// current directory, making them first when both files are missing. A card
// table of the first format (without REFERENCE, DIGEST and VERSE) is made
// anew in the present one first, every card copied, the old files kept
// under NAME.db.v1 and NAME.idx.v1; a review log made before MISSED is
// made anew the same way, every review copied with nothing missed. An
// upgrade cut off is finished or done again by the next open.
// The weights in use are read too (the defaults when none were fitted; a
// fit that does not read back is noted). On failure: false with a message,
// `locked` set when another program has a table open; the tables opened
// are closed again.
bool store_open(const std::string& code, CardStore* s, std::string* error, bool* locked);
void store_close(CardStore* s);

// Record codecs. decode_* return false for a record that is not one of ours
// (wrong field count, a field that does not parse). decode_card also takes
// the fields of a card of the first format, decode_log a review of a log
// made before MISSED.
std::vector<std::string> encode_card(const CardRecord& c);
bool decode_card(const std::vector<std::string>& f, CardRecord* out);
std::vector<std::string> encode_log(const LogRecord& l);
bool decode_log(const std::vector<std::string>& f, LogRecord* out);

// The card of a verse: 1 found, 0 none, -1 error.
int store_find_card(CardStore* s, const std::string& topic, const std::string& number, CardRecord* out);
// As store_find_card, and the card as its log has it when the log holds
// reviews after it (a save cut off between its two writes): those are
// counted in and the card takes the last one's schedule. 1 a card (or
// reviews without one: a card made from them), 0 none, -1 error.
int store_find_card_logged(CardStore* s, const std::string& topic, const std::string& number,
                           CardRecord* out);
// Saves a review: log record appended, the card added or replaced, both
// flushed. False on failure (the caller shows it and goes on); refused
// without writing when a time is not one of fsrs::time_fits.
bool store_save_review(CardStore* s, const CardRecord& after, const LogRecord& log);
// Takes back a review the user just gave in this session (the user's own
// retraction): its log record removed, and only when it is the card's last
// review (REPS, then TIME), so nothing older is ever removed. The card is
// then `before` when that agrees with the reviews left, else made from the
// last of them; removed when the verse had none and no review is left.
// False on failure or when the review is not the card's last.
bool store_undo_review(CardStore* s, const LogRecord& log, const CardRecord* before);
// Keeps the card and log of verse (topic, number) as the history of a verse
// that is gone: moved to the first free history number, marked deleted,
// never due. The new number in *moved_to. False on failure; a move cut off
// is finished by the next one of the same card (nothing is removed before
// its copy is flushed).
bool store_retire_card(CardStore* s, const std::string& topic, const std::string& number,
                       std::string* moved_to);
// The histories of deleted verses with this reference (letter case and
// blanks as given), at most `limit`.
bool store_find_history(CardStore* s, const std::string& reference, std::vector<CardRecord>* out,
                        size_t limit = 8);
// Takes the history `from` back for verse (topic, number), which has no
// card: card and log moved there, the card live again with the schedule of
// its last review and the verse's reference and digest. False on failure.
bool store_take_back(CardStore* s, const CardRecord& from, const std::string& topic,
                     const std::string& number, const std::string& reference, const std::string& digest,
                     CardRecord* out);
// Finishes what a move of a card between a verse number and its history
// number (store_retire_card, store_take_back) cut off left behind, so that
// every review is held once: reviews found at both keys (the same content)
// stay at the key whose card the move started from (a card made by a
// rebuild from copied reviews has no reference) and the copies go; a
// history card whose reviews all moved goes, the card at the verse made
// from its reviews. Nothing when no move was cut off. Notes one line per
// finding; false when the tables cannot be read or written.
bool store_finish_moves(CardStore* s, std::vector<std::string>* notes);
// Records the verse a card of the first format belongs to (its reference
// and digest were unknown); not flushed (a loss only means doing it again).
// False on failure.
bool store_adopt(CardStore* s, CardRecord* c, const std::string& reference, const std::string& digest);

// A verse corrected in one field, its reference or its text alone (the
// other saved as it was): when the verse's card knew the verse before the
// correction by at least one field, and would know it by neither after (a
// correction of the other field made earlier, with no review between), the
// card takes from the verse the field this correction left alone. So a run
// of single-field corrections never makes the verse another one, and the
// next review still says what this correction changed. A correction of
// both fields at once, a history card, or a card of another verse is left
// alone. 1 the card changed (not flushed), 0 nothing to do, -1 the card
// cannot be read or written.
int store_follow_correction(CardStore* s, const std::string& topic, const std::string& number,
                            const std::string& old_reference, const std::string& old_text,
                            const std::string& reference, const std::string& text);
// store_follow_correction on the card table of translation `code` in the
// current directory, opened alone for it, flushed and closed again: 0 as
// well when there is no card table of the present layout (no card there
// knows its verse yet), -1 when it cannot be opened (in use, or left stale
// by a session cut off) or written.
int practice_follow_correction(const std::string& code, const std::string& topic, const std::string& number,
                               const std::string& old_reference, const std::string& old_text,
                               const std::string& reference, const std::string& text);

// The reviews of a verse, oldest first (REPS, then TIME). False when the
// log cannot be read.
bool store_card_history(CardStore* s, const std::string& topic, const std::string& number,
                        std::vector<LogRecord>* out);

// Makes every card agree with its log: a card whose REPS, LAST or schedule
// disagree with its log takes them from the log's last review (in the
// order of REPS, then TIME); reviews without a card make it again (a deleted
// one at a history number); of two cards of one verse the one that
// agrees with its log stays (else the one reviewed last); records that
// cannot be read are removed. No review that can be read is removed. A card
// ahead of its log (more REPS than the log holds, and not behind its last
// review) is one whose log lost reviews: it is kept as it is, never
// rewound or removed, and said in `kept` (when given) rather than `notes`.
// Writes one line per finding into `notes` (text from the tables shown
// safely); `taken_back` (when given) counts the findings that remove a
// record or move a card back rather than forward to its log. When `repair`
// is false only reports. False when the tables
// cannot be read or a repair fails.
bool store_reconcile(CardStore* s, bool repair, std::vector<std::string>* notes,
                     std::vector<std::string>* kept = nullptr, int* taken_back = nullptr);
