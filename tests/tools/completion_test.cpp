// SPDX-License-Identifier: MIT
// The bash completion of vu_diz, sourced into a real bash: subcommands (all
// that `vu_diz --help` lists), options, option values, topic names from the
// database in the current directory, directories. And what keeps the
// completion and the manual pages from drifting: every subcommand and every
// option the programs' help names must be in them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>

#include "dbfiles/sample.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "verse/schema.h"

namespace {

// The completions bash offers for the words of a command line, the last
// being the one completed, run in dir with the built vu_diz on the PATH.
std::set<std::string> complete(const std::string& dir, const std::vector<std::string>& words) {
  std::string array;
  // Single quotes keep an empty word as an element of its own, so {"vu_diz", ""} becomes 'vu_diz'
  // '' and asks for completions of nothing typed yet. A word here must not hold a single quote
  // itself.
  for (const std::string& w : words) array += " '" + w + "'";
  std::string bin = std::filesystem::path(VU_DIZ_BIN).parent_path().string();
  // Sets by hand what bash sets when Tab is pressed. COMP_CWORD is the index of the last word, 3
  // for four words, so words must not be empty or size() - 1 would wrap around.
  std::string script = "source " + std::string(SOURCE_DIR) + "/tools/vu_diz/completion.bash; COMP_WORDS=(" +
                       array + "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                       "; _vu_diz; printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::ostringstream cmd;
  // The quoted 'EOS' stops the outer shell from expanding ${COMPREPLY[@]} in the script, and the
  // double quotes around $(cat ...) hand the whole script to the inner bash as one argument. $PATH
  // is expanded by the outer shell, which puts the built vu_diz ahead of any installed one.
  cmd << "cd " << dir << " && PATH=" << bin << ":$PATH bash --norc --noprofile -c \"$(cat <<'EOS'\n"
      << script << "\nEOS\n)\"";
  CommandResult r = run_shell(cmd.str());
  std::set<std::string> out;
  std::istringstream lines(r.out);
  // With an empty COMPREPLY printf still prints one blank line. Skipping blank lines turns that
  // into the empty set that cases such as "frobnicate" expect.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

}  // namespace

TEST(Completion, SubcommandsOptionsValuesTopicsAndDirectories) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  // The only directory in the database directory, so the cases that complete "ver" have exactly
  // one answer.
  std::filesystem::create_directory(dir.file("verses"));
  using Set = std::set<std::string>;
  // want is the whole set, so a candidate too many fails a case just as a missing one does. The
  // order of the offers is not checked, since a set has none.
  struct Case {
    std::vector<std::string> words;
    Set want;
  } cases[] = {
      {{"vu_diz", "s"}, {"sample", "schedule", "search"}},
      {{"vu_diz", "--v"}, {"--version"}},
      {{"vu_diz", "help", "re"}, {"rebuild"}},
      {{"vu_diz", "check", "--t"}, {"--table", "--translation"}},
      {{"vu_diz", "search", "--"}, {"--translation", "--reference", "--help"}},
      {{"vu_diz", "export", "--translation", ""}, {"KJV", "NIV"}},
      {{"vu_diz", "cards", "--translation", "N"}, {"NIV"}},
      {{"vu_diz", "cards", "--format", ""}, {"html", "text"}},
      {{"vu_diz", "dump", "--table", "qv_t"}, {"qv_topic", "qv_topnv"}},
      {{"vu_diz", "check", "--table", "qv_kjv"}, {"qv_kjv", "qv_kjvcd", "qv_kjvlg"}},
      {{"vu_diz", "export", "--p"}, {"--practice"}},
      {{"vu_diz", "schedule", "good", ""}, {"again", "hard", "good", "easy"}},
      {{"vu_diz", "schedule", "--retention", ""}, {}},
      {{"vu_diz", "schedule", "--"}, {"--translation", "--start", "--retention", "--help"}},
      {{"vu_diz", "practice", "ver"}, {"verses"}},
      {{"vu_diz", "cards", "--topic", "S"}, {"Salvation", "Scripture", "Strength"}},
      {{"vu_diz", "cards", "--topic", "Pr"}, {"Prayer"}},
      {{"vu_diz", "check", "ver"}, {"verses"}},
      {{"vu_diz", "frobnicate", ""}, {}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    EXPECT_EQ(complete(dir.path(), c.words), c.want) << line;
  }
}

TEST(Completion, OffersEverySubcommandThatHelpLists) {
  TempDir dir;
  CommandResult help = run_shell(std::string(VU_DIZ_BIN) + " --help");
  std::set<std::string> listed;
  std::istringstream lines(help.out);
  // rfind(prefix, 0) == 0 means "starts with". The prefix is 9 characters long, so in "  vu_diz
  // check [DIR]" the name starts at 9, the next blank is at 14, and substr(9, 5) gives "check".
  // With no blank after the name, the count is huge and substr stops at the end of the line.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("  vu_diz ", 0) == 0) listed.insert(line.substr(9, line.find(' ', 9) - 9));
  // Without this floor, a help text laid out differently would leave the set empty and the loop
  // below would pass without checking anything.
  ASSERT_GE(listed.size(), 10u) << help.out;
  std::set<std::string> offered = complete(dir.path(), {"vu_diz", ""});
  for (const std::string& c : listed) EXPECT_EQ(offered.count(c), 1u) << c << " is not completed";
  EXPECT_EQ(offered.count("topics"), 0u) << "the hidden subcommand is not offered";
}

TEST(Completion, TopicNamesWithBlanksAreQuoted) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  // A row with a topic and three empty fields, to bring in a topic whose name has a blank.
  write_file_bytes(dir.file("t.txt"), "topic\tnumber\treference\ttext\nNew Life\t\t\t\n");
  ASSERT_EQ(run_shell(std::string(VU_DIZ_BIN) + " import " + dir.file("t.txt") + " " + dir.path()).status, 0);
  EXPECT_EQ(complete(dir.path(), {"vu_diz", "cards", "--topic", "New"}), std::set<std::string>{"New\\ Life"});
}

