// SPDX-License-Identifier: MIT
// Work on the tables of a database directory from a test: the directory is
// the working directory while the work runs (the tables are found by DOS
// names there), then every table is closed and the old working directory
// is back, also when a fatal assertion ends the work early.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "recmgr/recmgr.h"

// Runs `work` in dir as above.
inline void in_tables_of(const std::string& dir, const std::function<void()>& work) {
  struct Back {
    std::filesystem::path old = std::filesystem::current_path();
    Back() = default;
    Back(const Back&) = delete;
    Back& operator=(const Back&) = delete;
    ~Back() {
      db_closeall();
      std::filesystem::current_path(old);
    }
  } back;
  std::filesystem::current_path(dir);
  work();
}

// Deletes the topic `name` from the KJV topic table in dir and leaves its
// verses, as a cut between the two tables' writes (or a failing disk in a
// topic's delete) leaves them.
inline void delete_topic(const std::string& dir, const char* name) {
  in_tables_of(dir, [&] {
    DbTable* t = db_open("qv_topic");
    DbIndex* i = db_index(t, "qv_topic");
    const char* key[] = {name, nullptr};
    ASSERT_EQ(db_find(t, i, key), DB_EXACT) << name;
    ASSERT_EQ(db_delete(t, i), 1) << name;
  });
}

// Adds verse records (number, topic, reference, text) to the KJV verse
// table in dir as they are, past every rule of the programs.
inline void add_verses(const std::string& dir, const std::vector<std::vector<std::string>>& verses) {
  in_tables_of(dir, [&] {
    DbTable* v = db_open("qv_kjv");
    ASSERT_NE(v, nullptr);
    for (const std::vector<std::string>& fields : verses) {
      std::vector<const char*> f;
      for (const std::string& x : fields) f.push_back(x.c_str());
      f.push_back(nullptr);
      ASSERT_EQ(db_add(v, nullptr, f.data()), 1) << fields[0];
    }
  });
}
