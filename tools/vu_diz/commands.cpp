// SPDX-License-Identifier: MIT
// The subcommands of vu_diz: the table of their names, usage lines and help
// texts, and the one reader of their arguments. A usage line is also the
// list of the options its subcommand takes (parse_command reads them from
// it), so that help, parser, completion and manual pages name the same.
#include <getopt.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/escape.h"
#include "practice/fitted.h"
#include "tools/vu_diz/options.h"
#include "tools/vu_diz/vu_diz.h"
#include "verse/schema.h"

namespace {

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
// The help texts are printed by cmd_help and parse_command after the usage line and a blank line.
// The newline at the end is added there, so a text ends without one; it goes through %s, so a
// percent sign needs no doubling.
const char* const kCheckHelp =
    "Checks the database without writing a byte: the B-tree of every index file\n"
    "(header, node bounds, key order, separators, leaf depth, level chains, free\n"
    "pages), every table as a whole (the data file's blocks tile it, every free\n"
    "block has its two free-space entries and no free neighbour, every record has\n"
    "exactly one key per index and every key leads to a record that gives it), and\n"
    "the verse database's rules (topic names unique, also ignoring case; verse\n"
    "numbers unique and at most three digits; every verse's topic exists; at most\n"
    "seven verses a topic; every text fits the form). Prints one line per problem\n"
    "and a summary. A table of fitted weights must also hold weights that read\n"
    "back. Exit status 0 when clean, 1 when damage was found, 2 when the check\n"
    "could not run. A write-ahead log that a program that stopped left beside\n"
    "the tables is described first (the commits it holds, a torn or unwritten\n"
    "tail) and recovered: the commits are copied into the tables, the rest\n"
    "dropped, and the log removed; a log that cannot be recovered (damaged,\n"
    "planted, or of other files) is named and the check refused (status 2).\n"
    "That recovery is the only write.";
// The backslash of \\xHH is doubled because \x would begin a hexadecimal escape in the literal.
const char* const kDumpHelp =
    "Prints each table's index file page by page (header; each node's kind,\n"
    "links, count and slots with their keys; the byte balance of every page),\n"
    "then its data file's header and every block in physical order, records and\n"
    "free blocks. With --page only that page of the index file (0 to\n"
    "2147483647). Bytes that are not printable are shown as \\xHH. Exit status 1\n"
    "when the index header is wrong or a page cannot be read. With --log, the\n"
    "write-ahead log that a program that stopped left beside the tables: both\n"
    "header copies, every record with its offset, transaction and what it\n"
    "changes, and where the records end and why, read as it lies (without the\n"
    "lock, never recovered); exit status 1 when it cannot be read to its end.";
// The line format described here is also the one that the import text and the .salvage part of the
// rebuild text refer to; a change to it concerns all three.
const char* const kExportHelp =
    "Writes a translation's topics and verses (KJV unless told) as plain UTF-8\n"
    "text: a header line, then one verse a line with the fields topic, number,\n"
    "reference and text separated by tabs; a topic without verses gets a line of\n"
    "its own with the other fields empty. To standard output unless --output,\n"
    "whose file is replaced only once the whole text is written, keeping its\n"
    "owner and mode; an output that is not a regular file (a FIFO, a device, a\n"
    "symlink), has a second name (a hard link) or is a file of the database is\n"
    "refused, and so is one whose folders go through a symlink that neither the\n"
    "user running vu_diz nor root owns. Control bytes, tabs and bytes that are\n"
    "not UTF-8 in a field are written as \\xHH, each such line is named on\n"
    "standard error, and the exit status is then 1.";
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
// The --dry-run named here reaches the subcommand as Options::dry_run, set at the end of
// parse_command.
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
    "being the truth: the catalog comes from the old index file when it describes\n"
    "the table, else from the table's standard definition; every record gets its\n"
    "keys and every free block its two entries. Neighbouring free blocks are\n"
    "merged. After damage in the data file the blocks are found again (from the\n"
    "places the old index names and by a scan for a chain of sound blocks), so\n"
    "that only the damaged bytes become free space; every record lost there is\n"
    "named. A damaged header of one of the eight tables is written again from its\n"
    "fields, also when the file was cut short inside it (every record the old\n"
    "index names is then named lost); a data file whose header names another of\n"
    "the eight tables' fields (files exchanged or copied over each other) is said\n"
    "and left as it is (status 2). A record whose length word alone is damaged\n"
    "(its bytes up to the next sound block are exactly the table's fields) is\n"
    "kept, its word written again, and named. Every key of an old index closed\n"
    "cleanly is held against the record at its address: a record missing, or\n"
    "moved where the old index does not put it, a deleted record come back, and\n"
    "every record of a 4 KiB stretch that does not match the old index are named\n"
    "(status 1). Under an open mark, an add past the data file's length at the\n"
    "last flush was never acknowledged: not kept, and no loss. Of two copies of a\n"
    "record under one key of the table's own index, the one the old index names\n"
    "is kept, else the later; two verses under one number with different topics\n"
    "are both kept, the one the old index does not name under it given a number\n"
    "no record holds. When a translation's topic table is rebuilt, verses whose\n"
    "topic is missing (also one lost in the same run) get it back: a topic made\n"
    "from their topic field under the lowest free number, named; a topic record\n"
    "whose name damage left empty or unfit for the grid and that no verse names\n"
    "is taken out, and one without a number of its own gets a free one (each\n"
    "named; a copy of the data file is kept first). Records left out of a table\n"
    "whose fields are still whole (a second copy with other values, a record\n"
    "inside a free block or under a damaged length word) are kept in NAME.salvage\n"
    "beside it (NAME.salvage.1, ... when that is taken), one a line with tabs\n"
    "between the fields; a verse table's is as export writes it, so vu_diz import\n"
    "takes the verses back. New files are made beside the old ones, checked,\n"
    "synced and renamed into place; each old file is kept under a backup name\n"
    "never used before (NAME.idx.bak, NAME.idx.bak.1, ...), which is printed.\n"
    "Exit status 0 when the rebuilt tables pass the checks and the verse rules\n"
    "(each rule still broken is named, also after losses), 1 when records were\n"
    "lost or a rule is broken, 2 when a table could not be rebuilt (nothing of it\n"
    "is then replaced). A table of fitted weights that cannot be rebuilt or whose\n"
    "weights do not read back is set aside, its files kept under backup names\n"
    "(status 1): its weights come from the review log, and vu_diz optimize fits\n"
    "them again.";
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
    {"dump", "vu_diz dump [DIR] [--table NAME | --translation KJV|NIV] [--page N | --log]", kDumpHelp,
     cmd_dump},
    {"export", "vu_diz export [DIR] [--translation KJV|NIV] [--practice] [--output FILE]", kExportHelp,
     cmd_export},
    {"fill", "vu_diz fill [DIR] | vu_diz fill --reference REF", kFillHelp, cmd_fill},
    {"import", "vu_diz import FILE [DIR] [--translation KJV|NIV] [--practice] [--dry-run]", kImportHelp,
     cmd_import},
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
    {"schedule",
     "vu_diz schedule [DIR] [--translation KJV|NIV] [--start YYYY-MM-DDTHH:MMZ] [--retention R] RATING...",
     kScheduleHelp, cmd_schedule},
    {"optimize", "vu_diz optimize [DIR] [--translation KJV|NIV] [--reset]", kOptimizeHelp, cmd_optimize},
    {"practice",
     "vu_diz practice [DIR] [--translation KJV|NIV] [--topic NAME] [--new N] [--retention R] [--strict]",
     kPracticeHelp, cmd_practice},
    {"help", "vu_diz help [SUBCOMMAND]", "Describes a subcommand, or lists them all.", cmd_help},
    // For shell completion: the topic names of the database, one a line.
    {"topics", "vu_diz topics [DIR] [--translation KJV|NIV]",
     "Prints the topic names of the database, one a line, for shell completion.", cmd_topics, false},
};

