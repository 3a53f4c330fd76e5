// vu_diz: the companion program of the verse editor. One subcommand per
// task, one line of the table below each; `vu_diz help SUBCOMMAND` tells
// more. Every subcommand ends with an ExitStatus, and standard output is
// flushed and checked before the status is given.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/escape.h"
#include "common/version.h"
#include "platform/names.h"
#include "tools/vu_diz/sample.h"
#include "tools/vu_diz/schema.h"
#include "tools/vu_diz/vu_diz.h"
#include "verse/schema.h"

namespace {

struct Command {
  const char* name;
  const char* usage;
  const char* help;
  int (*run)(const std::vector<std::string>& args);
};

int cmd_sample(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a.rfind("--", 0) == 0) return usage_error("sample", "unknown option " + a);
  if (args.size() > 1) return usage_error("sample", "one directory only");
  std::string dir = args.empty() ? "." : args[0];
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 && pf_make_dir(dir.c_str()) != 0) {
    std::fprintf(stderr, "vu_diz sample: cannot make %s\n", dir.c_str());
    return kExitCannotRun;
  }
  std::string error;
  if (!make_sample_database(dir, &error)) {
    std::fprintf(stderr, "vu_diz sample: %s\n", error.c_str());
    return kExitProblems;
  }
  std::printf("Made a sample database in %s: KJV topics and memory verses, an empty NIV pair\n", dir.c_str());
  return kExitFine;
}

int cmd_help(const std::vector<std::string>& args);

// The help texts, as docs/vu_diz.md shows them.
// clang-format off
const char* const kCreateHelp =
    "Makes the four empty tables of a verse database (" VERSE_KJV_TOPICS ", " VERSE_KJV_VERSES ", "
    VERSE_NIV_TOPICS ",\n" VERSE_NIV_VERSES ": a .db and an .idx file each) and their practice tables in DIR, the\n"
    "current directory by default; DIR is made when missing. Never overwrites:\n"
    "when any of the files exists, nothing is written and the files in the way\n"
    "are named. --force first moves the files in the way to NAME.db.bak and\n"
    "NAME.idx.bak (or .bak.1, .bak.2, ... when those exist: a backup is never\n"
    "replaced) and says where; it refuses while another program has the tables\n"
    "open.";
// clang-format on
const char* const kCardsHelp =
    "Prints memory cards for a topic (letter case ignored) or a whole\n"
    "translation (KJV unless told): the reference and the text on the front, the\n"
    "reference on the back. HTML (the default) is one self-contained page of\n"
    "85 x 54 mm cards, two columns and four rows a sheet, which fits A4 and\n"
    "Letter; each sheet of fronts is followed by its backs, mirrored for printing\n"
    "on both sides. --format text writes plain text cards. Control bytes and\n"
    "bytes that are not UTF-8 are shown as \\xHH and reported (exit status 1).";
const char* const kCheckHelp =
    "Checks the database without writing a byte: the B-tree of every index file\n"
    "(header, node bounds, key order, separators, leaf depth, level chains, free\n"
    "pages), every table as a whole (the data file's blocks tile it, every free\n"
    "block has its two free-space entries and no free neighbour, every record has\n"
    "exactly one key per index and every key leads to a record that gives it), and\n"
    "the verse database's rules (topic names unique, also ignoring case; verse\n"
    "numbers unique and at most three digits; every verse's topic exists; at most\n"
    "seven verses a topic; every text fits the form). Prints one line per problem\n"
    "and a summary. Exit status 0 when clean, 1 when damage was found, 2 when the\n"
    "check could not run.";
const char* const kDumpHelp =
    "Prints each table's index file page by page (header; each node's kind,\n"
    "links, count and slots with their keys; the byte balance of every page),\n"
    "then its data file's header and every block in physical order, records and\n"
    "free blocks. With --page only that page of the index file (0 to\n"
    "2147483647). Bytes that are not printable are shown as \\xHH. Exit status 1\n"
    "when the index header is wrong or a page cannot be read.";
