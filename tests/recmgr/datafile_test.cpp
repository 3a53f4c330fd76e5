// SPDX-License-Identifier: MIT
// The data file: the walk in physical order and reading records, on files
// laid out by hand (no index file: the tables use "Physical Index").
#include "common/bytes.h"
#include "recmgr/internal.h"
#include "support/db_fixture.h"

namespace {

struct Block {
  std::vector<std::string> fields;  // a record; empty with free > 0 for a free block
  int free = 0;
  int slack = 0;
};

std::string le16(int v) {
  char b[2];
  put16(reinterpret_cast<unsigned char*>(b), static_cast<int16_t>(v));
  return std::string(b, 2);
}

void write_data_file(const std::string& path, const std::vector<std::string>& names,
                     const std::vector<Block>& blocks) {
  std::string block;
  for (const std::string& n : names) block += n + '\0';
  std::string out = le16(static_cast<int>(block.size())) + le16(static_cast<int>(names.size())) + block;
  for (const Block& b : blocks) {
    if (b.free > 0) {
      out += le16(-b.free) + std::string(static_cast<size_t>(b.free), '?');
      continue;
    }
    std::string rec;
    for (const std::string& f : b.fields) rec += f + '\0';
    rec += std::string(static_cast<size_t>(b.slack), '~');
    out += le16(static_cast<int>(rec.size())) + rec;
  }
  write_file_bytes(path, out);
}

class DataFile : public DbFixture {
 protected:
  DbTable* open_blocks(const std::vector<Block>& blocks) {
    write_data_file("t.db", {"NAME", "TEXT"}, blocks);
    DbTable* t = db_open("t");
    EXPECT_NE(t, nullptr);
    index = db_index(t, "Physical Index");
    return t;
  }
  DbIndex* index = nullptr;
};

}  // namespace

TEST_F(DataFile, HeaderOnly) {
  DbTable* t = open_blocks({});
  EXPECT_EQ(t->field_count, 2);
  EXPECT_EQ(t->first_record, 14);  // NAME and TEXT: a 10-byte name block
  EXPECT_EQ(db_first(t, index), DB_AFTER_LAST);
  EXPECT_EQ(index->state, DB_AFTER_LAST);
  EXPECT_EQ(index->position, 0);
}

TEST_F(DataFile, FreeBlocksAreSkippedEverywhere) {
  DbTable* t = open_blocks({{{}, 5}, {{"a", "1"}}, {{}, 3}, {{}, 7}, {{"b", "2"}}, {{}, 1}});
  std::vector<std::string> seen;
  for (int16_t r = db_first(t, index); r == 1; r = db_next(t, index)) seen.push_back(read(t, index)[0]);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(db_next(t, index), DB_AFTER_LAST);
  db_closeall();
  t = open_blocks({{{}, 5}, {{}, 9}});
  EXPECT_EQ(db_first(t, index), DB_AFTER_LAST);
}

TEST_F(DataFile, ShortBuffersAndSlack) {
  DbTable* t = open_blocks({{{"hope", "Rom 5:5"}, 0, 2}});
  int16_t len = 0;
  EXPECT_EQ(db_reclen(t, index, &len), DB_BEFORE_FIRST);
  ASSERT_EQ(db_first(t, index), 1);
  EXPECT_EQ(db_reclen(t, index, &len), 1);
  EXPECT_EQ(len, 5 + 8 + 2);  // the block, slack included
  char buf[32];
  char* f[3] = {buf, buf, buf};
  ASSERT_EQ(db_read(t, index, f, buf, 1), 1);  // size 1 reads nothing
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(f[0], nullptr);
  EXPECT_EQ(f[1], nullptr);
  EXPECT_EQ(f[2], nullptr);
  ASSERT_EQ(db_read(t, index, f, buf, 8), 1);  // cut inside the second field
  EXPECT_STREQ(f[0], "hope");
  EXPECT_STREQ(f[1], "Ro");
  EXPECT_EQ(f[2], nullptr);
  ASSERT_EQ(db_read(t, index, f, buf, len), 1);
  EXPECT_STREQ(f[1], "Rom 5:5");
}

