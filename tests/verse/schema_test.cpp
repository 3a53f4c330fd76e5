// SPDX-License-Identifier: MIT
// The verse schema: the eight tables as they are on every disk (names,
// fields in record order, indexes and their key fields), the field
// positions by name, and the files an empty table is made of.
#include "verse/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbfiles/schema.h"
#include "support/temp_dir.h"

namespace {

using Names = std::vector<std::string>;

// Checks the schema built into the program against a second copy written out by hand, so that a
// changed name, field order or index key in one of them fails a test. on_disk lists the expected
// tables and expect_table compares one table with its entry. The remaining tests cover the field
// position constants, the lookups by name, the value arrays for new records and the exact bytes of
// an empty table's data file.
struct Expected {
  const char* name;
  Names fields;
  std::vector<IndexDef> indexes;
};

// What the data files' headers and the index catalogs of existing databases hold.
std::vector<Expected> on_disk() {
  const Names topic{"NAME", "NUMBER", "SPARE"}, verse{"NUMBER", "TOPIC", "REFERENCE", "TEXT"};
  const Names card{
      "TOPIC",  "NUMBER", "STATE", "STABILITY", "DIFFICULTY", "DUE",    "LAST", "REPS",
      "LAPSES", "MODE",   "STEP",  "DAYS",      "REFERENCE",  "DIGEST", "VERSE"};  // the first practice
                                                                                   // tables stopped at DAYS
  const Names log{"TOPIC",     "NUMBER",     "TIME", "RATING", "MODE", "MISTAKES", "DAYS",  "STATE",
                  "STABILITY", "DIFFICULTY", "DUE",  "STEP",   "REPS", "LAPSES",   "MISSED"};
  std::vector<Expected> out;
  for (const char* t : {"qv_topic", "qv_topnv"}) out.push_back({t, topic, {{t, 1, {"NAME"}}}});
  for (const char* t : {"qv_kjv", "qv_niv"}) out.push_back({t, verse, {{t, 1, {"TOPIC", "NUMBER"}}}});
  for (auto [c, l] : {std::pair{"qv_kjvcd", "qv_kjvlg"}, {"qv_nivcd", "qv_nivlg"}}) {
    out.push_back({c, card, {{c, 1, {"TOPIC", "NUMBER"}}, {"due", 2, {"DUE", "TOPIC", "NUMBER"}}}});
    out.push_back({l, log, {{l, 1, {"TOPIC", "NUMBER", "TIME", "REPS"}}, {"time", 2, {"TIME"}}}});
  }
  return out;
}

void expect_table(const TableDef& t, const Expected& e) {
  EXPECT_EQ(t.name, e.name);
  EXPECT_EQ(t.fields, e.fields) << e.name;
  // ASSERT leaves this function when the counts differ, so the loop below cannot index past the
  // end of t.indexes. The calling test goes on with its next table.
  ASSERT_EQ(t.indexes.size(), e.indexes.size()) << e.name;
  for (size_t i = 0; i < e.indexes.size(); ++i) {
    EXPECT_EQ(t.indexes[i].name, e.indexes[i].name) << e.name;
    EXPECT_EQ(t.indexes[i].id, e.indexes[i].id) << e.name;
    EXPECT_EQ(t.indexes[i].key_fields, e.indexes[i].key_fields) << e.name;
  }
}

}  // namespace

TEST(VerseSchema, TheTablesAreThoseOnDiskInTheirOrder) {
  std::vector<Expected> e = on_disk();
  // The sizes are settled first because the loops below index four entries of each list.
  ASSERT_EQ(verse_tables().size(), 4u);
  ASSERT_EQ(practice_tables().size(), 4u);
  for (size_t i = 0; i < 4; ++i) expect_table(verse_tables()[i], e[i]);
  for (size_t i = 0; i < 4; ++i) expect_table(practice_tables()[i], e[4 + i]);
}