TEST(Completion, IsRegisteredForVuDizAndTheVersionIsThePackages) {
  CommandResult r = run_shell("bash --norc --noprofile -c 'source " + std::string(SOURCE_DIR) +
                              "/tools/vu_diz/completion.bash; complete -p vu_diz'");
  EXPECT_EQ(r.out, "complete -F _vu_diz vu_diz\n");
  std::string header = read_file_bytes(std::string(SOURCE_DIR) + "/common/version.h");
  // The searched text is 24 characters long, counting its opening quote, so the version starts at
  // at + 24 and runs to the next quote: for "1.00" that quote is at at + 28 and the length is 4.
  size_t at = header.find("#define DERADU_VERSION \"");
  ASSERT_NE(at, std::string::npos);
  std::string version = header.substr(at + 24, header.find('"', at + 24) - at - 24);
  CommandResult v = run_shell(std::string(VU_DIZ_BIN) + " --version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "vu_diz " + version + "\n");
}

namespace {

// The options a usage line names ("--name"), in order, each once.
std::vector<std::string> options_of(const std::string& usage) {
  std::vector<std::string> out;
  for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
    size_t end = at + 2;
    // The cast is needed because isalnum is undefined for negative char values. In "[--dry-run]"
    // the scan passes the inner hyphen and stops at the bracket.
    while (end < usage.size() && (std::isalnum(static_cast<unsigned char>(usage[end])) || usage[end] == '-'))
      ++end;
    std::string o = usage.substr(at, end - at);
    // A bare "--" is dropped by the size test. The linear search keeps the order of first
    // appearance, which a set would lose.
    if (o.size() > 2 && std::find(out.begin(), out.end(), o) == out.end()) out.push_back(o);
  }
  return out;
}

// A manual page as text: "\-" as "-", font changes dropped.
std::string man_text(const std::string& name) {
  std::string s = read_file_bytes(std::string(SOURCE_DIR) + "/docs/" + name), out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The extra step skips the hyphen just written, and the loop's own ++i skips the backslash. So
    // "\fB\-\-table\fR" comes out as "--table", the form the help uses.
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '-') {
      out += '-';
      ++i;
    } else if (s[i] == '\\' && i + 2 < s.size() && s[i + 1] == 'f') {
      // A font change is three characters, such as "\fB": two are skipped here and the third by
      // the loop. Only one-letter font names are handled.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The text of a manual page's section, from its .SH line to the next.
std::string man_section(const std::string& text, const std::string& title) {
  // The newlines on both sides make the title match a whole heading line, not a part of a longer
  // one.
  size_t at = text.find("\n.SH " + title + "\n");
  if (at == std::string::npos) return "";
  // Starting at at + 1 keeps the search from finding this same heading again. The last section has
  // no heading after it and runs to the end of the page.
  size_t end = text.find("\n.SH ", at + 1);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

TEST(Drift, EverySubcommandAndOptionOfTheHelpIsInTheManualPageAndTheCompletion) {
  TempDir dir;
  const std::string vu_diz = VU_DIZ_BIN;
  const std::string page = man_text("vu_diz.1");
  const std::string guide = read_file_bytes(std::string(SOURCE_DIR) + "/docs/vu_diz.md");
  std::istringstream lines(run_shell(vu_diz + " --help").out);
  int listed = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  vu_diz ", 0) != 0) continue;
    ++listed;
    const std::string c = line.substr(9, line.find(' ', 9) - 9);
    SCOPED_TRACE(c);
    // Its entry in the manual page: from ".BR c " to the next entry.
    size_t at = page.find("\n.BR " + c + " ");
    ASSERT_NE(at, std::string::npos) << "vu_diz.1 has no entry for " << c;
    // For the last entry find gives npos, and the count is still large enough for substr to take
    // the rest of the page.
    const std::string entry = page.substr(at, page.find("\n.TP", at + 1) - at);
    std::string usage = run_shell(vu_diz + " help " + c).out;
    // Only the first line is the usage line; options mentioned in the text below it are not
    // collected.
    usage = usage.substr(0, usage.find('\n'));
    std::set<std::string> offered = complete(dir.path(), {"vu_diz", c, "--"});
    for (const std::string& o : options_of(usage)) {
      EXPECT_NE(entry.find(o), std::string::npos) << o << " is missing from vu_diz.1's entry:\n" << entry;
      EXPECT_EQ(offered.count(o), 1u) << o << " is not completed";
      EXPECT_NE(guide.find(o), std::string::npos) << o << " is missing from vu_diz.md";
    }
  }
  EXPECT_GE(listed, 13);
  for (const std::string& program : {std::string("deradu"), std::string("bt_dump")}) {
    const std::string bin = program == "deradu" ? DERADU_BIN : BT_DUMP_BIN;
    std::string usage = run_shell(bin + " --help").out;
    usage = usage.substr(0, usage.find('\n'));
    const std::string text = man_text(program + ".1");
    // Every option check below would pass on an empty list, so these two programs must name at
    // least one option. A subcommand may have none.
    ASSERT_FALSE(options_of(usage).empty()) << usage;
    for (const std::string& o : options_of(usage))
      EXPECT_NE(text.find(o), std::string::npos) << program << " " << o;
  }
}

TEST(Drift, TheManualPagesNameEveryTableFileAndVariable) {
  // The pointers are used after the loops that fill the vector, so both functions must return
  // tables that outlive those loops.
  std::vector<const TableDef*> tables;
  for (const TableDef& t : verse_tables()) tables.push_back(&t);
  for (const TableDef& t : practice_tables()) tables.push_back(&t);
  // The same count is written out in words below, as "eight tables"; a new table means changing
  // both and the manual page.
  ASSERT_EQ(tables.size(), 8u);
  const std::string deradu = man_text("deradu.1"), vu_diz = man_text("vu_diz.1");
  // A missing FILES section gives an empty string, in which no file name is found, so each table
  // then fails by name.
  const std::string files = man_section(deradu, "FILES");
  std::set<std::string> table_names;
  for (const TableDef* t : tables) {
    table_names.insert(t->name);
    for (const char* ext : {".db", ".idx"})
      EXPECT_NE(files.find(t->name + ext), std::string::npos)
          << t->name << ext << " is not in deradu(1)'s FILES";
    EXPECT_NE(vu_diz.find(t->name), std::string::npos) << t->name << " is not in vu_diz(1)";
  }
  EXPECT_NE(vu_diz.find("eight tables"), std::string::npos);
  EXPECT_EQ(vu_diz.find("four tables"), std::string::npos);
  // Every table can be named to --table, and is completed there.
  TempDir dir;
  // This directory holds no database, so the names offered cannot come from table files found in
  // it.
  std::set<std::string> completed = complete(dir.path(), {"vu_diz", "check", "--table", ""});
  EXPECT_EQ(completed, table_names);
  // The variables the guide's table lists, in both manual pages' ENVIRONMENT.
  const std::string guide = read_file_bytes(std::string(SOURCE_DIR) + "/docs/vu_diz.md");
  const std::string deradu_env = man_section(deradu, "ENVIRONMENT"),
                    vu_diz_env = man_section(vu_diz, "ENVIRONMENT");
  ASSERT_FALSE(deradu_env.empty()) << "deradu(1) has no ENVIRONMENT";
  for (const char* v : {"DERADU_DIR", "XDG_DATA_HOME", "NO_COLOR", "TERM", "VU_DIZ_BIBLE"}) {
    EXPECT_NE(guide.find(std::string("| `") + v + "` |"), std::string::npos) << v;
    EXPECT_NE(vu_diz_env.find(std::string(".B ") + v), std::string::npos) << v << " in vu_diz(1)";
  }
  // Only these three are required of deradu(1); NO_COLOR and VU_DIZ_BIBLE are checked in vu_diz(1)
  // alone.
  for (const char* v : {"DERADU_DIR", "XDG_DATA_HOME", "TERM"})
    EXPECT_NE(deradu_env.find(std::string(".B ") + v), std::string::npos) << v << " in deradu(1)";
  // The editor's help says where the database is looked for.
  const std::string help = run_shell(std::string(DERADU_BIN) + " --help").out;
  for (const char* said : {"DERADU_DIR", "XDG_DATA_HOME", "vu_diz create", "vu_diz sample", "TERM=dumb"})
    EXPECT_NE(help.find(said), std::string::npos) << said;
}
