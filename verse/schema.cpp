// SPDX-License-Identifier: MIT
#include "verse/schema.h"

#include <iterator>
#include <span>

#include "common/ascii.h"

namespace {

// Field names in record order, one list per kind of table.
constexpr const char* kTopicFields[] = {"NAME", "NUMBER", "SPARE"};
constexpr const char* kVerseFields[] = {"NUMBER", "TOPIC", "REFERENCE", "TEXT"};
constexpr const char* kCardFields[] = {"TOPIC", "NUMBER", "STATE",     "STABILITY", "DIFFICULTY",
                                       "DUE",   "LAST",   "REPS",      "LAPSES",    "MODE",
                                       "STEP",  "DAYS",   "REFERENCE", "DIGEST",    "VERSE"};
constexpr const char* kLogFields[] = {"TOPIC",    "NUMBER", "TIME",  "RATING",    "MODE",
                                      "MISTAKES", "DAYS",   "STATE", "STABILITY", "DIFFICULTY",
                                      "DUE",      "STEP",   "REPS",  "LAPSES",    "MISSED"};
// These compare counts only. A name added without its position, or the reverse, stops the build,
// but two names exchanged do not, so a change of order must be made in both places.
static_assert(std::size(kTopicFields) == topic_field::kCount);
static_assert(std::size(kVerseFields) == verse_field::kCount);
static_assert(std::size(kCardFields) == card_field::kCount);
static_assert(std::size(kLogFields) == log_field::kCount);

std::vector<std::string> all(std::span<const char* const> names) {
  return {names.begin(), names.end()};
}

// The names of the fields at `positions` of a list.
std::vector<std::string> pick(std::span<const char* const> names, std::initializer_list<int> positions) {
  std::vector<std::string> out;
  // The order of the positions becomes the order of the key fields, whatever their order in the
  // record.
  for (int p : positions) out.emplace_back(names[static_cast<size_t>(p)]);
  return out;
}

TableDef topic_table(const char* name) {
  return {name, all(kTopicFields), {{name, 1, pick(kTopicFields, {topic_field::kName})}}};
}

// The key puts the topic before the number although the record holds them the other way round, so
// the verses of one topic lie together in the index.
TableDef verse_table(const char* name) {
  return {
      name, all(kVerseFields), {{name, 1, pick(kVerseFields, {verse_field::kTopic, verse_field::kNumber})}}};
}

// The second index starts with DUE, so cards can be walked in the order they fall due; topic and
// number order those due at the same time.
TableDef card_table(const char* name) {
  using namespace card_field;
  return {name,
          all(kCardFields),
          {{name, 1, pick(kCardFields, {kTopic, kNumber})},
           {kDueIndex, 2, pick(kCardFields, {kDue, kTopic, kNumber})}}};
}

// TIME is written to the minute, so REPS ends the main key to tell apart reviews of one verse
// within the same minute.
TableDef log_table(const char* name) {
  using namespace log_field;
  return {name,
          all(kLogFields),
          {{name, 1, pick(kLogFields, {kTopic, kNumber, kTime, kReps})},
           {kTimeIndex, 2, pick(kLogFields, {kTime})}}};
}

}  // namespace

bool field_count_known(const TableDef& t, size_t count) {
  if (count == t.fields.size()) return true;
  // A review log made before MISSED was added lacks it, and a card table of
  // the first practice tables REFERENCE, DIGEST and VERSE: each is read as it
  // is, and made anew in the present layout by the first practice open.
  bool log = false, cards = false;
  for (const Translation* tr : kTranslations) {
    log = log || t.name == tr->log_table;
    cards = cards || t.name == tr->card_table;
  }
  // The newer fields stand at the end of the record, so the position of the first one is also the
  // older count: 14 for a log, 12 for a card table. A field put in before them would break this
  // and shift the positions of older records.
  return (log && count == log_field::kMissed) || (cards && count == card_field::kFirstCount);
}

const Translation& translation(const std::string& code) {
  // The comparison is exact, so "niv" in lower case gives the KJV tables.
  return code == kNiv.code ? kNiv : kKjv;
}

const std::vector<TableDef>& verse_tables() {
  static const std::vector<TableDef> tables = [] {
    std::vector<TableDef> t;
    // Two loops, because both topic tables come before both verse tables; a single loop would pair
    // them by translation, as practice_tables does.
    for (const Translation* tr : kTranslations) t.push_back(topic_table(tr->topic_table));
    for (const Translation* tr : kTranslations) t.push_back(verse_table(tr->verse_table));
    return t;
  }();
  return tables;
}

const std::vector<TableDef>& practice_tables() {
  static const std::vector<TableDef> tables = [] {
    std::vector<TableDef> t;
    for (const Translation* tr : kTranslations) {
      t.push_back(card_table(tr->card_table));
      t.push_back(log_table(tr->log_table));
    }
    return t;
  }();
  return tables;
}

const TableDef* find_table(const std::string& name) {
  // The loop goes over pointers to the two lists. Copies of the lists would be gone on return and
  // leave the result pointing at nothing.
  for (const std::vector<TableDef>* tables : {&verse_tables(), &practice_tables()})
    for (const TableDef& t : *tables)
      if (ascii_same_folded(t.name.c_str(), name.c_str())) return &t;
  return nullptr;
}

// The verse table's index key is topic and number together, so it does not by itself keep a number
// from standing under two topics; this names the stricter rule.
std::vector<std::string> unique_fields(const std::string& name) {
  for (const Translation* tr : kTranslations)
    if (ascii_same_folded(tr->verse_table, name.c_str())) return {kVerseFields[verse_field::kNumber]};
  return {};
}

namespace {

// An exact comparison is enough, as the name comes from the same Translation records that the
// tables were built from.
const TableDef& practice_table(const char* name) {
  for (const TableDef& t : practice_tables())
    if (t.name == name) return t;
  return practice_tables().front();  // not reached: every translation's tables are in the list
}

}  // namespace

// An unknown code ends at the KJV cards, since translation() settles the code before the table is
// looked up.
const TableDef& practice_card_table(const std::string& code) {
  return practice_table(translation(code).card_table);
}

const TableDef& practice_log_table(const std::string& code) {
  return practice_table(translation(code).log_table);
}