TEST(VerseSchema, FieldPositionsNameTheirFields) {
  const TableDef &topic = *find_table(kKjv.topic_table), &verse = *find_table(kNiv.verse_table);
  EXPECT_EQ(topic.fields[topic_field::kName], "NAME");
  EXPECT_EQ(topic.fields[topic_field::kNumber], "NUMBER");
  EXPECT_EQ(topic.fields[topic_field::kSpare], "SPARE");
  EXPECT_EQ(topic.fields.size(), size_t{topic_field::kCount});
  EXPECT_EQ(verse.fields[verse_field::kNumber], "NUMBER");
  EXPECT_EQ(verse.fields[verse_field::kTopic], "TOPIC");
  EXPECT_EQ(verse.fields[verse_field::kReference], "REFERENCE");
  EXPECT_EQ(verse.fields[verse_field::kText], "TEXT");
  EXPECT_EQ(verse.fields.size(), size_t{verse_field::kCount});
  const TableDef &card = practice_card_table("KJV"), &log = practice_log_table("NIV");
  EXPECT_EQ(card.fields[card_field::kDue], "DUE");
  EXPECT_EQ(card.fields[card_field::kLast], "LAST");
  EXPECT_EQ(card.fields[card_field::kDays], "DAYS");
  EXPECT_EQ(card.fields.size(), size_t{card_field::kCount});
  EXPECT_EQ(log.fields[log_field::kTime], "TIME");
  EXPECT_EQ(log.fields[log_field::kState], "STATE");
  EXPECT_EQ(log.fields[log_field::kLapses], "LAPSES");
  EXPECT_EQ(log.fields[log_field::kMissed], "MISSED");
  // A review log made before MISSED is read as it is; no other table is.
  EXPECT_TRUE(field_count_known(log, log_field::kCount));
  EXPECT_TRUE(field_count_known(log, log_field::kMissed));
  EXPECT_FALSE(field_count_known(log, log_field::kMissed - 1));
  EXPECT_TRUE(field_count_known(card, card_field::kCount));
  EXPECT_FALSE(field_count_known(card, card_field::kCount - 1));
  EXPECT_TRUE(field_count_known(card, card_field::kFirstCount));
  EXPECT_FALSE(field_count_known(card, card_field::kFirstCount - 1));
  EXPECT_FALSE(field_count_known(*find_table(kKjv.verse_table), verse_field::kCount - 1));
  EXPECT_EQ(log.fields.size(), size_t{log_field::kCount});
}

TEST(VerseSchema, TranslationsAndLookups) {
  struct Case {
    const char* code;
    const Translation* want;
  };
  for (const Case& c : {Case{"KJV", &kKjv}, {"NIV", &kNiv}, {"", &kKjv}, {"niv", &kKjv}})
    EXPECT_EQ(&translation(c.code), c.want) << c.code;
  EXPECT_EQ(practice_card_table("NIV").name, "qv_nivcd");
  EXPECT_EQ(practice_log_table("KJV").name, "qv_kjvlg");
  ASSERT_NE(find_table("QV_KJV"), nullptr);
  EXPECT_EQ(find_table("QV_KJV")->name, "qv_kjv");
  EXPECT_EQ(find_table("qv_nivLG")->name, "qv_nivlg");
  EXPECT_EQ(find_table("qv_none"), nullptr);
  EXPECT_EQ(unique_fields("QV_NIV"), Names{"NUMBER"});
  EXPECT_TRUE(unique_fields("qv_topic").empty());
  EXPECT_TRUE(unique_fields("qv_kjvcd").empty());
}

TEST(VerseSchema, RecordsPutEachValueInItsField) {
  TopicValues t = topic_record("Faith", "7");
  EXPECT_STREQ(t[topic_field::kName], "Faith");
  EXPECT_STREQ(t[topic_field::kNumber], "7");
  // The spare field is an empty string, not a null pointer.
  EXPECT_STREQ(t[topic_field::kSpare], "");
  VerseValues v = verse_record("12", "Faith", "Heb 11:1", "Now faith");
  // Plain positions are used here, so the record order is checked independently of the verse_field
  // constants.
  EXPECT_STREQ(v[0], "12");
  EXPECT_STREQ(v[1], "Faith");
  EXPECT_STREQ(v[2], "Heb 11:1");
  EXPECT_STREQ(v[3], "Now faith");
}

TEST(VerseSchema, AnEmptyVerseTableHasTheDataHeaderOfEveryDatabase) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(create_table(dir.path(), *find_table("qv_kjv"), &error)) << error;
  // The leading bytes, low byte first, are 28 and 4. They agree with the length of the names
  // including their NULs, 7 + 6 + 10 + 5, and with the number of fields.
  const char header[] = "\x1c\x00\x04\x00NUMBER\0TOPIC\0REFERENCE\0TEXT\0";
  EXPECT_EQ(read_file_bytes(data_path(dir.path(), *find_table("qv_kjv"))),
            std::string(header, sizeof header - 1));
}
