// SPDX-License-Identifier: MIT
// Opening, finding indexes, flushing and closing tables.
#include <filesystem>

#include "support/db_fixture.h"

namespace {

class Table : public DbFixture {};

// Each index gives its name, its id and its key fields. "second" lists B before A, against the
// field order, so a test can tell key order from field order.
const TableDef kThree{
    "three", {"A", "B", "C"}, {{"first", 1, {"A"}}, {"second", 2, {"B", "A"}}, {"third", 3, {"C"}}}};

}  // namespace

TEST_F(Table, OpensTheVerseTablesWithTheirIndexes) {
  make_verse_database();
  DbTable* t = db_open("qv_topic");
  ASSERT_NE(t, nullptr) << db_errno;
  EXPECT_EQ(db_errno, 0);
  // The root is the current directory here, unlike the \WORK of the name tests.
  EXPECT_STREQ(t->data_name, "C:\\QV_TOPIC.DB");
  EXPECT_STREQ(t->index_name, "C:\\QV_TOPIC.IDX");
  EXPECT_EQ(t->field_count, 3);
  // Records start after a header of two 16-bit words (4 bytes) and the field names, each with its
  // ending null: NAME takes 5, the other two 7 and 6, which makes 22.
  EXPECT_EQ(t->first_record, 4 + 5 + 7 + 6);
  EXPECT_EQ(bt_pagesize(), 512);
  EXPECT_EQ(bt_buffers(), 5);
  DbIndex* i = db_index(t, "QV_TOPIC");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->id, 1);
  char** keys = db_keyfields(t, i);
  ASSERT_NE(keys, nullptr);
  EXPECT_STREQ(keys[0], "NAME");
  EXPECT_EQ(keys[1], nullptr);
  EXPECT_EQ(db_index(t, "nope"), nullptr);
  EXPECT_EQ(db_errno, DBE_NO_INDEX);
  DbTable* v = db_open("QV_KJV");
  ASSERT_NE(v, nullptr);
  DbIndex* vi = db_index(v, "qv_kjv");
  ASSERT_NE(vi, nullptr);
  keys = db_keyfields(v, vi);
  EXPECT_STREQ(keys[0], "TOPIC");
  EXPECT_STREQ(keys[1], "NUMBER");
  EXPECT_EQ(db_next(v, vi), DB_AFTER_LAST);  // never positioned: acts as db_first; empty
}

TEST_F(Table, OneTableCannotBeOpenedTwice) {
  make_verse_database();
  ASSERT_NE(db_open("qv_topic"), nullptr);
  // All five spellings lead to the same data file, so the check has to compare normalised names,
  // not the text the caller passed.
  for (const char* again : {"qv_topic", "QV_TOPIC", ".\\qv_topic", "qv_topic.db", "c:qv_topic"}) {
    EXPECT_EQ(db_open(again), nullptr) << again;
    EXPECT_EQ(db_errno, DBE_ALREADY_OPEN) << again;
  }
}

TEST_F(Table, MissingOrBadFiles) {
  // Nothing has been made yet, so the name is good but the file is missing.
  EXPECT_EQ(db_open("qv_topic"), nullptr);
  EXPECT_EQ(db_errno, DBE_DATA_OPEN);
  // Nine characters are too many for a base name. The error is about the name, although no such
  // file exists either.
  EXPECT_EQ(db_open("topicfile"), nullptr);
  EXPECT_EQ(db_errno, DBE_BAD_NAME);
  make_verse_database();
  std::filesystem::remove("qv_topic.idx");
  DbTable* t = db_open("qv_topic");
  ASSERT_NE(t, nullptr);
  // A missing index file does not fail the open: the handle is valid and db_errno carries the
  // warning, so a caller has to look at both.
  EXPECT_EQ(db_errno, DBE_INDEX_FILE);
  EXPECT_EQ(t->index_name, nullptr);
  EXPECT_EQ(t->index_count, 1);
  DbIndex* p = db_index(t, "physical index");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->id, 0);
  EXPECT_EQ(db_index(t, "qv_topic"), nullptr);
  // The same failed lookup gives DBE_NO_INDEX when the index file is good; here the error names
  // the cause.
  EXPECT_EQ(db_errno, DBE_INDEX_FILE);
  // A header that cannot be right is refused.
  write_file_bytes("bad.db", std::string("\xff\x7f\x01\x00", 4));
  // The first word, 0x7FFF, claims 32767 bytes of field names in a file of 4 bytes.
  EXPECT_EQ(db_open("bad"), nullptr);
  EXPECT_EQ(db_errno, DBE_DATA_IO);
  // Here the length of the names, 2, is right for "A" and its null, but the field count is 0xFFFF,
  // which is -1 as a signed word. The explicit size keeps the zero bytes in the string.
  write_file_bytes("neg.db", std::string("\x02\x00\xff\xff\x41\x00", 6));
  EXPECT_EQ(db_open("neg"), nullptr);
  EXPECT_EQ(db_errno, DBE_DATA_IO);
}

