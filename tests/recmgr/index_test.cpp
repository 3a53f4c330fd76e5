// SPDX-License-Identifier: MIT
// Index keys and cursors: db_find, db_first on an empty index among full
// ones, and where every cursor stands after db_add, db_update, db_delete.
#include "support/db_fixture.h"

namespace {

const TableDef kBooks{"books", {"TITLE", "NOTE"}, {{"title", 1, {"TITLE"}}, {"note", 2, {"NOTE"}}}};

class Index : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    make_table(kBooks);
    t = db_open("books");
    ASSERT_NE(t, nullptr);
    title = db_index(t, "title");
    note = db_index(t, "note");
  }
  std::string title_here() { return read(t, title)[0]; }
  DbTable* t = nullptr;
  DbIndex* title = nullptr;
  DbIndex* note = nullptr;
};

}  // namespace

TEST_F(Index, FindMatchesWithoutCaseAndByPrefix) {
  for (const char* k : {"Faith", "Genesis", "Hope"}) ASSERT_EQ(add(t, nullptr, {k, "n"}), 1);
  EXPECT_EQ(find(t, title, {"faith"}), DB_EXACT);
  EXPECT_EQ(title_here(), "Faith");
  EXPECT_EQ(find(t, title, {"Gen"}), DB_NEAR);
  EXPECT_EQ(title->state, DB_ON_RECORD);
  EXPECT_EQ(title_here(), "Genesis");
  EXPECT_EQ(find(t, title, {"Zion"}), DB_NEAR);
  EXPECT_EQ(title->state, DB_AFTER_LAST);
  char buf[8];
  char* f[3];
  EXPECT_EQ(db_read(t, title, f, buf, 8), DB_AFTER_LAST);
}

TEST_F(Index, EqualKeysComeInAddressOrder) {
  ASSERT_EQ(add(t, nullptr, {"Same", "first"}), 1);
  ASSERT_EQ(add(t, nullptr, {"same", "second"}), 1);
  ASSERT_EQ(find(t, title, {"SAME"}), DB_EXACT);
  EXPECT_EQ(read(t, title)[1], "first");
  ASSERT_EQ(db_next(t, title), 1);
  EXPECT_EQ(read(t, title)[1], "second");
  EXPECT_EQ(db_next(t, title), DB_AFTER_LAST);
}

TEST_F(Index, AnIndexWithoutKeysIsEmptyAmongOthers) {
  make_table({"sparse", {"A", "B"}, {{"one", 1, {"A"}}, {"two", 2, {"B"}}, {"three", 3, {"A"}}}});
  DbTable* s = db_open("sparse");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(add(s, nullptr, {"x", "y"}), 1);
  // Every index of the table got the record's key; remove index two's key
  // by hand so that its neighbours hold keys and it holds none.
  DbIndex* two = db_index(s, "two");
  ASSERT_EQ(db_first(s, two), 1);
  unsigned char key[] = {2, 'y', 0};
  int32_t a;
  ASSERT_EQ(bt_find(two->tree, key, 3, &a), 2);
  ASSERT_EQ(bt_delete(two->tree, key, 3, a), 1);
  EXPECT_EQ(db_first(s, two), DB_AFTER_LAST);
  EXPECT_EQ(db_first(s, db_index(s, "three")), 1);
}

TEST_F(Index, AddPositionsTheGivenIndexOnTheNewRecord) {
  ASSERT_EQ(add(t, nullptr, {"b", "2"}), 1);
  EXPECT_EQ(title->state, DB_BEFORE_FIRST);
  ASSERT_EQ(add(t, title, {"a", "1"}), 1);
  EXPECT_EQ(title->state, DB_ON_RECORD);
  EXPECT_EQ(title_here(), "a");
  ASSERT_EQ(db_next(t, title), 1);
  EXPECT_EQ(title_here(), "b");
}

TEST_F(Index, UpdateLeavesTheUsedIndexOnTheFollowingEntry) {
  for (const char* k : {"a", "b", "c"}) ASSERT_EQ(add(t, nullptr, {k, k}), 1);
  ASSERT_EQ(find(t, note, {"c"}), DB_EXACT);  // another index, on c
  ASSERT_EQ(find(t, title, {"a"}), DB_EXACT);
  ASSERT_EQ(update(t, title, {"a", "aa"}), 1);  // the key of title did not change
  EXPECT_EQ(title->state, DB_ON_RECORD);
  EXPECT_EQ(title_here(), "b");
  EXPECT_EQ(read(t, note)[0], "c");  // other cursors keep their records
  ASSERT_EQ(find(t, title, {"b"}), DB_EXACT);
  ASSERT_EQ(update(t, title, {"z", "b"}), 1);  // moves to the end of the order
  EXPECT_EQ(title_here(), "c");
  ASSERT_EQ(find(t, title, {"z"}), DB_EXACT);
  ASSERT_EQ(update(t, title, {"z", "longer note than before, so the record moves"}), 1);
  EXPECT_EQ(title->state, DB_AFTER_LAST);  // the last entry of the index
  EXPECT_EQ(check(t), "");
}

