// SPDX-License-Identifier: MIT
// The command-line conventions of vu_diz, deradu and bt_dump, on the real
// programs: --help and --version, --opt=value and --opt value, "--" ending
// the options, "-" for standard input and output, the last of a repeated
// option winning, warnings about input lines on standard error only, exit
// statuses; and, on a pseudo-terminal, the refusal of a terminal that
// cannot move the cursor and NO_COLOR.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dbfiles/sample.h"
#include "support/command.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace {

struct Split {
  int status;
  std::string out, err;
};

// Runs a shell command with standard output and standard error apart.
Split run_split(const std::string& cmd) {
  TempDir scratch;
  const std::string err = scratch.file("stderr");
  CommandResult r = run_shell("{ " + cmd + " 2>'" + err + "'; }");
  return {r.status, r.out, read_file_bytes(err)};
}

const std::string kVuDiz = VU_DIZ_BIN;

// The subcommands `vu_diz --help` lists.
std::vector<std::string> listed_subcommands() {
  std::vector<std::string> out;
  std::istringstream lines(run_shell(kVuDiz + " --help").out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("  vu_diz ", 0) == 0) out.push_back(line.substr(9, line.find(' ', 9) - 9));
  return out;
}

}  // namespace

TEST(Conventions, EverySubcommandHasItsOwnHelp) {
  const std::vector<std::string> subcommands = listed_subcommands();
  ASSERT_GE(subcommands.size(), 13u);
  for (const std::string& c : subcommands) {
    SCOPED_TRACE(c);
    Split help = run_split(kVuDiz + " help " + c);
    ASSERT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out.rfind("vu_diz " + c, 0), 0u) << help.out;
    for (const std::string& asked : {c + " --help", c + " -h", c + " --he", "help " + c + " --help"}) {
      Split r = run_split(kVuDiz + " " + asked);
      EXPECT_EQ(r.status, 0) << asked << ": " << r.err;
      EXPECT_EQ(r.err, "") << asked;
      // "help CMD --help" is help's own help; the others are the subcommand's.
      if (asked.rfind("help ", 0) != 0) {
        EXPECT_EQ(r.out, help.out) << asked;
      }
    }
  }
}

// Every option of every usage line is read as the usage shows it: one
// followed there by a word takes a value, the others none.
TEST(Conventions, EveryOptionOfAUsageLineIsReadAsItShows) {
  const std::set<std::string> valued = {"table", "translation", "page",  "output",    "reference",
                                        "topic", "format",      "start", "retention", "new"};
  const std::set<std::string> flags = {"force", "practice", "dry-run", "strict", "reset", "log"};
  for (const std::string& c : listed_subcommands()) {
    std::string usage = run_shell(kVuDiz + " help " + c).out;
    usage = usage.substr(0, usage.find('\n'));
    for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
      const std::string name = usage.substr(at + 2, usage.find_first_of(" ]", at) - at - 2);
      SCOPED_TRACE(c + " --" + name);
      ASSERT_TRUE(valued.count(name) + flags.count(name) == 1) << "a new option: add it to one of the sets";
      Split r = run_split(kVuDiz + " " + c + (valued.count(name) ? " --" + name : " --" + name + "=x"));
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find("--" + name + (valued.count(name) ? " needs a value" : " takes no value")),
                std::string::npos)
          << r.err;
    }
  }
}

TEST(Conventions, VersionHelpAndRefusalsOfTheThreePrograms) {
  struct Case {
    std::string program, args;
    int status;
    std::string out;  // standard output exactly, when not empty
    std::string err;  // a part of standard error, when not empty
  } cases[] = {
      {kVuDiz, "--version", 0, "vu_diz 1.00\n", ""},
      {DERADU_BIN, "--version", 0, "deradu 1.00\n", ""},
      {BT_DUMP_BIN, "--version", 0, "bt_dump 1.00\n", ""},
      {DERADU_BIN, "--vers", 0, "deradu 1.00\n", ""},
      {BT_DUMP_BIN, "--help", 0, "", ""},
      {BT_DUMP_BIN, "-h", 0, "", ""},
      {kVuDiz, "--help", 0, "", ""},
      {kVuDiz, "", 2, "", "usage: vu_diz"},
      {kVuDiz, "--bogus", 2, "", "unknown option --bogus"},
      {kVuDiz, "frobnicate", 2, "", "unknown subcommand frobnicate"},
      {kVuDiz, "check --bogus", 2, "", "usage: vu_diz check"},
      {kVuDiz, "check --force", 2, "", "unknown or ambiguous option --force"},
      {kVuDiz, "check --t qv_kjv", 2, "", "ambiguous"},
      {kVuDiz, "create --force=yes", 2, "", "--force takes no value"},
      {kVuDiz, "export --output", 2, "", "--output needs a value"},
      {kVuDiz, "check -x", 2, "", "unknown option -x"},
      {DERADU_BIN, "--bogus", 2, "", "Usage: deradu"},
      {DERADU_BIN, "a b", 2, "", "one directory only"},
      {BT_DUMP_BIN, "", 2, "", "Usage: bt_dump"},
      {BT_DUMP_BIN, "--bogus", 2, "", "unknown option --bogus"},
      {BT_DUMP_BIN, "/nonexistent", 2, "", "cannot read /nonexistent"},
      {BT_DUMP_BIN, "-- --help", 2, "", "cannot read --help"},  // a file so named
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args);
    Split r = run_split(c.program + " " + c.args + " </dev/null");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "") << "a refusal prints nothing on standard output";
    }
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
}