TEST_F(Table, ThreeIndexesComeInReverseCatalogOrder) {
  make_table(kThree);
  DbTable* t = db_open("three");
  ASSERT_NE(t, nullptr);
  char** names = db_indexnames(t);
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names[0], "third");
  EXPECT_STREQ(names[1], "second");
  EXPECT_STREQ(names[2], "first");
  EXPECT_EQ(names[3], nullptr);
  // Index names are matched without regard to case: the catalog has "second".
  char** keys = db_keyfields(t, db_index(t, "SECOND"));
  EXPECT_STREQ(keys[0], "B");
  EXPECT_STREQ(keys[1], "A");
  EXPECT_EQ(db_indexnames(nullptr), nullptr);  // releases
}

TEST_F(Table, CatalogNamingAMissingFieldFallsBackToPhysicalOrder) {
  // One bad entry spoils the whole catalog: "good" is dropped too, and the count of 1 is the
  // physical index.
  make_table({"broken", {"A"}, {{"good", 1, {"A"}}, {"bad", 2, {"NOPE"}}}});
  DbTable* t = db_open("broken");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(db_errno, DBE_INDEX_FILE);
  EXPECT_EQ(t->index_count, 1);
  EXPECT_NE(db_index(t, "Physical Index"), nullptr);
}

TEST_F(Table, EmptyCatalogMeansNoIndexes) {
  make_table({"bare", {"A"}, {}});
  DbTable* t = db_open("bare");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(db_errno, 0);
  // An empty catalog is not an error, so no physical index is put in, unlike when the index file
  // is missing or unusable.
  EXPECT_EQ(t->index_count, 0);
  EXPECT_EQ(db_index(t, "anything"), nullptr);
  EXPECT_EQ(db_errno, DBE_NO_INDEX);
}

TEST_F(Table, StaleHandlesAreRefused) {
  make_verse_database();
  DbTable* t = db_open("qv_topic");
  DbTable* v = db_open("qv_kjv");
  DbIndex* vi = db_index(v, "qv_kjv");
  // A zeroed table that db_open never returned, standing for a stale handle; vi is a real index,
  // but of v and not of t.
  DbTable fake{};
  int16_t len;
  char buf[8];
  char* f[4];
  const char* vals[] = {"a", "b", "c", "d"};
  EXPECT_EQ(db_first(&fake, vi), -1);
  EXPECT_EQ(db_errno, DBE_BAD_TABLE);
  struct Op {
    const char* what;
    int16_t result;
  };
  // The whole list is built before the loop body runs, so all seven calls are made first and the
  // db_errno checked after the loop is the one left by db_delete.
  for (Op op : {Op{"first", db_first(t, vi)}, Op{"next", db_next(t, vi)}, Op{"find", db_find(t, vi, vals)},
                Op{"reclen", db_reclen(t, vi, &len)}, Op{"read", db_read(t, vi, f, buf, 8)},
                Op{"update", db_update(t, vi, vals)}, Op{"delete", db_delete(t, vi)}}) {
    EXPECT_EQ(op.result, -1) << op.what;
  }
  EXPECT_EQ(db_errno, DBE_BAD_INDEX);
  EXPECT_EQ(db_keyfields(t, vi), nullptr);
  EXPECT_EQ(db_errno, DBE_BAD_INDEX);
  EXPECT_EQ(db_close(&fake), -1);
  EXPECT_EQ(db_errno, DBE_BAD_TABLE);
}

TEST_F(Table, CloseAllIsHarmlessTwiceAndOpenWorksAfterIt) {
  EXPECT_EQ(db_closeall(), 1);
  make_verse_database();
  ASSERT_NE(db_open("qv_topic"), nullptr);
  EXPECT_EQ(db_closeall(), 1);
  // Closing the last table gives up the index page setup too; the next open has to make it again.
  EXPECT_EQ(bt_pagesize(), 0);
  EXPECT_EQ(db_closeall(), 1);
  ASSERT_NE(db_open("qv_topic"), nullptr);
  EXPECT_EQ(bt_pagesize(), 512);
}

TEST_F(Table, IndexesWhoseKeysCannotBeToldApartMakeTheIndexFileUnusable) {
  // The second pair, 65 and 97, differs only in letter case, and ids like that clash just as equal
  // ones do.
  for (auto ids : {std::pair<int, int>{1, 1}, std::pair<int, int>{'A', 'a'}}) {
    // The framework sets the fixture up once per test, so the second pair gets its fresh start by
    // hand.
    TearDown();
    SetUp();
    // Gives dup11 and dup6597, both within the eight characters a base name may have.
    std::string name = "dup" + std::to_string(ids.first) + std::to_string(ids.second);
    make_table({name, {"A", "B"}, {{"one", ids.first, {"A"}}, {"two", ids.second, {"B"}}}});
    DbTable* t = db_open(name.c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(db_errno, DBE_INDEX_FILE) << name;
    EXPECT_NE(db_index(t, "Physical Index"), nullptr) << name;
  }
}