// A getopt_long option's value for the option at index i of a table.
constexpr int kOptionBase = 1000;

}  // namespace

// The span covers the static table, so it stays valid for the whole run. It includes entries with
// listed set to false; a caller that shows names to users must test that field, as list_commands
// does.
std::span<const Command> commands() {
  return kCommands;
}

// The match is exact, letter case included, and gives null for an unknown name. Unlisted entries
// are found too, since they must still parse their arguments; hiding them is left to the callers.
// The pointer leads into the static table and is not to be freed.
const Command* find_command(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

void list_commands(FILE* out) {
  std::fprintf(out, "usage: vu_diz [--help | --version] SUBCOMMAND [ARGS]\n\nsubcommands:\n");
  for (const Command& c : kCommands)
    if (c.listed) std::fprintf(out, "  %s\n", c.usage);
  std::fprintf(out, "\n`vu_diz SUBCOMMAND --help` or `vu_diz help SUBCOMMAND` describes one.\n");
}

// Goes through parse_command like the other subcommands, so --help after help is answered there
// and an unknown option is refused. Without an operand it lists the subcommands.
int cmd_help(const std::vector<std::string>& args) {
  Options o;
  int status = kExitFine;
  if (!parse_command("help", args, &o, &status)) return status;
  if (o.rest.size() > 1) return usage_error("help", "one subcommand only");
  if (o.rest.empty()) {
    list_commands(stdout);
    return kExitFine;
  }
  const Command* c = find_command(o.rest[0]);
  // An unlisted subcommand gets the same answer as one that does not exist, so topics is not
  // described here.
  if (c == nullptr || !c->listed) {
    std::fprintf(stderr, "vu_diz: no subcommand %s\n", escape_bytes(o.rest[0]).c_str());
    return kExitCannotRun;
  }
  std::printf("%s\n\n%s\n", c->usage, c->help);
  return kExitFine;
}

// Returns the status as well as printing the message, so that a caller can end with return
// usage_error(...). A command that is not in the table gets the message without a usage line.
int usage_error(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "vu_diz %s: %s\n", command.c_str(),
               escape_bytes(message).c_str());  // it may quote arguments
  if (const Command* c = find_command(command); c != nullptr) std::fprintf(stderr, "usage: %s\n", c->usage);
  return kExitCannotRun;
}

