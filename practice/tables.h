// The practice tables of a verse database: for each translation a card table
// (one record per verse practised: its schedule) and a review log (one record
// per review, appended). They sit beside the verse tables and are made by the
// same record manager; a database made before practice existed gets them,
// empty, the first time practice starts.
//
// Card (qv_kjvcd, qv_nivcd): TOPIC, NUMBER, STATE, STABILITY, DIFFICULTY, DUE,
//   LAST, REPS, LAPSES, MODE (1-6), STEP, DAYS. Indexes: the table's name on
//   TOPIC + NUMBER (one card per verse), "due" on DUE + TOPIC + NUMBER.
// Log (qv_kjvlg, qv_nivlg): TOPIC, NUMBER, TIME, RATING, MODE, MISTAKES, DAYS,
//   then the card after the review: STATE, STABILITY, DIFFICULTY, DUE, STEP,
//   REPS, LAPSES. Indexes: the table's name on TOPIC + NUMBER + TIME + REPS,
//   "time" on TIME.
// Times are UTC as YYYY-MM-DDTHH:MMZ (fixed width, so they sort as they read);
// states and ratings by name; stability and difficulty with 8 decimals.
#pragma once

#include <string>
#include <vector>

#include "tools/vu_diz/schema.h"

// qv_kjvcd, qv_kjvlg, qv_nivcd, qv_nivlg.
const std::vector<TableDef>& practice_tables();
// The card or log table of a translation ("KJV" or "NIV").
const TableDef& practice_card_table(const std::string& code);
const TableDef& practice_log_table(const std::string& code);
// The verse table a practice table belongs to: qv_kjv or qv_niv; empty for
// any other table.
std::string practice_verse_table(const std::string& name);

// Makes the practice tables of a translation in dir that are missing (both
// files absent). Returns false with a message when a table has only one of
// its two files or a file cannot be written; tables whose files both exist
// are left alone.
bool create_practice_tables(const std::string& dir, const std::string& code, std::string* error);
