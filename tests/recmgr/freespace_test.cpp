// SPDX-License-Identifier: MIT
// Free space and record placement: reuse of the largest free block, splits,
// slack, merging of neighbours, and updates in place or moved.
#include "common/bytes.h"
#include "support/db_fixture.h"

namespace {

const TableDef kTable{"fs", {"K", "V"}, {{"fs", 1, {"K"}}}};

// A record of exactly n bytes (fields with their NULs) with key k.
std::vector<std::string> rec(const std::string& k, int n) {
  return {k, std::string(static_cast<size_t>(n - static_cast<int>(k.size()) - 2), 'v')};
}

class FreeSpace : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    make_table(kTable);
    t = db_open("fs");
    ASSERT_NE(t, nullptr);
    ix = db_index(t, "fs");
    ASSERT_NE(ix, nullptr);
  }
  // The blocks of the data file: (offset, length word).
  std::vector<std::pair<int32_t, int>> blocks() {
    std::string b = read_file_bytes("fs.db");
    std::vector<std::pair<int32_t, int>> out;
    size_t pos = static_cast<size_t>(t->first_record);
    while (pos + 2 <= b.size()) {
      int l = get16(b.data() + pos);
      out.emplace_back(static_cast<int32_t>(pos), l);
      pos += static_cast<size_t>(l < 0 ? -l : l) + 2;
    }
    return out;
  }
  std::vector<int> lengths() {
    std::vector<int> out;
    for (auto [o, l] : blocks()) out.push_back(l);
    return out;
  }
  void go(const std::string& key) { ASSERT_EQ(find(t, ix, {key}), DB_EXACT) << key; }
  DbTable* t = nullptr;
  DbIndex* ix = nullptr;
};

}  // namespace

TEST_F(FreeSpace, DeletedBlockIsReusedWhole) {
  ASSERT_EQ(add(t, ix, rec("a", 30)), 1);
  go("a");
  ASSERT_EQ(db_delete(t, ix), 1);
  EXPECT_EQ(lengths(), (std::vector<int>{-30}));
  EXPECT_EQ(check(t), "");
  ASSERT_EQ(add(t, ix, rec("b", 30)), 1);
  EXPECT_EQ(lengths(), (std::vector<int>{30}));
  EXPECT_EQ(check(t), "");  // and the free-space entries are gone
}

TEST_F(FreeSpace, RecordsTakeWholeBlocksUpToTwoBytesLarger) {
  for (int n : {18, 19, 20, 17}) {
    ASSERT_EQ(add(t, ix, rec("x" + std::to_string(n), 20)), 1);
    go("x" + std::to_string(n));
    ASSERT_EQ(db_delete(t, ix), 1);
    ASSERT_EQ(add(t, ix, rec("y" + std::to_string(n), n)), 1);
    auto b = blocks();
    if (n == 17) {
      EXPECT_EQ(b.back().second, -1);  // split: a 1-byte free block follows
      EXPECT_EQ(b[b.size() - 2].second, 17);
    } else {
      EXPECT_EQ(b.back().second, 20) << n;  // the whole block, with slack
    }
    EXPECT_EQ(check(t), "") << n;
    int16_t len;
    go("y" + std::to_string(n));
    ASSERT_EQ(db_reclen(t, ix, &len), 1);
    EXPECT_EQ(len, n == 17 ? 17 : 20);
    EXPECT_EQ(read(t, ix), rec("y" + std::to_string(n), n));
  }
}

TEST_F(FreeSpace, TooSmallFreeBlockStaysAndTheRecordGoesToTheEnd) {
  ASSERT_EQ(add(t, ix, rec("a", 10)), 1);
  ASSERT_EQ(add(t, ix, rec("b", 10)), 1);
  go("a");
  ASSERT_EQ(db_delete(t, ix), 1);
  ASSERT_EQ(add(t, ix, rec("c", 11)), 1);
  EXPECT_EQ(lengths(), (std::vector<int>{-10, 10, 11}));
  EXPECT_EQ(check(t), "");
}

TEST_F(FreeSpace, ThreeNeighboursMergeIntoOneBlock) {
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_EQ(add(t, ix, rec(k, 12)), 1);
  for (const char* k : {"a", "c", "b"}) {
    go(k);
    ASSERT_EQ(db_delete(t, ix), 1);
    EXPECT_EQ(check(t), "") << k;
  }
  EXPECT_EQ(blocks().front().first, t->first_record);
  EXPECT_EQ(lengths(), (std::vector<int>{-(12 * 3 + 4), 12}));
}

TEST_F(FreeSpace, UpdatesInPlace) {
  ASSERT_EQ(add(t, ix, rec("a", 20)), 1);
  ASSERT_EQ(add(t, ix, rec("b", 20)), 1);
  go("a");
  ASSERT_EQ(update(t, ix, rec("a", 18)), 1);  // 2 less: same length word, slack
  EXPECT_EQ(lengths(), (std::vector<int>{20, 20}));
  go("a");
  ASSERT_EQ(update(t, ix, rec("a", 17)), 1);  // 3 less: a 1-byte free block follows
  EXPECT_EQ(lengths(), (std::vector<int>{17, -1, 20}));
  EXPECT_EQ(check(t), "");
  go("a");
  EXPECT_EQ(read(t, ix), rec("a", 17));
}

TEST_F(FreeSpace, LongerRecordMovesAndItsOldBlockMerges) {
  for (const char* k : {"a", "b", "c"}) ASSERT_EQ(add(t, ix, rec(k, 20)), 1);
  go("c");
  ASSERT_EQ(db_delete(t, ix), 1);  // a free block of 20 at the end
  go("a");
  ASSERT_EQ(update(t, ix, rec("a", 19)), 1);
  go("b");
  ASSERT_EQ(update(t, ix, rec("b", 21)), 1);  // too big for the free 20: to the end
  EXPECT_EQ(check(t), "");
  EXPECT_EQ(lengths(), (std::vector<int>{20, -42, 21}));  // b's old block merged with c's
  go("a");
  ASSERT_EQ(update(t, ix, rec("a", 40)), 1);  // fits the free 42 whole
  EXPECT_EQ(lengths(), (std::vector<int>{-20, 42, 21}));
  EXPECT_EQ(check(t), "");
}

TEST_F(FreeSpace, MergesNeverPassTheLargestBlock) {
  ASSERT_EQ(add(t, ix, rec("a", 16400)), 1);
  ASSERT_EQ(add(t, ix, rec("b", 16400)), 1);
  ASSERT_EQ(add(t, ix, rec("c", 10)), 1);
  go("a");
  ASSERT_EQ(db_delete(t, ix), 1);
  go("b");
  ASSERT_EQ(db_delete(t, ix), 1);
  EXPECT_EQ(lengths(), (std::vector<int>{-16400, -16400, 10}));  // neighbours that cannot merge
  EXPECT_EQ(check(t), "");
}

TEST_F(FreeSpace, RecordsLongerThanALengthWordAreRefused) {
  std::string big(32766, 'x');
  EXPECT_EQ(add(t, ix, {"k", big}), -1);  // 2 + 32767 bytes
  EXPECT_EQ(db_errno, DBE_RECORD_TOO_LONG);
  EXPECT_EQ(lengths(), std::vector<int>{});                  // nothing written
  ASSERT_EQ(add(t, ix, {"k", std::string(32764, 'x')}), 1);  // exactly 32767
  go("k");
  EXPECT_EQ(update(t, ix, {"k", big}), -1);
  EXPECT_EQ(db_errno, DBE_RECORD_TOO_LONG);
  EXPECT_EQ(check(t), "");
}