// A record rewritten in place under the same keys leaves every entry as it
// is: only the cursors that stand on the record move on.
TEST_F(Index, InPlaceUpdateUnderTheSameKeysMovesOnlyCursorsOnTheRecord) {
  for (const char* k : {"a", "b", "c"}) ASSERT_EQ(add(t, nullptr, {k, k}), 1);
  ASSERT_EQ(find(t, note, {"c"}), DB_EXACT);
  ASSERT_EQ(find(t, title, {"a"}), DB_EXACT);
  ASSERT_EQ(update(t, title, {"a", "a"}), 1);
  EXPECT_EQ(title_here(), "b");
  EXPECT_EQ(read(t, note)[0], "c");  // elsewhere: left alone
  ASSERT_EQ(find(t, note, {"b"}), DB_EXACT);
  ASSERT_EQ(find(t, title, {"b"}), DB_EXACT);
  ASSERT_EQ(update(t, title, {"b", "b"}), 1);
  EXPECT_EQ(title_here(), "c");
  EXPECT_EQ(read(t, note)[0], "c");  // on the record: moved on with it
  // A key that differs only in letter case is the same key to the index.
  ASSERT_EQ(find(t, title, {"c"}), DB_EXACT);
  ASSERT_EQ(update(t, title, {"C", "c"}), 1);
  EXPECT_EQ(title->state, DB_AFTER_LAST);
  ASSERT_EQ(find(t, title, {"c"}), DB_EXACT);
  EXPECT_EQ(title_here(), "C");
  EXPECT_EQ(check(t), "");
}

TEST_F(Index, DeleteLeavesTheIndexOnTheFollowingEntry) {
  for (const char* k : {"a", "b", "c"}) ASSERT_EQ(add(t, nullptr, {k, k}), 1);
  ASSERT_EQ(find(t, title, {"b"}), DB_EXACT);
  ASSERT_EQ(db_delete(t, title), 1);
  EXPECT_EQ(title_here(), "c");
  ASSERT_EQ(db_delete(t, title), 1);
  EXPECT_EQ(title->state, DB_AFTER_LAST);
  EXPECT_EQ(db_delete(t, title), -1);
  EXPECT_EQ(db_errno, DBE_NO_RECORD);
  ASSERT_EQ(db_first(t, title), 1);
  EXPECT_EQ(title_here(), "a");
  EXPECT_EQ(check(t), "");
}

TEST_F(Index, RecordsWhoseKeysDoNotFitAreNotWritten) {
  // A record written without its keys would stand outside an index, and a
  // rebuild would bring it back: such an add or update changes nothing.
  ASSERT_EQ(add(t, nullptr, {"kept", "n"}), 1);
  ASSERT_EQ(db_flush(t), 1);
  const std::string data_file = "books.db";
  const std::string before = read_file_bytes(data_file);
  struct Case {
    size_t length;
    int16_t error;
  };
  for (Case c : {Case{600, DBE_KEY_TOO_LONG}, Case{490, DBE_BTREE}}) {  // the key buffer; the library's limit
    SCOPED_TRACE(c.length);
    EXPECT_EQ(add(t, nullptr, {std::string(c.length, 'k'), "n"}), -1);
    EXPECT_EQ(db_errno, c.error);
    ASSERT_EQ(find(t, title, {"kept"}), DB_EXACT);
    EXPECT_EQ(update(t, title, {"kept", std::string(c.length, 'n')}), -1);
    EXPECT_EQ(db_errno, c.error);
    EXPECT_EQ(read(t, title)[1], "n");
    ASSERT_EQ(db_flush(t), 1);
    EXPECT_EQ(read_file_bytes(data_file), before);
    EXPECT_EQ(check(t), "");
  }
  EXPECT_EQ(find(t, title, {std::string(600, 'k')}), -1);
  EXPECT_EQ(db_errno, DBE_KEY_TOO_LONG);
}
