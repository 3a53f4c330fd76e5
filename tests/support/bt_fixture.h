// SPDX-License-Identifier: MIT
// A test fixture for the B-tree library: a temporary directory, a clean
// fault seam, and at the end no page left pinned and the library shut down.
#pragma once

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "btree/internal.h"
#include "common/list.h"
#include "platform/seam.h"
#include "support/index_image.h"
#include "support/temp_dir.h"

class BtFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    bt_errno = bt_errdetail = bt_lastop = 0;
    pf_fault_clear();
  }
  void TearDown() override {
    pf_fault_clear();
    if (g_bt.pool != nullptr) {
      EXPECT_EQ(pool_pinned_count(g_bt.pool), 0) << "a page stayed pinned";
      bt_shutdown();
    }
  }
  // Opens path after making the pool if there is none.
  BtTree* open(const std::string& path, BtCompare compare = nullptr) {
    if (g_bt.pool == nullptr) {
      EXPECT_EQ(bt_init(5, 512), 1);
    }
    return bt_open(path.c_str(), compare);
  }
  void expect_codes(int16_t err, int16_t detail) {
    EXPECT_EQ(bt_errno, err);
    EXPECT_EQ(bt_errdetail, detail);
  }
  TempDir dir;
};
