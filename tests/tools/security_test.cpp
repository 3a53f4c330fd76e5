// SPDX-License-Identifier: MIT
// vu_diz against a hostile file system: a name swapped for a symlink while
// the program is held at its open (strace holds the open, the test swaps,
// so that the race is certain), outputs that name the database or are not
// regular files, and a run as root on files that another user owns.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "dbfiles/sample.h"
#include "dbfiles/schema.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

CommandResult vu_diz(const std::string& args) {
  return run_shell(std::string(VU_DIZ_BIN) + " " + args);
}

bool have_strace() {
  return run_shell("strace -V").status == 0;
}

void empty_database(const std::string& dir) {
  std::string error;
  for (const TableDef& t : verse_tables()) ASSERT_TRUE(create_table(dir, t, &error)) << error;
}

struct HeldRun {
  CommandResult result;
  bool held = false;  // the open was reached, and swap() ran while it was held
};

// Runs `command` in `cwd` under strace, which holds the program's first
// call of `syscall` on a name among `paths` (as the program writes it) for
// a few seconds: before the call (on_exit false) or after it has run. Once
// the program is held there (strace has logged the call, and for a hold
// after the call a moment has passed for it to run), swap() runs. Then the
// program goes on.
HeldRun run_held_at(const std::string& syscall, bool on_exit, const std::string& cwd,
                    const std::vector<std::string>& paths, const std::string& command,
                    const std::function<void()>& swap) {
  TempDir log_dir;
  const std::string log = log_dir.file("strace.log");
  std::string watch;
  for (const std::string& p : paths) watch += " -P " + p;
  HeldRun run;
  std::thread child([&] {
    // LeakSanitizer cannot run under ptrace: leaks are for the runs without strace.
    run.result =
        run_shell("cd " + cwd + " && ASAN_OPTIONS=detect_leaks=0 strace -qq -o " + log +
                  " -e trace=" + syscall + " -e inject=" + syscall +
                  (on_exit ? ":delay_exit" : ":delay_enter") + "=4000000:when=1" + watch + " " + command);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (fs::exists(log, ec)) {
      std::string text = read_file_bytes(log);
      bool seen = false;
      for (const std::string& p : paths) seen = seen || text.find("\"" + p + "\"") != std::string::npos;
      if (seen) {
        if (on_exit) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        swap();
        run.held = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child.join();
  return run;
}

HeldRun run_held_at_open(const std::string& cwd, const std::vector<std::string>& paths,
                         const std::string& command, const std::function<void()>& swap) {
  return run_held_at("openat", false, cwd, paths, command, swap);
}

// The openat calls strace logged, in order.
std::vector<std::string> openat_calls(const std::string& log) {
  std::vector<std::string> calls;
  std::string text = read_file_bytes(log);
  for (size_t at = text.find("openat("); at != std::string::npos; at = text.find("openat(", at + 1))
    calls.push_back(text.substr(at, text.find('\n', at) - at));
  return calls;
}

// Runs `command` in `cwd` under strace, which holds its k-th openat (from
// 1) for a moment; swap() runs while it is held.
HeldRun run_held_at_call(int k, const std::string& cwd, const std::string& command,
                         const std::function<void()>& swap) {
  TempDir log_dir;
  const std::string log = log_dir.file("strace.log");
  HeldRun run;
  std::thread child([&] {
    run.result = run_shell("cd " + cwd + " && ASAN_OPTIONS=detect_leaks=0 strace -qq -o " + log +
                           " -e trace=openat -e inject=openat:delay_enter=400000:when=" + std::to_string(k) +
                           " " + command);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!run.held && std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (fs::exists(log, ec) && openat_calls(log).size() >= static_cast<size_t>(k)) {
      swap();
      run.held = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child.join();
  return run;
}

}  // namespace

// export --output DIR/LEAF run by root, where DIR is a folder of another
// user's, who swaps it for a symlink of theirs to another directory while
// the export is held at each of the opens it makes from its first look at
// the output on: to a directory of root's alone, and to the database's own
// directory (LEAF being a table's name). Nothing there is ever written; the
// export writes into the folder it opened, or refuses.
TEST(Security, AnOutputsFolderSwappedAtAnyOpenLeadsNothingElsewhere) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a symlink of another user's";
  TempDir work, private_dir;
  std::string error;
  const std::string db = work.file("db");
  fs::create_directory(db);
  ASSERT_TRUE(make_sample_database(db, &error)) << error;
  write_file_bytes(private_dir.file("out.tsv"), "root's own\n");
  struct Case {
    std::string target, leaf;
  };
  for (const Case& c : {Case{private_dir.path(), "out.tsv"}, Case{db, "qv_kjv.db"}}) {
    const std::string dir = work.file("dir"), moved = work.file("dir.old"),
                      target_file = c.target + "/" + c.leaf;
    fs::create_directory(dir);
    const std::string theirs = read_file_bytes(target_file);
    const std::string command =
        std::string(VU_DIZ_BIN) + " export db --output dir/" + c.leaf + " </dev/null >/dev/null";
    auto reset = [&] {
      std::error_code ec;
      if (fs::is_symlink(dir, ec)) fs::remove(dir);
      if (fs::exists(moved, ec)) fs::rename(moved, dir);
      write_file_bytes(dir + "/" + c.leaf, "plain\n");
    };
    reset();
    // Where the output's writing starts among the opens: its first look at
    // the folder.
    TempDir log_dir;
    ASSERT_EQ(run_shell("cd " + work.path() + " && ASAN_OPTIONS=detect_leaks=0 strace -qq -o " +
                        log_dir.file("log") + " -e trace=openat " + command)
                  .status,
              0);
    const std::vector<std::string> calls = openat_calls(log_dir.file("log"));
    size_t first = 0;
    while (first < calls.size() && calls[first].find("\"dir") == std::string::npos) ++first;
    ASSERT_LT(first, calls.size());
    for (size_t k = first + 1; k <= calls.size(); ++k) {
      reset();
      HeldRun run = run_held_at_call(static_cast<int>(k), work.path(), command, [&] {
        fs::rename(dir, moved);
        fs::create_directory_symlink(c.target, dir);
        ASSERT_EQ(::lchown(dir.c_str(), 65534, 65534), 0);
      });
      ASSERT_TRUE(run.held) << k;
      EXPECT_EQ(read_file_bytes(target_file), theirs) << c.leaf << " at open " << k << ": " << calls[k - 1];
      EXPECT_TRUE(run.result.status == 0 || run.result.status == 2) << run.result.out;
      if (run.result.status == 0) {
        EXPECT_EQ(read_file_bytes(moved + "/" + c.leaf).rfind("topic\t", 0), 0u) << k << ": " << calls[k - 1];
      }
    }
    reset();
    fs::remove_all(dir);
  }
  EXPECT_EQ(vu_diz("check " + db).status, 0);
}

// Root's export and import never go through a symlink that another user
// owns, as a folder or as the file named: the user's link to a file of
// root's alone is refused, never read or written. Root's own links, the
// process's own descriptors (/dev/stdin, /dev/fd/N from a shell's
// <(command)) and "-" are inputs as before.
TEST(Security, RootNeverFollowsAnotherUsersSymlink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a symlink of another user's";
  TempDir db, user, private_dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(db.path(), &error)) << error;
  const std::string secret = private_dir.file("secret.tsv"), out = private_dir.file("out.tsv");
  write_file_bytes(secret, "topic\tnumber\treference\ttext\nFaith\t60\tJohn 4:1\tROOT-ONLY-SECRET\n");
  write_file_bytes(out, "root's own\n");
  auto their_link = [&](const std::string& to, const std::string& name) {
    fs::create_symlink(to, user.file(name));
    ASSERT_EQ(::lchown(user.file(name).c_str(), 65534, 65534), 0);
  };
  their_link(secret, "verses.tsv");
  their_link(private_dir.path(), "folder");
  const std::string before = read_file_bytes(db.file("qv_kjv.db"));
  for (const std::string& input : {user.file("verses.tsv"), user.file("folder") + "/secret.tsv"}) {
    for (const char* practice : {"", " --practice"}) {
      CommandResult r = vu_diz("import " + input + " " + db.path() + practice);
      EXPECT_EQ(r.status, 2) << input << practice << "\n" << r.out;
      EXPECT_NE(r.out.find("a symlink that another user owns"), std::string::npos) << r.out;
    }
  }
  EXPECT_EQ(read_file_bytes(db.file("qv_kjv.db")), before);
  CommandResult w = vu_diz("export " + db.path() + " --output " + user.file("folder") + "/out.tsv");
  EXPECT_EQ(w.status, 2) << w.out;
  EXPECT_NE(w.out.find("a symlink that another user owns"), std::string::npos) << w.out;
  EXPECT_EQ(read_file_bytes(out), "root's own\n");

  // A file of theirs swapped for their link while root's import is held at
  // its open: refused too.
  if (have_strace()) {
    write_file_bytes(user.file("plain.tsv"), "topic\tnumber\treference\ttext\n");
    HeldRun run = run_held_at_open(
        user.path(), {user.file("plain.tsv"), "plain.tsv"},
        std::string(VU_DIZ_BIN) + " import " + user.file("plain.tsv") + " " + db.path(), [&] {
          fs::remove(user.file("plain.tsv"));
          their_link(secret, "plain.tsv");
        });
    ASSERT_TRUE(run.held) << run.result.out;
    EXPECT_EQ(run.result.status, 2) << run.result.out;
    EXPECT_EQ(read_file_bytes(db.file("qv_kjv.db")), before);
  }

  // Root's own link, its own descriptors, and standard input.
  fs::create_symlink(secret, user.file("mine.tsv"));
  const std::string bin = std::string(VU_DIZ_BIN) + " import ";
  for (const std::string& c : {bin + user.file("mine.tsv"), bin + "<(cat " + secret + ")",
                               bin + "/dev/stdin <" + secret, "cat " + secret + " | " + bin + "-"}) {
    CommandResult r = run_shell("bash -c '" + c + " " + db.path() + " --dry-run'");
    EXPECT_EQ(r.status, 0) << c << "\n" << r.out;
    EXPECT_NE(r.out.find("Would add 0 topics and 1 verses"), std::string::npos) << c << "\n" << r.out;
  }
}

// A root import into another user's database, killed once its log is made
// (at the log's removal): the log left behind is that user's, with the
// table's mode, and their next import recovers it and goes on.
TEST(Security, ALogMadeByRootIsTheTableOwners) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  TempDir work;
  const std::string db = work.file("db");
  std::string error;
  fs::create_directory(db);
  ASSERT_TRUE(make_sample_database(db, &error)) << error;
  write_file_bytes(work.file("a.tsv"),
                   "topic\tnumber\treference\ttext\nHope\t1\tPs 42:11\tHope thou in God.\n");
  write_file_bytes(work.file("b.tsv"),
                   "topic\tnumber\treference\ttext\nHope\t2\tRom 15:13\tThe God of hope.\n");
  ASSERT_EQ(run_shell("chown -R 65534:65534 " + work.path() + " && chmod 0640 " + db + "/qv_kjv.db").status,
            0);
  CommandResult killed = run_shell(
      "cd " + work.path() + " && ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null " +
      "-e trace=unlinkat -e inject=unlinkat:signal=SIGKILL:when=1 " + VU_DIZ_BIN + " import a.tsv db");
  EXPECT_NE(killed.status, 0) << killed.out;
  std::string log;
  for (const auto& e : fs::directory_iterator(db))
    if (e.path().extension() == ".LOG" || e.path().extension() == ".log") log = e.path();
  ASSERT_FALSE(log.empty()) << "the kill came before the log was made\n" << killed.out;
  struct stat st;
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  CommandResult theirs =
      run_shell("cd " + work.path() + " && setpriv --reuid=65534 --regid=65534 --clear-groups " + VU_DIZ_BIN +
                " import b.tsv db");
  EXPECT_EQ(theirs.status, 0) << theirs.out;
  CommandResult out = vu_diz("export " + db);
  EXPECT_NE(out.out.find("Hope thou in God."), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("The God of hope."), std::string::npos) << out.out;
}

// Something planted at the log's name, or a log of another user's: every
// tool refuses with status 2, naming the file and what is wrong with it.
TEST(Security, APlantedLogIsNamedWithWhatIsWrong) {
  TempDir work, elsewhere;
  const std::string db = work.file("db");
  std::string error;
  fs::create_directory(db);
  ASSERT_TRUE(make_sample_database(db, &error)) << error;
  write_file_bytes(work.file("in.tsv"),
                   "topic\tnumber\treference\ttext\nHope\t1\tPs 42:11\tHope thou in God.\n");
  write_file_bytes(elsewhere.file("passwd"), "root:x:0:0::/root:/bin/sh\n");
  struct Plant {
    std::string name, what;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Plant> plants = {
      {"QV_KJV.LOG", "is a symlink (never followed)",
       [&](const std::string& p) { fs::create_symlink(elsewhere.file("passwd"), p); }},
      {"qv_kjv.log", "is a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"QV_KJV.LOG", "is a directory", [](const std::string& p) { fs::create_directory(p); }},
  };
  for (const Plant& p : plants) {
    p.make(db + "/" + p.name);
    for (const char* c : {"import in.tsv db", "export db", "check db", "rebuild db"}) {
      CommandResult r =
          run_shell("cd " + work.path() + " && timeout 20 " + VU_DIZ_BIN + " " + c + " </dev/null");
      EXPECT_EQ(r.status, 2) << c << "\n" << r.out;
      EXPECT_NE(r.out.find(p.name + ", the write-ahead log of qv_topic, " + p.what), std::string::npos)
          << c << "\n"
          << r.out;
      EXPECT_EQ(r.out.find("record manager error"), std::string::npos) << c << "\n" << r.out;
    }
    fs::remove_all(db + "/" + p.name);
  }
  EXPECT_EQ(read_file_bytes(elsewhere.file("passwd")), "root:x:0:0::/root:/bin/sh\n");
  // A FIFO in a table's place: named as such, never waited on.
  fs::rename(db + "/qv_kjv.db", work.file("kept.db"));
  ASSERT_EQ(::mkfifo((db + "/qv_kjv.db").c_str(), 0600), 0);
  for (const char* c : {"import in.tsv db", "export db", "check db"}) {
    CommandResult r = run_shell("cd " + work.path() + " && timeout 20 " + VU_DIZ_BIN + " " + std::string(c) +
                                " </dev/null");
    EXPECT_EQ(r.status, 2) << c << "\n" << r.out;
    EXPECT_NE(r.out.find("qv_kjv.db is a FIFO"), std::string::npos) << c << "\n" << r.out;
  }
  fs::remove(db + "/qv_kjv.db");
  fs::rename(work.file("kept.db"), db + "/qv_kjv.db");
  if (::geteuid() != 0) return;
  // A log of root's in another user's database, that user's import.
  write_file_bytes(db + "/QV_KJV.LOG", "not theirs");
  ASSERT_EQ(::chmod((db + "/QV_KJV.LOG").c_str(), 0600), 0);
  ASSERT_EQ(run_shell("chown 65534:65534 " + work.path() + " " + work.file("in.tsv") +
                      " && chown -R 65534:65534 " + db + " && chown 0:0 " + db + "/QV_KJV.LOG")
                .status,
            0);
  CommandResult r =
      run_shell("cd " + work.path() + " && setpriv --reuid=65534 --regid=65534 --clear-groups " + VU_DIZ_BIN +
                " import in.tsv db");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("QV_KJV.LOG, the write-ahead log of qv_topic, is owned by another user (uid 0)"),
            std::string::npos)
      << r.out;
}

// create, create --force and sample run by root in another user's
// directory make that user's tables, which they can then open and write.
TEST(Security, TablesRootMakesInAUsersDirectoryAreTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  TempDir work;
  const std::string db = work.file("db"), other = work.file("other");
  fs::create_directory(db);
  fs::create_directory(other);
  write_file_bytes(work.file("in.tsv"),
                   "topic\tnumber\treference\ttext\nHope\t1\tPs 42:11\tHope thou in God.\n");
  ASSERT_EQ(run_shell("chown -R 65534:65534 " + work.path()).status, 0);
  for (const std::string& c : {"create " + db, "create --force " + db, "sample " + other}) {
    CommandResult r = vu_diz(c);
    ASSERT_EQ(r.status, 0) << c << "\n" << r.out;
    for (const std::string& d : {db, other})
      for (const auto& e : fs::directory_iterator(d)) {
        if (e.path().string().find(".bak") != std::string::npos) continue;  // the old files, moved aside
        struct stat st;
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << c << ": " << e.path();
        EXPECT_EQ(st.st_gid, 65534u) << c << ": " << e.path();
      }
  }
  CommandResult theirs =
      run_shell("cd " + work.path() + " && setpriv --reuid=65534 --regid=65534 --clear-groups " + VU_DIZ_BIN +
                " import in.tsv db");
  EXPECT_EQ(theirs.status, 0) << theirs.out;
}

// export --output FILE where FILE is a FIFO, swapped for a symlink to a
// file of another's while export is held at its open: nothing reaches the
// file the symlink leads to, and a FIFO is refused at once, never waited on.
TEST(Security, AnOutputSwappedForASymlinkAtItsOpenWritesNothingThroughIt) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir db, shared, elsewhere;
  std::string error;
  ASSERT_TRUE(make_sample_database(db.path(), &error)) << error;
  const std::string victim = elsewhere.file("passwd");
  write_file_bytes(victim, "root:x:0:0::/root:/bin/sh\n");
  const std::string out = shared.file("out.tsv");
  ASSERT_EQ(::mkfifo(out.c_str(), 0666), 0);
  // The output's folder is opened first, then its name looked at there.
  HeldRun run = run_held_at_open(
      shared.path(), {out, "out.tsv"},
      std::string(VU_DIZ_BIN) + " export " + db.path() + " --output " + out + " </dev/null", [&] {
        fs::remove(out);
        fs::create_symlink(victim, out);
      });
  ASSERT_TRUE(run.held) << run.result.out;
  EXPECT_EQ(read_file_bytes(victim), "root:x:0:0::/root:/bin/sh\n");
  EXPECT_EQ(run.result.status, 2) << run.result.out;
  EXPECT_TRUE(fs::is_symlink(out));

  // Not swapped: a FIFO with no reader, and one with a reader, are refused
  // at once; a device too; standard output named as itself is written.
  fs::remove(out);
  ASSERT_EQ(::mkfifo(out.c_str(), 0666), 0);
  CommandResult fifo =
      run_shell("timeout 20 " + std::string(VU_DIZ_BIN) + " export " + db.path() + " --output " + out);
  EXPECT_EQ(fifo.status, 2) << fifo.out;
  EXPECT_NE(fifo.out.find("not a regular file (a FIFO)"), std::string::npos) << fifo.out;
  CommandResult read_end =
      run_shell("timeout 20 sh -c 'cat " + out + " >/dev/null & " + std::string(VU_DIZ_BIN) + " export " +
                db.path() + " --output " + out + "; s=$?; echo x > " + out + "; wait; exit $s'");
  EXPECT_EQ(read_end.status, 2) << read_end.out;
  EXPECT_EQ(vu_diz("export " + db.path() + " --output /dev/null").status, 2);
  CommandResult to_stdout = vu_diz("export " + db.path() + " --output /dev/stdout");
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.out;
  EXPECT_EQ(to_stdout.out, vu_diz("export " + db.path()).out);
}

// import held at the open of its verse table, which meanwhile becomes a
// symlink to the table of another database: the import refuses, and not a
// byte of the other database changes.
TEST(Security, ATableSwappedForASymlinkAtItsOpenIsNeverWritten) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir parent, other;
  const std::string db = parent.file("db");
  fs::create_directory(db);
  empty_database(db);
  empty_database(other.path());
  const std::string theirs = read_file_bytes(other.file("qv_kjv.db"));
  write_file_bytes(parent.file("in.txt"),
                   "topic\tnumber\treference\ttext\nHope\t1\tPs 42:11\tHope thou in God.\n");
  // The record manager opens the table by its DOS name from inside the
  // database directory: "./qv_kjv.db" or "qv_kjv.db" as the call names it.
  HeldRun run = run_held_at_open(parent.path(), {"./qv_kjv.db", "qv_kjv.db"},
                                 std::string(VU_DIZ_BIN) + " import in.txt " + db, [&] {
                                   fs::rename(db + "/qv_kjv.db", db + "/kept.db");
                                   fs::create_symlink(other.file("qv_kjv.db"), db + "/qv_kjv.db");
                                 });
  ASSERT_TRUE(run.held) << run.result.out;
  EXPECT_EQ(read_file_bytes(other.file("qv_kjv.db")), theirs);
  EXPECT_EQ(run.result.status, 2) << run.result.out;
  EXPECT_NE(run.result.out.find("qv_kjv: its data file is not a regular file"), std::string::npos)
      << run.result.out;
}

// rebuild clears what a killed run left of its private directories in the
// database directory: held by strace just after it has seen one is a
// directory, the test swaps it for a symlink to another directory holding
// files of the same names. Nothing there is removed.
TEST(Security, AStaleStagingDirectorySwappedForASymlinkRemovesNothingElsewhere) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir db, outside;
  std::string error;
  ASSERT_TRUE(make_sample_database(db.path(), &error)) << error;
  const std::string stale = db.file(".vu_diz-check-AAAAAA");
  fs::create_directory(stale);
  for (const char* n : {"qv_topic.db", "qv_topic.idx"}) {
    write_file_bytes(stale + "/" + n, "stale");
    write_file_bytes(outside.file(n), "someone else's");
  }
  HeldRun run = run_held_at("newfstatat", true, db.path(), {stale, ".vu_diz-check-AAAAAA"},
                            std::string(VU_DIZ_BIN) + " rebuild " + db.path(), [&] {
                              fs::rename(stale, db.file("moved"));
                              fs::create_directory_symlink(outside.path(), stale);
                            });
  ASSERT_TRUE(run.held) << run.result.out;
  for (const char* n : {"qv_topic.db", "qv_topic.idx"})
    EXPECT_EQ(read_file_bytes(outside.file(n)), "someone else's") << n << "\n" << run.result.out;
}

// An output never names a file of the database: not by its name, in any
// letter case, nor by another name for the same file. Other files in the
// database directory are outputs like any.
TEST(Security, AnOutputNeverNamesAFileOfTheDatabase) {
  TempDir db, elsewhere;
  std::string error;
  ASSERT_TRUE(make_sample_database(db.path(), &error)) << error;
  ASSERT_EQ(::link(db.file("qv_kjv.idx").c_str(), elsewhere.file("linked.idx").c_str()), 0);
  // Each file's name and a digest of its bytes (a short message on failure).
  auto files = [&] {
    std::map<std::string, size_t> f;
    for (const auto& e : fs::directory_iterator(db.path()))
      f[e.path().filename()] = std::hash<std::string>{}(read_file_bytes(e.path()));
    return f;
  };
  const std::map<std::string, size_t> before = files();
  const std::string in_db = "cd " + db.path() + " && " + VU_DIZ_BIN;
  for (const std::string& command :
       {std::string(VU_DIZ_BIN) + " export " + db.path() + " --output " + db.file("qv_kjv.db"),
        in_db + " cards --output QV_KJV.IDX", in_db + " cards . --output ./qv_topic.idx --format text",
        in_db + " export --output qv_kjv.db.bak", in_db + " export --output QV_KJVLG.IDX",
        std::string(VU_DIZ_BIN) + " export " + db.path() + " --output " + elsewhere.file("linked.idx"),
        std::string(VU_DIZ_BIN) + " export " + db.path() + " --output " + elsewhere.path() + "/../" +
            fs::path(db.path()).filename().string() + "/Qv_Niv.Db"}) {
    CommandResult r = run_shell(command);
    EXPECT_EQ(r.status, 2) << command << "\n" << r.out;
    EXPECT_NE(r.out.find("a file of the database"), std::string::npos) << command << "\n" << r.out;
  }
  EXPECT_EQ(files(), before);
  // A name like a DOS name is a host path: a file of that very name.
  CommandResult dos = run_shell(in_db + " export --output C:QV_KJV.DB");
  EXPECT_EQ(dos.status, 0) << dos.out;
  EXPECT_TRUE(fs::is_regular_file(db.file("C:QV_KJV.DB")));
  fs::remove(db.file("C:QV_KJV.DB"));
  EXPECT_EQ(files(), before);
  EXPECT_EQ(vu_diz("check " + db.path()).status, 0);
  for (int i = 0; i < 2; ++i) {
    CommandResult r = vu_diz("export " + db.path() + " --output " + db.file("verses.tsv"));
    EXPECT_EQ(r.status, 0) << r.out;
  }
  // An output with a second name anywhere is another's file too: refused,
  // both names left as they were.
  write_file_bytes(elsewhere.file("shared.txt"), "kept\n");
  ASSERT_EQ(::link(elsewhere.file("shared.txt").c_str(), elsewhere.file("out.tsv").c_str()), 0);
  CommandResult linked = vu_diz("export " + db.path() + " --output " + elsewhere.file("out.tsv"));
  EXPECT_EQ(linked.status, 2) << linked.out;
  EXPECT_NE(linked.out.find("the file has other names (hard links)"), std::string::npos) << linked.out;
  EXPECT_EQ(read_file_bytes(elsewhere.file("out.tsv")), "kept\n");
  EXPECT_EQ(fs::hard_link_count(elsewhere.file("shared.txt")), 2u);
}

// A rebuild or an export run by root on another user's files leaves them
// that user's, with their permission bits less the set-ID, sticky and
// world-write bits (said); a read-only table rebuilds.
TEST(Security, AReplacedFileKeepsItsOwnerAndSafeModeBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  TempDir db;
  std::string error;
  ASSERT_TRUE(make_sample_database(db.path(), &error)) << error;
  struct Mode {
    const char* file;
    mode_t before, after;
  };
  const Mode modes[] = {
      {"qv_kjv.idx", 06777, 0775}, {"qv_topic.idx", 0444, 0444}, {"qv_niv.idx", 0640, 0640}};
  for (const auto& e : fs::directory_iterator(db.path()))
    ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
  for (const Mode& m : modes) ASSERT_EQ(::chmod(db.file(m.file).c_str(), m.before), 0);
  write_file_bytes(db.file("out.tsv"), "old");
  ASSERT_EQ(::chown(db.file("out.tsv").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(db.file("out.tsv").c_str(), 0606), 0);
  CommandResult rebuilt = vu_diz("rebuild " + db.path());
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.out;
  EXPECT_NE(rebuilt.out.find("qv_kjv.idx was writable by everyone"), std::string::npos) << rebuilt.out;
  CommandResult exported = vu_diz("export " + db.path() + " --output " + db.file("out.tsv"));
  EXPECT_EQ(exported.status, 0) << exported.out;
  EXPECT_NE(exported.out.find("out.tsv was writable by everyone"), std::string::npos) << exported.out;
  for (const auto& e : fs::directory_iterator(db.path())) {
    struct stat st;
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (e.path().string().find(".bak") != std::string::npos) continue;  // backups are the old files
    EXPECT_EQ(st.st_uid, 65534u) << e.path();
    EXPECT_EQ(st.st_gid, 65534u) << e.path();
    EXPECT_EQ(st.st_mode & 07002, 0u) << e.path();
  }
  for (const Mode& m : modes) {
    struct stat st;
    ASSERT_EQ(::stat(db.file(m.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, m.after) << m.file;
  }
  struct stat st;
  ASSERT_EQ(::stat(db.file("out.tsv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(vu_diz("check " + db.path()).status, 0);
}

// Every name from the command line or the file system reaches the terminal
// escaped: a directory named with an escape sequence and a line end, with a
// database in it and without, in every subcommand's messages.
TEST(Security, NamesAreEscapedInEveryMessage) {
  TempDir root;
  const std::string evil = root.file("d\x1b[2J\nx"), none = root.file("\x1b]0;t\x07none");
  const std::string q = "'" + evil + "'", n = "'" + none + "'";
  const std::string bin = std::string(VU_DIZ_BIN) + " ";
  ASSERT_EQ(run_shell(bin + "sample " + q).status, 0);
  write_file_bytes(evil + "/in\x1b[1m.txt", "topic\tnumber\treference\ttext\nHope\t0\tPs 1:1\tx\n");
  const std::vector<std::string> commands = {"sample " + q,
                                             "create " + q,
                                             "rebuild " + q,
                                             "check " + q,
                                             "export " + q + " --output " + q,
                                             "import " + q + "/'in\x1b[1m.txt' " + q,
                                             "import " + n + " " + q,
                                             "dump " + n,
                                             "check " + n,
                                             "rebuild " + n,
                                             "cards " + n,
                                             "export " + n,
                                             "search Faith " + n,
                                             "fill " + n,
                                             "practice " + n,
                                             "practice --new " + n,
                                             "export " + q + " --output " + n + "/out.tsv",
                                             "import --practice " + n + " " + q,
                                             "create " + n + "/a/b"};
  for (const std::string& c : commands) {
    CommandResult r = run_shell("VU_DIZ_BIBLE=/bin/false " + bin + c + " </dev/null");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << c << "\n" << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << c << "\n" << r.out;
    EXPECT_EQ(r.out.find("\nx"), std::string::npos) << c << "\n" << r.out;
  }
  fs::remove(evil + "/qv_niv.idx");
  for (const std::string& c : {"check " + q, "rebuild " + q + " --table qv_niv", "dump " + q, "cards " + q}) {
    CommandResult r = run_shell(bin + c + " </dev/null");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << c << "\n" << r.out;
    EXPECT_EQ(r.out.find("\nx"), std::string::npos) << c << "\n" << r.out;
  }
}

namespace {

// Every file below dir with its bytes, for comparing a directory before and after.
std::map<std::string, std::string> files_below(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().string()] = read_file_bytes(e.path().string());
  return files;
}

}  // namespace

// The database directory named through a symlink that another user owns
// (DIR itself, or a folder on its way) leading to a database of root's
// alone: every command that takes DIR refuses it with 2 and names it, and
// nothing there is read out, changed or moved. Root's own link still leads.
TEST(Security, RootNeverFollowsAnotherUsersSymlinkAsTheDatabaseDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a symlink of another user's";
  TempDir user, private_dir;
  std::string error;
  const std::string db = private_dir.file("db");
  fs::create_directory(db);
  ASSERT_TRUE(make_sample_database(db, &error)) << error;
  ASSERT_EQ(::chmod(private_dir.path().c_str(), 0700), 0);
  write_file_bytes(user.file("in.tsv"), "topic\tnumber\treference\ttext\nFaith\t60\tJohn 4:1\tTHEIR-TEXT\n");
  for (const auto& [name, to] :
       {std::pair<std::string, std::string>{"db", db}, {"folder", private_dir.path()}}) {
    fs::create_symlink(to, user.file(name));
    ASSERT_EQ(::lchown(user.file(name).c_str(), 65534, 65534), 0);
  }
  const auto before = files_below(private_dir.path());
  for (const std::string& dir : {user.file("db"), user.file("folder") + "/db"}) {
    for (const std::string& c : {"export " + dir + " --output " + user.file("out.tsv"),
                                 "export --practice " + dir + " --output " + user.file("out.tsv"),
                                 "import " + user.file("in.tsv") + " " + dir, "create " + dir + " --force",
                                 "rebuild " + dir, "check " + dir, "sample " + dir + "/new"}) {
      CommandResult r = vu_diz(c);
      EXPECT_EQ(r.status, 2) << c << "\n" << r.out;
      EXPECT_NE(r.out.find("a symlink that another user owns is on the way"), std::string::npos) << c << "\n"
                                                                                                 << r.out;
      EXPECT_NE(r.out.find(dir), std::string::npos) << c << "\n" << r.out;
    }
  }
  EXPECT_FALSE(fs::exists(user.file("out.tsv")));
  EXPECT_EQ(files_below(private_dir.path()), before);

  fs::create_symlink(db, user.file("mine"));
  CommandResult r = vu_diz("export " + user.file("mine") + " --output " + user.file("out.tsv"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(read_file_bytes(user.file("out.tsv")).find("John"), std::string::npos);
}

// rebuild's private staging folder in the database directory, swapped for
// a symlink of the directory owner's to a directory of root's alone while
// rebuild is held at its first link into it: nothing is made there, and
// the rebuild does not say it rebuilt.
TEST(Security, ARebuildsStagingFolderSwappedForAUsersSymlinkLeadsNothingElsewhere) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a symlink of another user's";
  TempDir user, target;
  std::string error;
  const std::string db = user.file("db");
  fs::create_directory(db);
  ASSERT_TRUE(make_sample_database(db, &error)) << error;
  ASSERT_EQ(run_shell("chown -R 65534:65534 " + user.path()).status, 0);
  TempDir log_dir;
  const std::string log = log_dir.file("strace.log");
  bool swapped = false;
  CommandResult result;
  std::thread child([&] {
    result = run_shell("cd " + user.path() + " && ASAN_OPTIONS=detect_leaks=0 strace -qq -o " + log +
                       " -e trace=linkat,openat -e inject=linkat:delay_enter=3000000:when=1 " + VU_DIZ_BIN +
                       " rebuild db --table qv_kjv");
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!swapped && std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (fs::exists(log, ec) && read_file_bytes(log).find("linkat(") != std::string::npos) {
      for (const auto& e : fs::directory_iterator(db)) {
        const std::string n = e.path().filename().string();
        if (n.rfind(".vu_diz-check-", 0) != 0 || n.find(".old") != std::string::npos) continue;
        fs::rename(e.path(), e.path().string() + ".old");
        fs::create_directory_symlink(target.path(), e.path());
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
        swapped = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child.join();
  ASSERT_TRUE(swapped) << result.out;
  EXPECT_TRUE(fs::is_empty(target.path())) << result.out;
  EXPECT_EQ(result.out.find("rebuilt from"), std::string::npos) << result.out;
}

// Root's import of a FIFO that another user owns and holds open for
// writing, writing nothing: refused at once (it would wait for ever,
// holding the database's lock), for both imports. The process's own
// descriptors still read as before.
TEST(Security, RootNeverWaitsOnAnotherUsersFifo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  TempDir db, user;
  std::string error;
  ASSERT_TRUE(make_sample_database(db.path(), &error)) << error;
  const std::string fifo = user.file("ff");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(run_shell("chown -R 65534:65534 " + user.path()).status, 0);
  for (const char* practice : {"", " --practice"}) {
    // The writer's open waits for the import to open the other end.
    run_shell("(setpriv --reuid=65534 --regid=65534 --clear-groups timeout 8 bash -c 'exec 3>" + fifo +
              "; sleep 6' >/dev/null 2>&1 &) && sleep 0.5");
    CommandResult r =
        run_shell("timeout 5 " + std::string(VU_DIZ_BIN) + " import " + fifo + " " + db.path() + practice);
    EXPECT_EQ(r.status, 2) << practice << "\n" << r.out;
    EXPECT_NE(r.out.find("a FIFO that another user owns"), std::string::npos) << r.out;
    EXPECT_EQ(vu_diz("import /dev/stdin " + db.path() + practice + " </dev/null").status, 0) << practice;
  }
}
