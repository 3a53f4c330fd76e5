// SPDX-License-Identifier: MIT
// I/O failures on the data file and the index file: every failure reaches
// the caller as the record manager's error code, nothing crashes, and no
// page stays pinned.
#include "btree/internal.h"
#include "support/db_fixture.h"

namespace {

class Io : public DbFixture {
 protected:
  DbTable* fresh() {
    db_closeall();
    std::filesystem::remove("io.db");
    std::filesystem::remove("io.idx");
    make_table({"io", {"K", "V"}, {{"io", 1, {"K"}}}});
    DbTable* t = db_open("io");
    EXPECT_NE(t, nullptr);
    ix = db_index(t, "io");
    for (int i = 0; i < 150; ++i)
      EXPECT_EQ(
          add(t, nullptr, {"key" + std::to_string(1000 + i), std::string(static_cast<size_t>(i % 40), 'v')}),
          1);
    EXPECT_EQ(db_flush(t), 1);
    return t;
  }
  DbIndex* ix = nullptr;
};

}  // namespace

TEST_F(Io, OpenFailures) {
  make_table({"io", {"K", "V"}, {{"io", 1, {"K"}}}});
  pf_fault_fail(PF_OP_OPEN, 0, 1);  // the data file
  EXPECT_EQ(db_open("io"), nullptr);
  EXPECT_EQ(db_errno, DBE_DATA_OPEN);
  pf_fault_fail(PF_OP_READ, 0, 1);  // its header
  EXPECT_EQ(db_open("io"), nullptr);
  EXPECT_EQ(db_errno, DBE_DATA_IO);
  pf_fault_fail(PF_OP_OPEN, 1, 1);  // the index file: falls back
  DbTable* t = db_open("io");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(db_errno, DBE_INDEX_FILE);
  EXPECT_NE(db_index(t, "physical index"), nullptr);
}

// Fails the Nth read or write of each kind of change, for every N until the
// change gets through: the result is -1 with DBE_DATA_IO or DBE_BTREE (or the change
// succeeds), and the pool holds no pins.
TEST_F(Io, EveryFailingCallIsReported) {
  struct Change {
    const char* what;
    const char* position;  // the key to stand on first, or null
    int16_t (*run)(DbTable*, DbIndex*);
  };
  const Change changes[] = {
      {"add", nullptr,
       [](DbTable* t, DbIndex*) {
         return add(t, nullptr, {"key2000", "a new record"});
       }},
      {"update longer", "key1010",
       [](DbTable* t, DbIndex* i) {
         return update(t, i, {"key1010", std::string(300, 'u')});
       }},
      {"update shorter", "key1039",
       [](DbTable* t, DbIndex* i) {
         return update(t, i, {"key1039", ""});
       }},
      {"delete", "key1077", [](DbTable* t, DbIndex* i) { return db_delete(t, i); }},
      {"flush", nullptr, [](DbTable* t, DbIndex*) { return db_flush(t); }},
  };
  for (const Change& c : changes) {
    for (PfOp op : {PF_OP_READ, PF_OP_WRITE, PF_OP_SEEK}) {
      bool got_through = false;
      for (int n = 0; n < 200 && !got_through; ++n) {
        DbTable* t = fresh();
        ASSERT_EQ(add(t, nullptr, {"dirty", "page"}), 1);  // some pages to write
        if (c.position != nullptr) {
          ASSERT_EQ(find(t, ix, {c.position}), DB_EXACT);
        }
        pf_fault_fail(op, n, 1);
        int16_t r = c.run(t, ix);
        pf_fault_clear();
        if (r == 1) {
          got_through = true;
        } else {
          EXPECT_EQ(r, -1) << c.what;
          EXPECT_TRUE(db_errno == DBE_DATA_IO || db_errno == DBE_BTREE) << c.what << " errno " << db_errno;
        }
        EXPECT_EQ(pool_pinned_count(g_bt.pool), 0) << c.what;
      }
      EXPECT_TRUE(got_through) << c.what;
    }
  }
}
