// The card store: a translation's card table and review log, opened through
// the record manager in the current directory. A card is the schedule of one
// verse (topic + number); a verse without a card has never been practised.
//
// Saving a review appends its log record, then writes the card, then flushes
// both tables, so a kill loses at most that review. A log record newer than
// its card (left by a kill between the two writes) is removed before the
// next review of that card is saved, and store_reconcile puts every card and
// its log back in agreement: a card's REPS equals the number of its log
// records and its LAST the time of the newest one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "practice/fsrs.h"
#include "recmgr/recmgr.h"

struct CardRecord {
  std::string topic;
  std::string number;  // as the verse record has it
  fsrs::Card card;
  int mode = 1;  // the way of practising used last, 1-6 (see practice/screens.h)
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
};

// Opens the practice tables of a translation ("KJV" or "NIV") in the
// current directory, making them first when both files are missing.
// On failure: false with a message, `locked` set when another program has a
// table open; the tables opened are closed again.
bool store_open(const std::string& code, CardStore* s, std::string* error, bool* locked);
void store_close(CardStore* s);

// Record codecs. decode_* return false for a record that is not one of ours
// (wrong field count, a field that does not parse). decode_log also takes a
// review of an older log, without MISSED.
std::vector<std::string> encode_card(const CardRecord& c);
bool decode_card(const std::vector<std::string>& f, CardRecord* out);
std::vector<std::string> encode_log(const LogRecord& l);
bool decode_log(const std::vector<std::string>& f, LogRecord* out);

// The fields of the current record of an index; false when it cannot be read.
bool store_read(DbTable* t, DbIndex* i, std::vector<std::string>* fields);

// The card of a verse: 1 found, 0 none, -1 error.
int store_find_card(CardStore* s, const std::string& topic, const std::string& number, CardRecord* out);
// Saves a review: log record appended, the card added or replaced, both
// flushed. `had_card` says whether the verse had a card before. False on
// failure (the caller shows it and goes on).
bool store_save_review(CardStore* s, const CardRecord& after, const LogRecord& log);
// Takes back a saved review: its log record removed and the card put back as
// it was (or removed when the verse had none). False on failure.
bool store_undo_review(CardStore* s, const LogRecord& log, const CardRecord* before);
// Removes a card and its log records (its verse is gone).
bool store_drop_card(CardStore* s, const std::string& topic, const std::string& number);

// The reviews of a verse, oldest first. False when the log cannot be read.
bool store_card_history(CardStore* s, const std::string& topic, const std::string& number,
                        std::vector<LogRecord>* out);

// Makes every card agree with its log: log records newer than their card's
// last review are removed; a card whose REPS or LAST disagree with its log
// takes them from the log; reviews without a card make it again; of two
// cards of one verse the one that agrees with its log stays (else the one
// reviewed last); records that cannot be read are removed. Writes one line per finding into
// `notes` (text from the tables shown safely); when `repair` is false only
// reports. False when the tables cannot be read or a repair fails.
bool store_reconcile(CardStore* s, bool repair, std::vector<std::string>* notes);