TEST(Conventions, OptionSpellingsOperandsAndRepeatedOptions) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  const std::string d = "'" + dir.path() + "'";
  const std::string kjv = run_shell(kVuDiz + " export " + d).out;
  const std::string niv = "topic\tnumber\treference\ttext\n";  // the sample's NIV pair is empty
  ASSERT_NE(kjv, niv);
  struct Case {
    std::string args;
    std::string out;
  } cases[] = {
      {"export " + d + " --translation NIV", niv},
      {"export " + d + " --translation=NIV", niv},
      {"export --translation=niv " + d, niv},
      {"export " + d + " --trans NIV", niv},
      {"export " + d + " --translation NIV --translation KJV", kjv},  // the last wins
      {"export " + d + " --translation KJV --translation=NIV", niv},
      {"export " + d + " --output -", kjv},
      {"export " + d + " --output=-", kjv},
      {"export -- " + d, kjv},
  };
  for (const Case& c : cases) {
    Split r = run_split(kVuDiz + " " + c.args);
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  // The last --output is the one written, and the first is never made.
  Split two = run_split(kVuDiz + " export " + d + " --output '" + dir.file("a.tsv") + "' --output '" +
                        dir.file("b.tsv") + "'");
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.tsv")));
  EXPECT_EQ(read_file_bytes(dir.file("b.tsv")), kjv);
  // The last --table is the one dumped.
  std::string dumped = run_shell(kVuDiz + " dump " + d + " --table qv_kjv --table qv_topic").out;
  EXPECT_NE(dumped.find("== qv_topic.idx"), std::string::npos) << dumped.substr(0, 200);
  EXPECT_EQ(dumped.find("== qv_kjv.idx"), std::string::npos);
  // The last --format and the last --topic are the ones used.
  EXPECT_EQ(run_shell(kVuDiz + " cards " + d + " --format text --format html").out.rfind("<!DOCTYPE", 0), 0u);
  std::string hope = run_shell(kVuDiz + " cards " + d + " --topic Faith --topic Hope --format text").out;
  EXPECT_NE(hope.find("(Hope)"), std::string::npos) << hope.substr(0, 200);
  EXPECT_EQ(hope.find("(Faith)"), std::string::npos) << hope.substr(0, 200);
  // After "--" a word that looks like an option is an operand.
  Split dashed = run_split(kVuDiz + " check -- --table");
  EXPECT_EQ(dashed.status, 2);
  EXPECT_NE(dashed.err.find("--table is not a directory"), std::string::npos) << dashed.err;
}

