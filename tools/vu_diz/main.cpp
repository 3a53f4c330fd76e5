// vu_diz: the companion program of the verse editor. One subcommand per
// task; `vu_diz help SUBCOMMAND` tells more.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/vu_diz/copy.h"
#include "tools/vu_diz/sample.h"
#include "tools/vu_diz/schema.h"
#include "tools/vu_diz/vu_diz.h"

namespace {

struct Command {
  const char* name;
  const char* usage;
  const char* help;
  int (*run)(const std::vector<std::string>& args);
};

int cmd_create(const std::vector<std::string>& args) {
  bool force = false;
  std::string dir = ".";
  for (const std::string& a : args) {
    if (a == "--force") {
      force = true;
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "vu_diz create: unknown option %s\n", a.c_str());
      return 2;
    } else {
      dir = a;
    }
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "vu_diz create: %s is not a directory\n", dir.c_str());
    return 2;
  }
  std::vector<std::string> in_the_way;
  for (const TableDef& t : verse_tables())
    for (const std::string& p : {data_path(dir, t), index_path(dir, t)})
      if (stat(p.c_str(), &st) == 0) in_the_way.push_back(p);
  if (!in_the_way.empty() && !force) {
    std::fprintf(stderr, "vu_diz create: refusing to overwrite an existing database; in the way:\n");
    for (const std::string& p : in_the_way) std::fprintf(stderr, "  %s\n", p.c_str());
    std::fprintf(stderr, "(--force moves them to .bak files first)\n");
    return 1;
  }
  for (const std::string& p : in_the_way) {
    std::string error, kept = move_aside(p, &error);  // never over an earlier backup
    if (kept.empty()) {
      std::fprintf(stderr, "vu_diz create: %s\n", error.c_str());
      return 1;
    }
    std::printf("Moved %s to %s\n", p.c_str(), kept.c_str());
  }
  for (const TableDef& t : verse_tables()) {
    std::string error;
    if (!create_table(dir, t, &error)) {
      std::fprintf(stderr, "vu_diz create: %s\n", error.c_str());
      return 1;
    }
  }
  std::printf("Created the tables qv_topic, qv_kjv, qv_topnv and qv_niv in %s\n", dir.c_str());
  return 0;
}

int cmd_sample(const std::vector<std::string>& args) {
  std::string dir = args.empty() ? "." : args[0];
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 && mkdir(dir.c_str(), 0755) != 0) {
    std::fprintf(stderr, "vu_diz sample: cannot make %s\n", dir.c_str());
    return 2;
  }
  std::string error;
  if (!make_sample_database(dir, &error)) {
    std::fprintf(stderr, "vu_diz sample: %s\n", error.c_str());
    return 1;
  }
  std::printf("Made a sample database in %s: KJV topics and memory verses, an empty NIV pair\n", dir.c_str());
  return 0;
}

int cmd_help(const std::vector<std::string>& args);

