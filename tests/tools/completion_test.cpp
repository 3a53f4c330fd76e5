// The bash completion of vu_diz, sourced into a real bash: subcommands (all
// that `vu_diz --help` lists), options, option values, topic names from the
// database in the current directory, directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "support/command.h"
#include "support/temp_dir.h"
#include "tools/vu_diz/sample.h"

namespace {

// The completions bash offers for the words of a command line, the last
// being the one completed, run in dir with the built vu_diz on the PATH.
std::set<std::string> complete(const std::string& dir, const std::vector<std::string>& words) {
  // Each word goes in its own single quotes, so an empty last word still becomes an array element
  // and a name with blanks stays whole. The words themselves must hold no single quote.
  std::string array;
  for (const std::string& w : words) array += " '" + w + "'";
  std::string bin = std::filesystem::path(VU_DIZ_BIN).parent_path().string();
  // This sets by hand the two variables bash fills before it calls a completion function, then
  // prints the reply one candidate a line. For {"vu_diz", "s"} the array has two elements and
  // COMP_CWORD is 1. The list must not be empty, since size() - 1 would wrap.
  std::string script = "source " + std::string(SOURCE_DIR) + "/tools/vu_diz/completion.bash; COMP_WORDS=(" +
                       array + "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                       "; _vu_diz; printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::ostringstream cmd;
  // The quoted EOS keeps the outer shell from expanding ${COMPREPLY[@]} before the inner bash sees
  // it. The cd matters because topic names come from the current directory, and the two options
  // keep the user's own startup files out of the result.
  cmd << "cd " << dir << " && PATH=" << bin << ":$PATH bash --norc --noprofile -c \"$(cat <<'EOS'\n"
      << script << "\nEOS\n)\"";
  CommandResult r = run_shell(cmd.str());
  std::set<std::string> out;
  std::istringstream lines(r.out);
  // With no candidates printf still prints one bare newline, so blank lines are dropped and
  // "nothing offered" compares equal to an empty set.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

}  // namespace

TEST(Completion, SubcommandsOptionsValuesTopicsAndDirectories) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  // Gives the case "check ver" a directory to find.
  std::filesystem::create_directory(dir.file("verses"));
  using Set = std::set<std::string>;
  struct Case {
    std::vector<std::string> words;
    Set want;
  } cases[] = {
      {{"vu_diz", "s"}, {"sample", "schedule", "search"}},
      {{"vu_diz", "--v"}, {"--version"}},
      {{"vu_diz", "help", "re"}, {"rebuild"}},
      {{"vu_diz", "check", "--t"}, {"--table", "--translation"}},
      {{"vu_diz", "search", "--"}, {"--translation", "--reference"}},
      {{"vu_diz", "export", "--translation", ""}, {"KJV", "NIV"}},
      {{"vu_diz", "cards", "--translation", "N"}, {"NIV"}},
      {{"vu_diz", "cards", "--format", ""}, {"html", "text"}},
      {{"vu_diz", "dump", "--table", "qv_t"}, {"qv_topic", "qv_topnv"}},
      {{"vu_diz", "cards", "--topic", "S"}, {"Salvation", "Scripture", "Strength"}},
      {{"vu_diz", "cards", "--topic", "Pr"}, {"Prayer"}},
      {{"vu_diz", "check", "ver"}, {"verses"}},
      {{"vu_diz", "frobnicate", ""}, {}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    // The whole sets are compared, so a candidate too many fails as well as a missing one.
    EXPECT_EQ(complete(dir.path(), c.words), c.want) << line;
  }
}

TEST(Completion, OffersEverySubcommandThatHelpLists) {
  TempDir dir;
  CommandResult help = run_shell(std::string(VU_DIZ_BIN) + " --help");
  std::set<std::string> listed;
  std::istringstream lines(help.out);
  // The prefix is 9 characters, so the name runs from index 9 to the next blank: in "  vu_diz
  // check ..." that blank is at 14, which gives 5 characters. If no blank follows, the count is
  // huge and substr stops at the end of the line.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("  vu_diz ", 0) == 0) listed.insert(line.substr(9, line.find(' ', 9) - 9));
  // Without this floor, a change in the layout of the help could leave the set empty and the loop
  // below would pass without testing anything.
  ASSERT_GE(listed.size(), 10u) << help.out;
  std::set<std::string> offered = complete(dir.path(), {"vu_diz", ""});
  for (const std::string& c : listed) EXPECT_EQ(offered.count(c), 1u) << c << " is not completed";
  EXPECT_EQ(offered.count("topics"), 0u) << "the hidden subcommand is not offered";
}

TEST(Completion, TopicNamesWithBlanksAreQuoted) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  // Three tabs make four fields, with only the topic name filled in.
  write_file_bytes(dir.file("t.txt"), "topic\tnumber\treference\ttext\nNew Life\t\t\t\n");
  ASSERT_EQ(run_shell(std::string(VU_DIZ_BIN) + " import " + dir.file("t.txt") + " " + dir.path()).status, 0);
  EXPECT_EQ(complete(dir.path(), {"vu_diz", "cards", "--topic", "New"}), std::set<std::string>{"New\\ Life"});
}

TEST(Completion, IsRegisteredForVuDizAndTheVersionIsThePackages) {
  CommandResult r = run_shell("bash --norc --noprofile -c 'source " + std::string(SOURCE_DIR) +
                              "/tools/vu_diz/completion.bash; complete -p vu_diz'");
  EXPECT_EQ(r.out, "complete -F _vu_diz vu_diz\n");
  std::string header = read_file_bytes(std::string(SOURCE_DIR) + "/common/version.h");
  size_t at = header.find("#define DERADU_VERSION \"");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 24 characters long, so at + 24 is the first character of the version. For
  // a version of three characters the closing quote is at at + 27, and 27 - 24 gives the length.
  std::string version = header.substr(at + 24, header.find('"', at + 24) - at - 24);
  CommandResult v = run_shell(std::string(VU_DIZ_BIN) + " --version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "vu_diz " + version + "\n");
}