// Reads the options from a usage line as pairs of name and whether a value follows. The line of
// check, with [--table NAME | --translation KJV|NIV], gives table and translation, both with a
// value. Spacing and brackets in the usage lines therefore decide what is parsed, while a bar
// between options is not enforced: parse_command accepts both sides together.
std::vector<std::pair<std::string, bool>> usage_options(const std::string& usage) {
  std::vector<std::string> words;
  // Splits at blanks and drops empty words. KJV|NIV has no blanks and stays one word, while a bar
  // between two options becomes a word of its own.
  for (size_t at = 0; at < usage.size();) {
    size_t end = usage.find(' ', at);
    if (end == std::string::npos) end = usage.size();
    if (end > at) words.push_back(usage.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::pair<std::string, bool>> out;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string w = words[i];
    while (!w.empty() && w.front() == '[') w.erase(0, 1);
    // Operands, values, bars and the program name are passed over here; only words that begin with
    // two dashes name options.
    if (w.rfind("--", 0) != 0) continue;
    // Must be read before the closing brackets are stripped below, or [--force] would look open
    // and could take the word after it as its value. The word is not empty here, as it begins with
    // two dashes.
    bool closed = w.back() == ']';  // "[--force]": the option ends its group
    while (!w.empty() && w.back() == ']') w.pop_back();
    std::string next = i + 1 < words.size() ? words[i + 1] : "";
    // An option takes a value when the next word is in the same group and is neither an option, a
    // bar, the start of the next form, nor a repeated operand. In [--page N | --log] page takes N,
    // while --log] is closed and takes none. A word with ... such as RATING... is an operand and
    // not a value.
    bool valued = !closed && !next.empty() && next[0] != '[' && next[0] != '-' && next != "|" &&
                  next != "vu_diz" && next.find("...") == std::string::npos;
    std::string name = w.substr(2);
    bool seen = false;
    // A name that occurs twice in a line is entered once, with its first reading, so the getopt
    // table gets no duplicates.
    for (const auto& [n, v] : out) seen = seen || n == name;
    if (!seen) out.emplace_back(name, valued);
  }
  return out;
}

// Returns true when the subcommand should go on with *o filled in. On false the work is over,
// either refused or answered with help, and the caller returns *status. On true *status is left
// untouched, so callers set it beforehand.
bool parse_command(const std::string& command, const std::vector<std::string>& args, Options* o,
                   int* status) {
  *o = Options{};
  const Command* c = find_command(command);
  // The getopt table below points into these strings, so known must live, unchanged, until the
  // scan ends. An unknown command gives an empty list, and only --help is then accepted.
  const std::vector<std::pair<std::string, bool>> known = usage_options(c != nullptr ? c->usage : "");
  std::vector<option> table;
  // Each option's value is 1000 plus its place in known, above any character, so it cannot be
  // mistaken for 'h', ':' or '?'. For check, table is 1000 and translation 1001.
  for (size_t i = 0; i < known.size(); ++i)
    table.push_back({known[i].first.c_str(), known[i].second ? required_argument : no_argument, nullptr,
                     kOptionBase + static_cast<int>(i)});
  // Added here for every subcommand, since the usage lines do not name --help.
  table.push_back({"help", no_argument, nullptr, 'h'});
  // getopt_long finds the end of the table by this entry of zeros.
  table.push_back({nullptr, 0, nullptr, 0});
  // getopt_long reorders the pointers it is given, never the strings.
  std::vector<std::string> words{"vu_diz " + command};
  // All words must be in place before their pointers are taken below, because a growing vector
  // moves its strings. The first word stands where a program name would, and getopt skips it.
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  // The closing null is not counted in argc, which is taken from words, as with the argv of main.
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  auto refuse = [&](const std::string& why) {
    *status = usage_error(command, why);
    return false;
  };
  // Zero rather than 1 makes glibc also reset its hidden scan state, which an earlier scan in the
  // same process would leave behind.
  optind = 0;  // a fresh scan, as for a new program
  opterr = 0;  // the messages are ours
  bool help = false;
  // The leading colon in ":h" makes a missing value come back as ':' rather than '?', so the two
  // get different messages. Options may follow operands: in DIR --force, getopt moves DIR behind
  // the option.
  for (int k; (k = getopt_long(argc, argv.data(), ":h", table.data(), nullptr)) != -1;) {
    // The argument just scanned, used for messages only. Cutting it at the equals sign turns
    // --colour=red into --colour.
    const std::string word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    const std::string given = word.substr(0, word.find('='));
    // The scan goes on after --help, so a wrong option later on the line is still refused.
    if (k == 'h') {
      help = true;
      continue;
    }
    // For a long option optopt holds its table value, which leads back to the full name even if
    // the user shortened it.
    if (k == ':')
      return refuse((optopt >= kOptionBase ? "--" + known[optopt - kOptionBase].first : given) +
                    " needs a value");
    if (k == '?') {
      // Three cases share '?'. A known option given a value it does not take, as in --force=x,
      // leaves its table value in optopt; an unknown short option leaves its letter; an unknown or
      // ambiguous long one leaves 0.
      if (optopt >= kOptionBase) return refuse("--" + known[optopt - kOptionBase].first + " takes no value");
      if (optopt != 0) return refuse(std::string("unknown option -") + static_cast<char>(optopt));
      return refuse("unknown or ambiguous option " + given);
    }
    // Undoes the numbering of the table. The name stored is the full one from the usage line, so
    // an unambiguous shortening such as --trans is found under translation.
    const auto& [name, valued] = known[k - kOptionBase];
    // optarg is null for an option without a value, and a string must not be made from null.
    std::string value = valued ? optarg : "";  // empty is a value: "--topic ''" is every topic
    // An option given twice keeps its last value.
    o->flags[name] = value;
  }
  // After the scan the operands stand together at the end in their original order, including words
  // after -- that look like options.
  for (int i = optind; i < argc; ++i) o->rest.emplace_back(argv[i]);
  // Comes before the values are checked, so --translation XYZ --help still prints the help.
  if (help) {
    if (c != nullptr) std::printf("%s\n\n%s\n", c->usage, c->help);
    *status = kExitFine;
    return false;
  }
  // Tested by presence, so an empty --translation is refused rather than taken as the default.
  // Without the option o->translation stays as Options{} left it; cmd_cards reads an empty one as
  // KJV.
  if (has_flag(*o, "translation")) {
    std::string v = flag(*o, "translation");
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 127 give where char is signed.
    for (char& ch : v) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    if (v != "KJV" && v != "NIV") return refuse("the translation is KJV or NIV");
    o->translation = v;
  }
  if (has_flag(*o, "table")) {
    // find_table is asked first, and the names of the fitted weights' tables are tried, letter
    // case ignored, only when it finds nothing.
    const TableDef* t = find_table(flag(*o, "table"));
    for (const char* code : {"KJV", "NIV"})  // the fitted weights' tables too
      if (t == nullptr && strcasecmp(fitted_table(code).name.c_str(), flag(*o, "table").c_str()) == 0)
        t = &fitted_table(code);
    if (t == nullptr) return refuse("no table " + flag(*o, "table"));
    // --table decides alone: with both options given, the translation is checked and stored but
    // does not add its tables.
    o->tables = {t};
  } else {
    o->tables = tables_of(o->translation);
  }
  // False for a subcommand whose usage line does not name --dry-run, because the scan above has
  // refused it by then.
  o->dry_run = has_flag(*o, "dry-run");
  return true;
}

// Tells an option given with an empty value from one not given, which flag() with its fallback
// does not. An option without a value is stored as an empty string, so this is the way to ask for
// it.
bool has_flag(const Options& o, const std::string& name) {
  return o.flags.count(name) != 0;
}

// The fallback stands in only for an option that was not given. An empty value is returned as it
// is: --format '' gives cards an empty format, which it refuses, rather than html.
std::string flag(const Options& o, const std::string& name, const std::string& fallback) {
  auto it = o.flags.find(name);
  return it != o.flags.end() ? it->second : fallback;
}