const char* const kExportHelp =
    "Writes a translation's topics and verses (KJV unless told) as plain UTF-8\n"
    "text: a header line, then one verse a line with the fields topic, number,\n"
    "reference and text separated by tabs; a topic without verses gets a line of\n"
    "its own with the other fields empty. To standard output unless --output,\n"
    "whose file is replaced only once the whole text is written. Control bytes,\n"
    "tabs and bytes that are not UTF-8 in a field are written as \\xHH, each such\n"
    "line is named on standard error, and the exit status is then 1.";
const char* const kFillHelp =
    "Fills the empty texts of KJV verses with the exact King James text of their\n"
    "references, from the Bible of Debian's bible-kjv and bible-kjv-text packages\n"
    "(or the program named by $VU_DIZ_BIBLE). --reference prints one text.\n"
    "References name a book by its name or a usual abbreviation, then chapter and\n"
    "verse or a range: 1 John 1:9, Rom. 8:28, Phil 4:6-7, Ps 23:1; a book of one\n"
    "chapter needs none: Jude 25, Obad 1, 3 John 14. A range fills one verse with\n"
    "the verses' texts joined. A reference that names no verse, or a text that\n"
    "would not fit the verse form, is reported and left alone, and the exit\n"
    "status is then 1.";
const char* const kImportHelp =
    "Adds the topics and verses of a file written by export to a translation,\n"
    "with the editor's rules: names of 1 to 16 characters, references of up to\n"
    "25, texts that fit the verse form, numbers 1 to 999, at most seven verses a\n"
    "topic, no topic that differs from one on file only in letter case. Names and\n"
    "references lose trailing blanks and numbers their leading zeros, as the\n"
    "editor stores them. A verse keeps its number when that is free, else gets\n"
    "the next after the highest in use. A line that breaks a rule, or a verse\n"
    "already on file, is reported with its line number and skipped whole (a new\n"
    "topic of a skipped line is not added); nothing on file is changed. Exit\n"
    "status 1 when a line was skipped. --dry-run only reports.";
const char* const kRebuildHelp =
    "Makes a new index file for each table from its data file, the data file\n"
    "being the truth: the catalog comes from the old index file when it\n"
    "describes the table, else from the table's standard definition; every\n"
    "record gets its keys and every free block its two entries. Neighbouring\n"
    "free blocks are merged. After damage in the data file the blocks are found\n"
    "again (from the places the old index names and by a scan for a chain of\n"
    "sound blocks), so that only the damaged bytes become free space; every\n"
    "record lost there is named. Of two copies of a record under one key of the\n"
    "table's own index, the one the old index names is kept, else the later.\n"
    "New files are made beside the old ones, checked, synced and renamed into\n"
    "place; each old file is kept under a backup name never used before\n"
    "(NAME.idx.bak, NAME.idx.bak.1, ...), which is printed. Exit status 0 when\n"
    "the rebuilt tables pass the checks, 1 when records were lost, 2 when a\n"
    "table could not be rebuilt (nothing of it is then replaced).";
const char* const kSampleHelp =
    "Makes the four tables like create (DIR is made when missing) and fills the\n"
    "KJV pair with a starter set of topics and well-known memory verses in the\n"
    "exact King James wording. The NIV pair stays empty.";

