// SPDX-License-Identifier: MIT
// Where the editor and practice find the database: the directory named,
// else DERADU_DIR, else the working directory when it holds one, else
// $XDG_DATA_HOME/deradu or ~/.local/share/deradu when that does, in real
// temporary directories with symlinks among them; and what the real
// programs say when there is none.
#include "dbfiles/database_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "dbfiles/sample.h"
#include "dbfiles/schema.h"
#include "support/command.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A database of one table's files: enough to be found.
void one_table(const std::string& dir, const std::string& name = "qv_topic") {
  fs::create_directories(dir);
  std::string error;
  ASSERT_TRUE(create_table(dir, *find_table(name), &error)) << error;
}

}  // namespace

TEST(DatabaseDir, TheNamedThenTheEnvironmentThenHereThenTheDataHome) {
  TempDir root;
  const std::string r = fs::canonical(root.path()).string();
  for (const char* d : {"empty", "named", "xdg/deradu", "home/.local/share/deradu", "relxdg"})
    fs::create_directories(r + "/" + d);
  one_table(r + "/withdb");
  one_table(r + "/xdgdb/deradu");
  one_table(r + "/homedb/.local/share/deradu", "qv_niv");
  fs::create_directory_symlink(r + "/withdb", r + "/link");
  // A database whose file names are upper case, as the DOS names have them.
  one_table(r + "/upper");
  fs::rename(r + "/upper/qv_topic.db", r + "/upper/QV_TOPIC.DB");
  // A "deradu" that is a file, not a directory.
  fs::create_directories(r + "/xdgfile");
  write_file_bytes(r + "/xdgfile/deradu", "not a directory");

  const std::optional<std::string> unset;
  struct Case {
    const char* what;
    std::string cwd;
    const char* operand;
    std::optional<std::string> deradu_dir, xdg, home;
    std::string chosen;
    bool found;
    std::vector<std::string> looked;
  } cases[] = {
      {"here holds one",
       r + "/withdb",
       nullptr,
       unset,
       r + "/xdgdb",
       r + "/homedb",
       r + "/withdb",
       true,
       {r + "/withdb"}},
      {"here holds none: the XDG one",
       r + "/empty",
       nullptr,
       unset,
       r + "/xdgdb",
       r + "/homedb",
       r + "/xdgdb/deradu",
       true,
       {r + "/empty", r + "/xdgdb/deradu"}},
      {"no XDG_DATA_HOME: the one in HOME",
       r + "/empty",
       nullptr,
       unset,
       unset,
       r + "/homedb",
       r + "/homedb/.local/share/deradu",
       true,
       {r + "/empty", r + "/homedb/.local/share/deradu"}},
      {"a relative XDG_DATA_HOME is ignored",
       r + "/empty",
       nullptr,
       unset,
       "relxdg",
       r + "/homedb",
       r + "/homedb/.local/share/deradu",
       true,
       {r + "/empty", r + "/homedb/.local/share/deradu"}},
      {"an empty data home: here",
       r + "/empty",
       nullptr,
       unset,
       r + "/xdg",
       r + "/homedb",
       r + "/empty",
       false,
       {r + "/empty", r + "/xdg/deradu"}},
      {"a data home that is a file: here",
       r + "/empty",
       nullptr,
       unset,
       r + "/xdgfile",
       unset,
       r + "/empty",
       false,
       {r + "/empty", r + "/xdgfile/deradu"}},
      {"no data home at all",
       r + "/empty",
       nullptr,
       unset,
       unset,
       unset,
       r + "/empty",
       false,
       {r + "/empty"}},
      {"DERADU_DIR before here",
       r + "/withdb",
       nullptr,
       r + "/named",
       r + "/xdgdb",
       unset,
       r + "/named",
       false,
       {r + "/named"}},
      {"an empty DERADU_DIR is none",
       r + "/empty",
       nullptr,
       "",
       r + "/xdgdb",
       unset,
       r + "/xdgdb/deradu",
       true,
       {r + "/empty", r + "/xdgdb/deradu"}},
      {"the operand before DERADU_DIR",
       r + "/empty",
       "../withdb",
       r + "/named",
       unset,
       unset,
       r + "/withdb",
       true,
       {r + "/withdb"}},
      {"a symlink to a directory is followed",
       r + "/empty",
       "../link",
       unset,
       unset,
       unset,
       r + "/withdb",
       true,
       {r + "/withdb"}},
      {"file names in upper case",
       r + "/upper",
       nullptr,
       unset,
       unset,
       unset,
       r + "/upper",
       true,
       {r + "/upper"}},
  };
  const fs::path start = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv a("DERADU_DIR", c.deradu_dir), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    fs::current_path(c.cwd);
    DatabaseDir dir;
    std::string error;
    ASSERT_TRUE(enter_database_dir(c.operand, &dir, &error)) << error;
    EXPECT_EQ(fs::current_path().string(), c.chosen);
    EXPECT_EQ(dir.shown, c.chosen);
    EXPECT_EQ(dir.found, c.found);
    EXPECT_EQ(dir.looked, c.looked);
    EXPECT_EQ(database_here(), c.found);
    fs::current_path(start);
  }
}