const Command kCommands[] = {
    {"create", "vu_diz create [DIR] [--force]",
     "Makes the four empty tables of a verse database (qv_topic, qv_kjv, qv_topnv,\n"
     "qv_niv: a .db and an .idx file each) in DIR, the current directory by\n"
     "default. Never overwrites: when any of the eight files exists, nothing is\n"
     "written and the files in the way are named. --force first moves the files\n"
     "in the way to NAME.db.bak and NAME.idx.bak (or .bak.1, .bak.2, ... when\n"
     "those exist: a backup is never replaced) and says where.",
     cmd_create},
    {"cards", "vu_diz cards [DIR] [--translation KJV|NIV] [--topic NAME] [--format html|text] [--output FILE]",
     "Prints memory cards for a topic or a whole translation (KJV unless told):\n"
     "the reference and the text on the front, the reference on the back. HTML\n"
     "(the default) is one self-contained page of 85 x 54 mm cards, two columns\n"
     "and four rows a sheet, which fits A4 and Letter; each sheet of fronts is\n"
     "followed by its backs, mirrored for printing on both sides. --format text\n"
     "writes plain text cards.",
     cmd_cards},
    {"check", "vu_diz check [DIR] [--table NAME | --translation KJV|NIV]",
     "Checks the database without writing a byte: the B-tree of every index file\n"
     "(header, node bounds, key order, separators, leaf depth, level chains, free\n"
     "pages), every table as a whole (the data file's blocks tile it, every free\n"
     "block has its two free-space entries and no free neighbour, every record has\n"
     "exactly one key per index and every key leads to a record that gives it), and\n"
     "the verse database's rules (topic names unique, also ignoring case; verse\n"
     "numbers unique and at most three digits; every verse's topic exists; at most\n"
     "seven verses a topic; every text fits the form). Prints one line per problem\n"
     "and a summary. Exit status 0 when clean, 1 when damage was found, 2 when the\n"
     "check could not run.",
     cmd_check},
    {"dump", "vu_diz dump [DIR] [--table NAME | --translation KJV|NIV] [--page N]",
     "Prints each table's index file page by page (header; each node's kind,\n"
     "links, count and slots with their keys; the byte balance of every page),\n"
     "then its data file's header and every block in physical order, records and\n"
     "free blocks. With --page only that page of the index file. Bytes that are\n"
     "not printable are shown as \\xHH.",
     cmd_dump},
    {"export", "vu_diz export [DIR] [--translation KJV|NIV] [--output FILE]",
     "Writes a translation's topics and verses (KJV unless told) as plain UTF-8\n"
     "text: a header line, then one verse a line with the fields topic, number,\n"
     "reference and text separated by tabs; a topic without verses gets a line of\n"
     "its own with the other fields empty. To standard output unless --output.",
     cmd_export},
    {"fill", "vu_diz fill [DIR] | vu_diz fill --reference REF",
     "Fills the empty texts of KJV verses with the exact King James text of their\n"
     "references, from the Bible of Debian's bible-kjv and bible-kjv-text packages\n"
     "(or the program named by $VU_DIZ_BIBLE). --reference prints one text.\n"
     "References name a book by its name or a usual abbreviation, then chapter and\n"
     "verse or a range: 1 John 1:9, Rom. 8:28, Phil 4:6-7, Ps 23:1. A reference\n"
     "that names no verse, or a text that would not fit the verse form, is\n"
     "reported and left alone.",
     cmd_fill},
    {"import", "vu_diz import FILE [DIR] [--translation KJV|NIV] [--dry-run]",
     "Adds the topics and verses of a file written by export to a translation,\n"
     "with the editor's rules: names of 1 to 16 characters, references of up to\n"
     "25, texts that fit the verse form, at most seven verses a topic, no topic\n"
     "that differs from one on file only in letter case. A verse keeps its number\n"
     "when that is free, else gets the next after the highest in use. A line that\n"
     "breaks a rule, or a verse already on file, is reported with its line number\n"
     "and skipped; nothing on file is changed. --dry-run only reports.",
     cmd_import},
    {"rebuild", "vu_diz rebuild [DIR] [--table NAME | --translation KJV|NIV]",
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
     "table could not be rebuilt (nothing of it is then replaced).",
     cmd_rebuild},
    {"sample", "vu_diz sample [DIR]",
     "Makes the four tables like create (DIR is made when missing) and fills the\n"
     "KJV pair with a starter set of topics and well-known memory verses in the\n"
     "exact King James wording. The NIV pair stays empty.",
     cmd_sample},
    {"help", "vu_diz help [SUBCOMMAND]", "Describes a subcommand, or lists them all.", cmd_help},
};

void list_commands(FILE* out) {
  std::fprintf(out, "usage: vu_diz SUBCOMMAND [ARGS]\n\nsubcommands:\n");
  for (const Command& c : kCommands) std::fprintf(out, "  %s\n", c.usage);
}

int cmd_help(const std::vector<std::string>& args) {
  if (args.empty()) {
    list_commands(stdout);
    return 0;
  }
  for (const Command& c : kCommands) {
    if (args[0] == c.name) {
      std::printf("%s\n\n%s\n", c.usage, c.help);
      return 0;
    }
  }
  std::fprintf(stderr, "vu_diz: no subcommand %s\n", args[0].c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    list_commands(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const Command& c : kCommands)
    if (std::strcmp(argv[1], c.name) == 0) return c.run(args);
  std::fprintf(stderr, "vu_diz: unknown subcommand %s\n", argv[1]);
  list_commands(stderr);
  return 2;
}
