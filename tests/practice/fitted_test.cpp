// SPDX-License-Identifier: MIT
// The fitted-weights table: kept, replaced, read back by the card store and
// taken away again; a record that does not read back is never used.
#include "practice/fitted.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "practice/store.h"
#include "recmgr/recmgr.h"
#include "support/db_fixture.h"

namespace {

FittedWeights example() {
  FittedWeights f;
  f.fitted = true;
  f.w[0] = 0.4;
  f.w[20] = 0.3;
  f.time = 29000000;
  f.reviews = 1234;
  f.loss_default = 0.35;
  f.loss_fitted = 0.31;
  f.rmse_default = 0.06;
  f.rmse_fitted = 0.03;
  f.least_work = 0.84;
  return f;
}

class Fitted : public DbFixture {};

TEST_F(Fitted, KeptReplacedReadByTheCardStoreAndReset) {
  std::string why, error;
  EXPECT_FALSE(fitted_load("KJV", &why).fitted);
  EXPECT_EQ(why, "");
  FittedWeights f = example();
  ASSERT_TRUE(fitted_save("KJV", f, &error)) << error;
  FittedWeights back = fitted_load("KJV", &why);
  EXPECT_TRUE(back.fitted);
  EXPECT_EQ(back.w, f.w);
  EXPECT_EQ(back.reviews, 1234);
  EXPECT_EQ(back.least_work, 0.84);
  EXPECT_EQ(fitted_name(back), "fitted 2025-02-19 to 1234 reviews");
  // The other translation keeps its own (none).
  EXPECT_FALSE(fitted_load("NIV", &why).fitted);
  // A second fit replaces the first: one record.
  f.w[0] = 0.5;
  ASSERT_TRUE(fitted_save("KJV", f, &error)) << error;
  EXPECT_EQ(fitted_load("KJV", &why).w[0], 0.5);
  DbTable* t = db_open("qv_kjvfw");
  ASSERT_NE(t, nullptr);
  int records = 0;
  for (int16_t r = db_first(t, db_index(t, "qv_kjvfw")); r == 1; r = db_next(t, db_index(t, "qv_kjvfw")))
    records++;
  EXPECT_EQ(records, 1);
  EXPECT_EQ(check(t), "");
  db_close(t);
  // The card store reads them with the cards.
  CardStore s;
  bool locked;
  ASSERT_TRUE(store_open("KJV", &s, &error, &locked)) << error;
  EXPECT_EQ(s.weights.w[0], 0.5);
  store_close(&s);
  ASSERT_TRUE(fitted_reset("KJV", &error)) << error;
  EXPECT_FALSE(fitted_load("KJV", &why).fitted);
  ASSERT_TRUE(fitted_reset("KJV", &error)) << error;  // nothing left to take away
}

// A fit whose record would not read back (a time the record cannot hold,
// a weight outside its bound) is refused and leaves the kept one in use.
TEST_F(Fitted, ASaveThatWouldNotReadBackIsRefusedAndKeepsTheFitInUse) {
  std::string why, error;
  ASSERT_TRUE(fitted_save("KJV", example(), &error)) << error;
  FittedWeights late = example(), nan = example(), negative = example();
  late.time = fsrs::kLastMinute + 1;
  late.w[0] = 0.7;
  nan.w[5] = std::nan("");
  negative.time = -1;
  for (const FittedWeights& bad : {late, nan, negative}) {
    error.clear();
    EXPECT_FALSE(fitted_save("KJV", bad, &error));
    EXPECT_NE(error.find("would not read back"), std::string::npos) << error;
    FittedWeights back = fitted_load("KJV", &why);
    EXPECT_EQ(why, "");
    EXPECT_TRUE(back.fitted);
    EXPECT_EQ(back.w, example().w);
  }
}

// Another table planted in the place of the weights: said for what it is,
// on stderr with the whole path and on the screen by the file's name.
TEST_F(Fitted, APlantedTableIsSaidToBeNoTableOfFittedWeights) {
  std::string why, note, error;
  ASSERT_TRUE(fitted_save("KJV", example(), &error)) << error;
  CardStore s;  // made with the practice tables
  bool locked;
  ASSERT_TRUE(store_open("KJV", &s, &error, &locked)) << error;
  store_close(&s);
  db_closeall();
  namespace fs = std::filesystem;
  for (const char* ext : {".db", ".idx"}) {
    fs::copy_file(std::string("qv_kjvfw") + ext, std::string("qv_nivfw") + ext);
    fs::copy_file(std::string("qv_kjvcd") + ext, std::string("qv_kjvfw") + ext,
                  fs::copy_options::overwrite_existing);
  }
  struct Case {
    const char* code;
    const char* reason;
  } cases[] = {{"KJV", "is not a table of fitted weights ("},
               {"NIV", "is not a table of fitted weights (no index named qv_nivfw)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_FALSE(fitted_load(c.code, &why, &note).fitted);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_EQ(why.find("error 0"), std::string::npos) << why;
    EXPECT_NE(why.find((fs::current_path() / fitted_table(c.code).name).string() + ".db"), std::string::npos)
        << why;
    EXPECT_EQ(note.find("vu_diz optimize --reset clears the fitted weights in " + fitted_table(c.code).name +
                        ".db, which " + c.reason),
              0u)
        << note;
  }
}

TEST_F(Fitted, ARecordThatDoesNotReadBackGivesTheDefaultsAndSaysWhy) {
  std::string why, error;
  ASSERT_TRUE(fitted_save("KJV", example(), &error)) << error;
  DbTable* t = db_open("qv_kjvfw");
  ASSERT_NE(t, nullptr);
  DbIndex* i = db_index(t, "qv_kjvfw");
  const char* key[] = {"fitted"};
  ASSERT_EQ(db_find(t, i, key), DB_EXACT);
  std::vector<std::string> v = encode_fitted(example());
  v[1] = "0.2 nan" + std::string(19 * 4, ' ');
  std::vector<const char*> p;
  for (const std::string& x : v) p.push_back(x.c_str());
  p.push_back(nullptr);
  ASSERT_EQ(db_update(t, i, p.data()), 1);
  db_close(t);
  FittedWeights f = fitted_load("KJV", &why);
  EXPECT_FALSE(f.fitted);
  EXPECT_EQ(f.w, fsrs::kDefaultWeights);
  EXPECT_NE(why.find("damaged"), std::string::npos) << why;
  CardStore s;
  bool locked;
  ASSERT_TRUE(store_open("KJV", &s, &error, &locked)) << error;
  EXPECT_FALSE(s.weights.fitted);
  ASSERT_FALSE(s.notes.empty());
  EXPECT_NE(s.notes.back().find("damaged"), std::string::npos);
  store_close(&s);
}

TEST(FittedRecord, OnlyWholeRecordsWithinTheBoundsDecode) {
  const std::vector<std::string> good = encode_fitted(example());
  FittedWeights out;
  ASSERT_TRUE(decode_fitted(good, &out));
  EXPECT_EQ(encode_fitted(out), good);
  struct Case {
    size_t field;
    std::string value;
  } cases[] = {
      {0, "other"},
      {1, "1 2 3"},                    // too few weights
      {1, good[1] + " 0.1"},           // too many
      {1, "x" + good[1].substr(1)},    // not a number
      {1, "500" + good[1].substr(8)},  // w[0] beyond its bound
      // Only the form written: 6 decimals, single blanks, nothing after.
      {1, "0x1p-3" + good[1].substr(8)},
      {1, "4e-1" + good[1].substr(8)},
      {1, "+0.400000" + good[1].substr(8)},
      {1, "0.4" + good[1].substr(8)},
      {1, "0.400000  " + good[1].substr(9)},  // a double blank
      {1, " " + good[1]},
      {1, good[1] + " "},
      {1, good[1] + "x"},
      {1, good[1] + "\t"},
      {1, "00000000000000000000000000000000.400000" + good[1].substr(8)},
      {1, "nan" + good[1].substr(8)},
      {1, "inf" + good[1].substr(8)},
      {1, good[1].substr(0, good[1].rfind(' '))},  // 20 weights
      {1, "0.000500" + good[1].substr(8)},         // below even the old floor
      {3, "12x"},
      {3, "1e3"},
      {5, "0.31"},
      {5, "nan"},
      {8, "0.84 "},
      {2, "2025-13-01T00:00Z"},
      {3, "-4"},
      {4, "inf"},
      {6, "2"},  // an RMSE above 1
      {8, "1.5"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> f = good;
    f[c.field] = c.value;
    EXPECT_FALSE(decode_fitted(f, &out)) << c.field << " " << c.value;
  }
  std::vector<std::string> short_record(good.begin(), good.end() - 1);
  EXPECT_FALSE(decode_fitted(short_record, &out));
  // A fit kept by an earlier optimizer, whose first stabilities went below
  // the scheduler's floor, reads back with them at the floor (as the
  // scheduler has always used them).
  std::vector<std::string> earlier = good;
  earlier[1] = "0.001000" + good[1].substr(8);
  ASSERT_TRUE(decode_fitted(earlier, &out));
  EXPECT_EQ(out.w[0], fsrs::kInitStabilityMin);
}

}  // namespace
