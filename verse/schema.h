// SPDX-License-Identifier: MIT
// The schema of a verse database: the names of its tables for both
// translations, each table's fields in record order, its indexes and their
// key fields. Every program opens, creates, checks and reads the tables by
// these names and reaches a field by its position here, never by a number
// of its own.
//
//   table                  fields (record order)                  indexes: name on key fields
//   qv_topic, qv_topnv     NAME NUMBER SPARE                      the table's name: NAME
//   qv_kjv, qv_niv         NUMBER TOPIC REFERENCE TEXT            the table's name: TOPIC NUMBER
//   qv_kjvcd, qv_nivcd     TOPIC NUMBER STATE STABILITY           the table's name: TOPIC NUMBER;
//                          DIFFICULTY DUE LAST REPS LAPSES MODE   "due": DUE TOPIC NUMBER
//                          STEP DAYS REFERENCE DIGEST VERSE
//   qv_kjvlg, qv_nivlg     TOPIC NUMBER TIME RATING MODE          the table's name: TOPIC NUMBER
//                          MISTAKES DAYS STATE STABILITY          TIME REPS; "time": TIME
//                          DIFFICULTY DUE STEP REPS LAPSES
//                          MISSED
//
// A card's DUE and LAST and a review's TIME and DUE are UTC times written
// YYYY-MM-DDTHH:MMZ (fixed width, so that they sort as they read); states
// and ratings are written by name, stability and difficulty with 8 decimals.
// A card's REFERENCE and DIGEST name the verse it was made for (see
// practice/store.h); VERSE is empty for a card of a verse in the table and
// "deleted" for the history of a verse that is gone (its DUE empty).
// A review's MISSED holds the positions of the words missed, from 0, with
// commas ("3,7,12"; empty for none). A review log made before MISSED existed
// has the first 14 fields only; store_open upgrades it (practice/store.cpp).
//
// Invariants: each field list below has exactly as many names as its
// position enumeration counts, in the same order; the main index of every
// table bears the table's name and has id 1; a verse's NUMBER is unique
// across its table, whatever the topic.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "recmgr/recmgr.h"  // IndexDef

// Field positions of a topic record (qv_topic, qv_topnv).
namespace topic_field {
enum : int { kName, kNumber, kSpare, kCount };
}
// Field positions of a verse record (qv_kjv, qv_niv).
namespace verse_field {
enum : int { kNumber, kTopic, kReference, kText, kCount };
}
// Field positions of a practice card: one verse's schedule (qv_kjvcd, qv_nivcd).
namespace card_field {
enum : int {
  kTopic,
  kNumber,
  kState,
  kStability,
  kDifficulty,
  kDue,
  kLast,
  kReps,
  kLapses,
  kMode,
  kStep,
  kDays,
  kReference,
  kDigest,
  kVerse,
  kCount
};
// Cards of the first practice tables had the fields up to kDays only.
inline constexpr int kFirstCount = kReference;
}  // namespace card_field
// Field positions of a review in the practice log (qv_kjvlg, qv_nivlg):
// the review, then the card as it left it.
namespace log_field {
enum : int {
  kTopic,
  kNumber,
  kTime,
  kRating,
  kMode,
  kMistakes,
  kDays,
  kState,
  kStability,
  kDifficulty,
  kDue,
  kStep,
  kReps,
  kLapses,
  kMissed,
  kCount
};
}

// The table names as literals, for the help texts that name them; programs
// use the Translation records below.
#define VERSE_KJV_TOPICS "qv_topic"
#define VERSE_KJV_VERSES "qv_kjv"
#define VERSE_KJV_CARDS "qv_kjvcd"
#define VERSE_KJV_LOG "qv_kjvlg"
#define VERSE_NIV_TOPICS "qv_topnv"
#define VERSE_NIV_VERSES "qv_niv"
#define VERSE_NIV_CARDS "qv_nivcd"
#define VERSE_NIV_LOG "qv_nivlg"

// The tables of one translation.
struct Translation {
  const char* code;         // "KJV" or "NIV"
  const char* topic_table;  // its topics
  const char* verse_table;  // its verses
  const char* card_table;   // its practice cards
  const char* log_table;    // its practice reviews
};
inline constexpr Translation kKjv{"KJV", VERSE_KJV_TOPICS, VERSE_KJV_VERSES, VERSE_KJV_CARDS, VERSE_KJV_LOG};
inline constexpr Translation kNiv{"NIV", VERSE_NIV_TOPICS, VERSE_NIV_VERSES, VERSE_NIV_CARDS, VERSE_NIV_LOG};
inline constexpr const Translation* kTranslations[] = {&kKjv, &kNiv};

// The second indexes of the practice tables.
inline constexpr const char* kDueIndex = "due";    // cards by DUE, TOPIC, NUMBER
inline constexpr const char* kTimeIndex = "time";  // reviews by TIME

struct TableDef {
  std::string name;  // as the programs open it: qv_topic, qv_kjv, ...
  std::vector<std::string> fields;
  std::vector<IndexDef> indexes;
};

// Nothing below fails or allocates after its first call; the tables and
// translations returned live as long as the program.

// The translation of a code: NIV for "NIV", KJV for any other (callers
// default to KJV).
const Translation& translation(const std::string& code);

// The four tables of topics and verses, in the order they are made and
// checked: qv_topic, qv_topnv, qv_kjv, qv_niv.
const std::vector<TableDef>& verse_tables();
// The four practice tables: qv_kjvcd, qv_kjvlg, qv_nivcd, qv_nivlg.
const std::vector<TableDef>& practice_tables();
// The table of that name among all eight, letter case ignored (as the
// platform finds DOS names).
// On failure (no such table): null.
const TableDef* find_table(const std::string& name);
// The fields whose values no two records of table `name` share: a verse's
// number, unique across its table whatever the topic (the editor and
// vu_diz import never give a number twice); empty for other tables.
std::vector<std::string> unique_fields(const std::string& name);

// Whether a table on disk with `count` fields is one the programs read: the
// count of its definition, for a review log the count before MISSED, for a
// card table that of the first format (kFirstCount).
bool field_count_known(const TableDef& t, size_t count);

// The card or log table of a translation: translation(code)'s, so KJV's for
// any code but "NIV".
const TableDef& practice_card_table(const std::string& code);
const TableDef& practice_log_table(const std::string& code);

// A record's values in record order, as db_add and db_update take them
// (`.data()`), each put at its field's position.
// Requires: every pointer is a NUL-terminated string of the caller's that
// outlives the call it is passed to.
using TopicValues = std::array<const char*, topic_field::kCount>;
using VerseValues = std::array<const char*, verse_field::kCount>;
// A topic record as the programs write it: its SPARE field empty.
inline TopicValues topic_record(const char* name, const char* number) {
  TopicValues v{};
  v[topic_field::kName] = name;
  v[topic_field::kNumber] = number;
  v[topic_field::kSpare] = "";
  return v;
}
inline VerseValues verse_record(const char* number, const char* topic, const char* reference,
                                const char* text) {
  VerseValues v{};
  v[verse_field::kNumber] = number;
  v[verse_field::kTopic] = topic;
  v[verse_field::kReference] = reference;
  v[verse_field::kText] = text;
  return v;
}