TEST(Conventions, ImportReadsStandardInputAndWarnsOnStandardErrorOnly) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  const std::string d = "'" + dir.path() + "'";
  write_file_bytes(dir.file("-in.tsv"),
                   "topic\tnumber\treference\ttext\n"
                   "Hope\t\tRom 15:13\tNow the God of hope fill you.\n"
                   "Hope\tabc\tX 1:1\tbad number\n"
                   "three\tfields\tonly\n");
  struct Case {
    std::string command;
    std::string file;  // as the warnings name it
  } cases[] = {
      {kVuDiz + " import - " + d + " --dry-run < '" + dir.file("-in.tsv") + "'", "standard input"},
      {"cd " + d + " && " + kVuDiz + " import --dry-run -- -in.tsv", "-in.tsv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Split r = run_split(c.command);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "Would add 0 topics and 1 verses, 2 lines skipped.\n");
    EXPECT_NE(r.err.find("vu_diz: " + c.file + ":3: the number must be 1 to 3 digits"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("vu_diz: " + c.file + ":4: not four tab-separated fields"), std::string::npos)
        << r.err;
  }
  // The practice form too: export --practice to standard output, back in
  // through standard input.
  Split out = run_split(kVuDiz + " export --practice " + d + " --output -");
  EXPECT_EQ(out.status, 0) << out.err;
  write_file_bytes(dir.file("practice.tsv"), out.out + "card\tbroken\n");
  Split in = run_split(kVuDiz + " import --practice - " + d + " < '" + dir.file("practice.tsv") + "'");
  EXPECT_EQ(in.status, 1) << in.err;
  EXPECT_EQ(in.out, "Added 0 cards and 0 reviews, 1 lines skipped.\n");
  EXPECT_NE(in.err.find("vu_diz: standard input:2: "), std::string::npos) << in.err;
}

// Names in messages come from the command line and the environment: their
// control bytes never reach the terminal.
TEST(Conventions, NamesInMessagesAreEscaped) {
  Split r = run_split(kVuDiz + " practice \"$(printf '/no\\033[2Jwhere')\"");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/no\\x1B[2Jwhere"), std::string::npos) << r.err;
  Split env = run_split("DERADU_DIR=\"$(printf '/no\\033where')\" " + std::string(DERADU_BIN));
  EXPECT_EQ(env.status, 2);
  EXPECT_NE(env.err.find("DERADU_DIR=/no\\x1Bwhere"), std::string::npos) << env.err;
  TempDir dir;
  Split made = run_split(kVuDiz + " create \"$(printf '" + dir.path() + "/a\\033b')\"");
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out.find('\033'), std::string::npos) << made.out;
  EXPECT_NE(made.out.find(dir.path() + "/a\\x1Bb"), std::string::npos) << made.out;
  Split again = run_split(kVuDiz + " create \"$(printf '" + dir.path() + "/a\\033b')\"");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.find('\033'), std::string::npos) << again.err;
}

namespace {

// A terminfo directory with "nocup": a terminal that has no cursor motion.
std::string no_cursor_terminfo(const TempDir& dir) {
  write_file_bytes(dir.file("nocup.src"),
                   "nocup|a terminal without cursor motion,\n\tcols#80, lines#25, bel=^G, cr=\\r,\n");
  CommandResult r = run_shell("tic -o '" + dir.file("terminfo") + "' '" + dir.file("nocup.src") + "'");
  return r.status == 0 ? dir.file("terminfo") : "";
}

}  // namespace

TEST(Conventions, AFullScreenNeedsATerminalThatMovesTheCursor) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  const std::string d = "'" + dir.path() + "'";
  const std::string terminfo = no_cursor_terminfo(dir);
  struct Case {
    std::string env, program;
    std::string said;
  };
  std::vector<Case> cases = {
      {"TERM=dumb", DERADU_BIN, "deradu: the terminal TERM=dumb cannot move the cursor"},
      {"TERM=dumb", kVuDiz + " practice", "vu_diz practice: the terminal TERM=dumb cannot move the cursor"},
      {"TERM=", DERADU_BIN, "deradu: TERM is not set"},
      {"TERM=no-such-terminal", kVuDiz + " practice", "TERM=no-such-terminal is not known to terminfo"},
  };
  if (!terminfo.empty())
    cases.push_back(
        {"TERMINFO='" + terminfo + "' TERM=nocup", DERADU_BIN, "TERM=nocup cannot move the cursor"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env + " " + c.program);
    PtyResult r = run_in_pty("env " + c.env + " " + c.program + " " + d);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << "nothing drawn: " << r.out;
  }
  if (terminfo.empty()) GTEST_SKIP() << "tic could not make a terminal without cursor motion";
}

TEST(Conventions, SearchMarksInBoldOnlyWhereThatShowsAndNoColourIsNotAsked) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  const std::string search = kVuDiz + " search loved '" + dir.path() + "'";
  struct Case {
    std::string env;
    bool bold;
  } cases[] = {
      {"TERM=xterm", true}, {"TERM=xterm NO_COLOR=1", false}, {"TERM=xterm NO_COLOR=", true},
      {"TERM=dumb", false}, {"TERM=xterm NO_COLOR=0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    PtyResult r = run_in_pty("env " + c.env + " " + search);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("\033[1m") != std::string::npos, c.bold) << r.out;
    EXPECT_EQ(r.out.find("[loved]") != std::string::npos, !c.bold) << r.out;
  }
  // In a pipe: brackets whatever the terminal.
  EXPECT_NE(run_shell("TERM=xterm " + search).out.find("[loved]"), std::string::npos);
}