TEST(DatabaseDir, ANamedDirectoryThatCannotBeEnteredLeavesTheWorkingDirectory) {
  TempDir root;
  const std::string r = fs::canonical(root.path()).string();
  write_file_bytes(r + "/file", "x");
  fs::create_symlink(r + "/nowhere", r + "/dangling");
  const fs::path start = fs::current_path();
  struct Case {
    const char* operand;
    std::optional<std::string> deradu_dir;
    std::string said;
  } cases[] = {
      {"/no/such/dir", std::nullopt, "/no/such/dir: No such file or directory"},
      {nullptr, r + "/file", "DERADU_DIR=" + r + "/file: Not a directory"},
      {nullptr, r + "/dangling", "DERADU_DIR=" + r + "/dangling: No such file or directory"},
      {"/tmp/\x1b[31mred", std::nullopt, "/tmp/\\x1B[31mred: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    ScopedEnv e("DERADU_DIR", c.deradu_dir);
    DatabaseDir dir;
    std::string error;
    EXPECT_FALSE(enter_database_dir(c.operand, &dir, &error));
    EXPECT_EQ(error.rfind(c.said, 0), 0u) << error;
    EXPECT_EQ(fs::current_path(), start);
  }
}

// The real programs, from a directory without a database: practice says
// where it looked and refuses before any screen; with the database in the
// data home it finds it (and then wants a terminal); the editor keeps its
// own message and adds where it looked and how to make one.
TEST(DatabaseDir, WhatTheProgramsSayWhereThereIsNone) {
  TempDir root;
  const std::string r = fs::canonical(root.path()).string();
  fs::create_directories(r + "/empty");
  fs::create_directories(r + "/home");
  const std::string env = "cd '" + r + "/empty' && env -u DERADU_DIR -u XDG_DATA_HOME HOME='" + r + "/home' ";
  CommandResult none = run_shell(env + VU_DIZ_BIN + " practice </dev/null");
  EXPECT_EQ(none.status, 2) << none.out;
  EXPECT_NE(
      none.out.find("looked for the database in " + r + "/empty and " + r + "/home/.local/share/deradu"),
      std::string::npos)
      << none.out;
  EXPECT_NE(none.out.find("vu_diz sample DIR"), std::string::npos) << none.out;
  std::string error;
  fs::create_directories(r + "/home/.local/share/deradu");
  ASSERT_TRUE(make_sample_database(r + "/home/.local/share/deradu", &error)) << error;
  CommandResult found = run_shell(env + VU_DIZ_BIN + " practice </dev/null");
  EXPECT_EQ(found.status, 1) << found.out;
  EXPECT_NE(found.out.find("must be a terminal"), std::string::npos) << found.out;
  fs::remove_all(r + "/home/.local");

  PtyResult editor = run_in_pty(env + "TERM=xterm " + DERADU_BIN + " 2>'" + r + "/stderr'",
                                {{"SELECTION", "1"}, {"missing", "x"}});
  EXPECT_EQ(editor.status, 1) << editor.out;
  const std::string said = read_file_bytes(r + "/stderr");
  EXPECT_NE(said.find("Database Files missing...please check directory."), std::string::npos) << said;
  EXPECT_NE(
      said.find("deradu: looked for the database in " + r + "/empty and " + r + "/home/.local/share/deradu."),
      std::string::npos)
      << said;
  EXPECT_NE(said.find("`vu_diz create DIR`"), std::string::npos) << said;
  EXPECT_GT(said.find("deradu: looked"), said.find("Database Files missing")) << "its own message first";
}

// A scoped change of the working directory goes back by a handle: to the
// same directory when its name changed meanwhile; a directory that cannot
// be entered leaves the working directory as it was; scopes nest.
TEST(DatabaseDir, AScopedDirectoryGoesBackToTheSameDirectory) {
  TempDir top;
  const fs::path old = fs::current_path();
  fs::create_directories(top.file("start"));
  fs::create_directories(top.file("work/inner"));
  fs::current_path(top.file("start"));
  {
    ScopedDir in(top.file("work"));
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(fs::current_path(), fs::path(top.file("work")));
    fs::rename(top.file("start"), top.file("moved"));
    {
      ScopedDir inner("inner");
      ASSERT_TRUE(inner.ok());
      EXPECT_EQ(fs::current_path(), fs::path(top.file("work/inner")));
      ScopedDir nowhere(top.file("missing"));
      EXPECT_FALSE(nowhere.ok());
      EXPECT_EQ(fs::current_path(), fs::path(top.file("work/inner")));
    }
    EXPECT_EQ(fs::current_path(), fs::path(top.file("work")));
  }
  EXPECT_EQ(fs::current_path(), fs::path(top.file("moved")));
  fs::current_path(old);
}
