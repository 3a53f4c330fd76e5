// SPDX-License-Identifier: MIT
// vu_diz check and dump over a write-ahead log that a program left when it
// stopped: dump --log shows its records as they lie, check says what it
// holds (the commits, the torn tail) and recovers it, and a log that cannot
// be recovered (planted, cut inside its header, of another group) is named
// and refused with the tables as they were, never half replayed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "dbfiles/schema.h"
#include "recmgr/recmgr.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace {

CommandResult vu_diz(const std::string& args) {
  return run_shell(std::string(VU_DIZ_BIN) + " " + args);
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Makes the verse tables in dir, then, in a child that stops as a kill -9
// would (no close), commits a topic and its first verse through the log
// and then adds `more` verses that are never committed (the pool's
// evictions put some of them into the log, after the commit).
void leave_a_log(const std::string& dir, int more) {
  std::string error;
  for (const TableDef& t : verse_tables()) ASSERT_TRUE(create_table(dir, t, &error)) << error;
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.c_str()) != 0) _exit(3);
    use_table_groups();
    DbTable* topics = db_open("qv_topic");
    DbTable* verses = db_open("qv_kjv");
    const char* topic[] = {"Faith", "1", ""};
    const char* first[] = {"1", "Faith", "Heb 11:1", "Now faith is the substance of things hoped for"};
    if (topics == nullptr || verses == nullptr || db_add(topics, nullptr, topic) != 1 ||
        db_add(verses, nullptr, first) != 1 || db_flush(verses) != 1)
      _exit(4);
    for (int n = 2; n < 2 + more; ++n) {
      const std::string number = std::to_string(n), text(200, static_cast<char>('a' + n % 26));
      const char* f[] = {number.c_str(), "Faith", "Heb 11:6", text.c_str()};
      if (db_add(verses, nullptr, f) != 1) _exit(5);
    }
    _exit(0);  // no flush, no close: as a kill -9
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(std::filesystem::exists(dir + "/QV_KJV.LOG"));
}

// The verse lines of vu_diz export (its header line left out).
size_t exported_verses(const std::string& dir) {
  const CommandResult r = vu_diz("export " + dir);
  EXPECT_EQ(r.status, 0) << r.out;
  size_t lines = 0;
  for (char c : r.out) lines += c == '\n' ? 1 : 0;
  return lines > 0 ? lines - 1 : 0;
}

}  // namespace

TEST(LogTools, DumpShowsTheRecordsAndCheckRecoversTheCommitsOnly) {
  TempDir dir;
  leave_a_log(dir.path(), 60);
  const std::string before = read_file_bytes(dir.file("QV_KJV.LOG"));
  const CommandResult dump = vu_diz("dump " + dir.path() + " --log");
  EXPECT_EQ(dump.status, 0) << dump.out;
  for (const char* part :
       {"== QV_KJV.LOG", "QV_KJV.LOG offset 0: header copy 0: version 1", "file 0 QV_KJV.DB",
        "transaction 1 write QV_KJV.DB offset", "transaction 1 commit after", "transaction 2 write",
        "1 committed transactions", "== QV_NIV.LOG\nno log"})
    EXPECT_TRUE(has(dump.out, part)) << part << "\n" << dump.out;
  EXPECT_EQ(read_file_bytes(dir.file("QV_KJV.LOG")), before) << "dump --log wrote the log";
  EXPECT_EQ(vu_diz("dump " + dir.path() + " --log --page 0").status, 2);

  const CommandResult check = vu_diz("check " + dir.path());
  EXPECT_EQ(check.status, 0) << check.out;
  for (const char* part : {"QV_KJV.LOG: a write-ahead log left by a program that stopped; recovered",
                           "QV_KJV.LOG offset 1024: 1 committed transaction not yet in the files",
                           "bytes after the last commit", "recovery drops them", "No problems found"})
    EXPECT_TRUE(has(check.out, part)) << part << "\n" << check.out;
  EXPECT_FALSE(std::filesystem::exists(dir.file("QV_KJV.LOG")));
  EXPECT_EQ(exported_verses(dir.path()), 1u) << "only the committed verse";
  const CommandResult again = vu_diz("check " + dir.path());
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_FALSE(has(again.out, "write-ahead log")) << again.out;
}

// Logs that cannot be recovered: each is named by check, which refuses and
// changes no table file, and so does every writer (import here).
TEST(LogTools, ALogThatCannotBeRecoveredIsNamedAndRefused) {
  struct Case {
    const char* what;
    void (*spoil)(const std::string& dir);
    const char* check_says;
    const char* translation;  // whose import must refuse
  } cases[] = {
      {"planted", [](const std::string& d) { write_file_bytes(d + "/QV_KJV.LOG", std::string(4096, 'x')); },
       "is no log", "KJV"},
      {"cut inside its header",
       [](const std::string& d) {
         write_file_bytes(d + "/QV_KJV.LOG", read_file_bytes(d + "/QV_KJV.LOG").substr(0, 300));
       },
       "QV_KJV.LOG offset 0", "KJV"},
      {"of another group",
       [](const std::string& d) { std::filesystem::rename(d + "/QV_KJV.LOG", d + "/QV_NIV.LOG"); },
       "QV_NIV.LOG: its header names QV_KJV.DB", "NIV"},
      {"of another database, whose table is longer",
       [](const std::string& d) {
         TempDir other;
         ASSERT_EQ(vu_diz("sample " + other.path()).status, 0);
         std::filesystem::copy_file(other.file("qv_kjv.db"), d + "/qv_kjv.db",
                                    std::filesystem::copy_options::overwrite_existing);
         std::filesystem::copy_file(other.file("qv_kjv.idx"), d + "/qv_kjv.idx",
                                    std::filesystem::copy_options::overwrite_existing);
       },
       "QV_KJV.DB is not the file this log was made for", "KJV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    leave_a_log(dir.path(), 0);
    c.spoil(dir.path());
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      files[e.path().filename().string()] = read_file_bytes(e.path().string());
    const CommandResult check = vu_diz("check " + dir.path());
    EXPECT_EQ(check.status, 2) << check.out;
    EXPECT_TRUE(has(check.out, "which cannot be recovered")) << check.out;
    EXPECT_TRUE(has(check.out, c.check_says)) << check.out;
    EXPECT_TRUE(has(check.out, "its write-ahead log cannot be recovered")) << check.out;
    for (const auto& [name, bytes] : files)
      EXPECT_EQ(read_file_bytes(dir.file(name)), bytes) << name << " changed by a refused check";
    const CommandResult import = vu_diz("import /dev/null " + dir.path() + " --translation " + c.translation);
    EXPECT_EQ(import.status, 2) << import.out;
    for (const auto& [name, bytes] : files)
      EXPECT_EQ(read_file_bytes(dir.file(name)), bytes) << name << " changed by a refused import";
  }
}