// One line a subcommand.
const Command kCommands[] = {
    {"create", "vu_diz create [DIR] [--force]", kCreateHelp, cmd_create},
    {"cards",
     "vu_diz cards [DIR] [--translation KJV|NIV] [--topic NAME] [--format html|text] [--output FILE]",
     kCardsHelp, cmd_cards},
    {"check", "vu_diz check [DIR] [--table NAME | --translation KJV|NIV]", kCheckHelp, cmd_check},
    {"dump", "vu_diz dump [DIR] [--table NAME | --translation KJV|NIV] [--page N]", kDumpHelp, cmd_dump},
    {"export", "vu_diz export [DIR] [--translation KJV|NIV] [--output FILE]", kExportHelp, cmd_export},
    {"fill", "vu_diz fill [DIR] | vu_diz fill --reference REF", kFillHelp, cmd_fill},
    {"import", "vu_diz import FILE [DIR] [--translation KJV|NIV] [--dry-run]", kImportHelp, cmd_import},
    {"rebuild", "vu_diz rebuild [DIR] [--table NAME | --translation KJV|NIV]", kRebuildHelp, cmd_rebuild},
    {"sample", "vu_diz sample [DIR]", kSampleHelp, cmd_sample},
    {"search", "vu_diz search WORDS [DIR] [--translation KJV|NIV] | vu_diz search --reference REF [DIR]",
     "Prints the verses whose text holds every one of the words (KJV and NIV\n"
     "unless told): topic, reference and the text with the matches marked, bold\n"
     "on a terminal and [in brackets] elsewhere. Letter case and punctuation are\n"
     "ignored; words match whole words, and a word ending in * matches every word\n"
     "it begins (believ*). Words in double quotes must stand together: '\"eternal\n"
     "life\"'. --reference lists the verses whose references fall in a book, a\n"
     "chapter or a verse range: --reference \"Rom 8\". Exit status 1 when no verse\n"
     "matched.",
     cmd_search},
    {"schedule", "vu_diz schedule [--start YYYY-MM-DDTHH:MMZ] [--retention R] RATING...", kScheduleHelp,
     cmd_schedule},
    {"practice",
     "vu_diz practice [DIR] [--translation KJV|NIV] [--topic NAME] [--new N] [--retention R] [--strict]",
     kPracticeHelp, cmd_practice},
    {"help", "vu_diz help [SUBCOMMAND]", "Describes a subcommand, or lists them all.", cmd_help},
};

void list_commands(FILE* out) {
  std::fprintf(out, "usage: vu_diz SUBCOMMAND [ARGS]\n\nsubcommands:\n");
  for (const Command& c : kCommands) std::fprintf(out, "  %s\n", c.usage);
}

int cmd_help(const std::vector<std::string>& args) {
  if (args.size() > 1) return usage_error("help", "one subcommand only");
  if (args.empty()) {
    list_commands(stdout);
    return kExitFine;
  }
  for (const Command& c : kCommands) {
    if (args[0] == c.name) {
      std::printf("%s\n\n%s\n", c.usage, c.help);
      return kExitFine;
    }
  }
  std::fprintf(stderr, "vu_diz: no subcommand %s\n", escape_bytes(args[0]).c_str());
  return kExitCannotRun;
}

int run(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    list_commands(argc < 2 ? stderr : stdout);
    return argc < 2 ? kExitCannotRun : kExitFine;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("vu_diz %s\n", DERADU_VERSION);
    return 0;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  if (std::strcmp(argv[1], "topics") == 0) return cmd_topics(args);  // for shell completion; not listed
  for (const Command& c : kCommands)
    if (std::strcmp(argv[1], c.name) == 0) return c.run(args);
  std::fprintf(stderr, "vu_diz: unknown subcommand %s\n", escape_bytes(argv[1]).c_str());
  list_commands(stderr);
  return kExitCannotRun;
}

}  // namespace

int usage_error(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "vu_diz %s: %s\n", command.c_str(),
               escape_bytes(message).c_str());  // it may quote arguments
  for (const Command& c : kCommands)
    if (command == c.name) std::fprintf(stderr, "usage: %s\n", c.usage);
  return kExitCannotRun;
}

int main(int argc, char** argv) {
  int status = run(argc, argv);
  // What was printed counts only once it is out: a full disk or a closed
  // pipe under standard output is an error, not a success.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || std::fclose(stdout) != 0) {
    if (status != kExitCannotRun)  // else the subcommand has said so already
      std::fprintf(stderr, "vu_diz: standard output cannot be written: %s\n",
                   std::strerror(errno != 0 ? errno : EIO));
    status = kExitCannotRun;
  }
  return status;
}