TEST_F(DataFile, AfterTheLastRecordNothingIsCurrent) {
  DbTable* t = open_blocks({{{"a", "1"}}});
  ASSERT_EQ(db_first(t, index), 1);
  ASSERT_EQ(db_next(t, index), DB_AFTER_LAST);
  int16_t len = 7;
  char buf[8];
  char* f[3];
  EXPECT_EQ(db_reclen(t, index, &len), DB_AFTER_LAST);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(db_read(t, index, f, buf, 8), DB_AFTER_LAST);
  EXPECT_EQ(db_errno, 0);
  EXPECT_EQ(db_delete(t, index), -1);
  EXPECT_EQ(db_errno, DBE_NO_RECORD);
  const char* v[] = {"x", "y"};
  EXPECT_EQ(db_update(t, index, v), DB_AFTER_LAST);
}

TEST_F(DataFile, DamagedLengthsNeverReadOutsideTheFile) {
  write_data_file("t.db", {"NAME", "TEXT"}, {{{"a", "1"}}});
  std::string bytes = read_file_bytes("t.db");
  bytes += le16(30000) + "xx";  // a length word that runs past the end
  write_file_bytes("t.db", bytes);
  DbTable* t = db_open("t");
  DbIndex* p = db_index(t, "Physical Index");
  ASSERT_EQ(db_first(t, p), 1);
  ASSERT_EQ(db_next(t, p), 1);
  char buf[64];
  char* f[3];
  EXPECT_EQ(db_read(t, p, f, buf, 64), -1);
  EXPECT_EQ(db_errno, DBE_DATA_IO);
  std::vector<std::string> problems;
  EXPECT_GT(db_check(t, &problems), 0);
}

TEST_F(DataFile, NoFreeSpaceRecordsMeansNoLeftoverCopies) {
  DbTable* t = open_blocks({{{"short", "x"}}, {{"other", "y"}}});
  ASSERT_EQ(db_first(t, index), 1);
  ASSERT_EQ(update(t, index, {"much longer now", "text"}), 1);  // moves to the end
  ASSERT_EQ(db_first(t, index), 1);
  std::vector<std::string> seen;
  for (int16_t r = db_first(t, index); r == 1; r = db_next(t, index)) seen.push_back(read(t, index)[0]);
  EXPECT_EQ(seen, (std::vector<std::string>{"other", "much longer now"}));
  ASSERT_EQ(db_first(t, index), 1);
  ASSERT_EQ(db_next(t, index), 1);
  ASSERT_EQ(update(t, index, {"o", ""}), 1);  // much shorter in place: the tail is a free block
  EXPECT_EQ(check(t), "");
  seen.clear();
  for (int16_t r = db_first(t, index); r == 1; r = db_next(t, index)) seen.push_back(read(t, index)[0]);
  EXPECT_EQ(seen, (std::vector<std::string>{"other", "o"}));
  ASSERT_EQ(db_first(t, index), 1);
  EXPECT_EQ(db_delete(t, index), -1);  // nowhere to record the space: nothing changes
  EXPECT_EQ(db_errno, DBE_BTREE);
}

// Damage found in a data file goes through the one damage funnel, which
// names where: a header whose sizes cannot be right refuses the open with
// DBE_DATA_IO, and a record asked for where a free block stands too.
TEST_F(DataFile, DamageIsReportedThroughTheFunnelByOffset) {
  write_data_file("t.db", {"NAME", "TEXT"}, {});
  std::string bytes = read_file_bytes("t.db");
  bytes[0] = 60;  // N: more names than the file holds
  write_file_bytes("t.db", bytes);
  g_db_last_damage = {-1, nullptr};
  EXPECT_EQ(db_open("t"), nullptr);
  EXPECT_EQ(db_errno, DBE_DATA_IO);
  EXPECT_EQ(g_db_last_damage.offset, 0);
  ASSERT_NE(g_db_last_damage.what, nullptr);

  write_data_file("t.db", {"NAME", "TEXT"}, {{{"a", "1"}}, {{}, 5}});
  DbTable* t = db_open("t");
  ASSERT_NE(t, nullptr);
  const int32_t free_at = t->first_record + 2 + 4;
  g_db_last_damage = {-1, nullptr};
  EXPECT_EQ(rec_load(t->data_fd, free_at, t->field_count), nullptr);
  EXPECT_EQ(db_errno, DBE_DATA_IO);
  EXPECT_EQ(g_db_last_damage.offset, free_at);
}
