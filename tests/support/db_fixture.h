// SPDX-License-Identifier: MIT
// A test fixture for the record manager: a temporary working directory (the
// DOS drive C:), helpers that make tables on disk, and at the end every
// table closed and the library shut down.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "dbfiles/schema.h"
#include "platform/seam.h"
#include "recmgr/check.h"
#include "recmgr/recmgr.h"
#include "support/temp_dir.h"

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    pf_fault_clear();
  }
  void TearDown() override {
    pf_fault_clear();
    pf_clear_drive_double();
    db_closeall();
    std::filesystem::current_path(old_);
  }
  // Makes the four tables of a verse database in the working directory.
  void make_verse_database() {
    for (const TableDef& t : verse_tables()) {
      std::string error;
      ASSERT_TRUE(create_table(".", t, &error)) << error;
    }
  }
  void make_table(const TableDef& t) {
    std::string error;
    ASSERT_TRUE(create_table(".", t, &error)) << error;
  }
  // The whole-table checker's first complaint, or "".
  static std::string check(DbTable* t) {
    std::vector<std::string> p;
    db_check(t, &p);
    return p.empty() ? "" : p[0];
  }
  // Reads the current record of an index as strings.
  static std::vector<std::string> read(DbTable* t, DbIndex* i) {
    int16_t len = 0;
    EXPECT_EQ(db_reclen(t, i, &len), 1);
    std::vector<char> buf(static_cast<size_t>(len) + 1);
    std::vector<char*> f(static_cast<size_t>(t->field_count) + 1);
    EXPECT_EQ(db_read(t, i, f.data(), buf.data(), static_cast<int16_t>(len + 1)), 1);
    std::vector<std::string> out;
    for (int k = 0; k < t->field_count; ++k)
      out.push_back(f[static_cast<size_t>(k)] ? f[static_cast<size_t>(k)] : "<null>");
    return out;
  }
  static int16_t add(DbTable* t, DbIndex* i, std::vector<std::string> v) {
    std::vector<const char*> p;
    for (const std::string& s : v) p.push_back(s.c_str());
    return db_add(t, i, p.data());
  }
  static int16_t update(DbTable* t, DbIndex* i, std::vector<std::string> v) {
    std::vector<const char*> p;
    for (const std::string& s : v) p.push_back(s.c_str());
    return db_update(t, i, p.data());
  }
  static int16_t find(DbTable* t, DbIndex* i, std::vector<std::string> v) {
    std::vector<const char*> p;
    for (const std::string& s : v) p.push_back(s.c_str());
    return db_find(t, i, p.data());
  }
  TempDir dir;

 private:
  std::filesystem::path old_;
};
