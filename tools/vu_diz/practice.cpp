// SPDX-License-Identifier: MIT
// vu_diz practice: the practice screens on the database in a directory.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/escape.h"
#include "dbfiles/database_dir.h"
#include "practice/screens.h"
#include "repair/files.h"
#include "repair/repair.h"
#include "screen/screen.h"
#include "tools/vu_diz/options.h"
#include "tools/vu_diz/vu_diz.h"
#include "verse/schema.h"

// Turns the command's arguments into a PracticeConfig, enters the database directory and hands the
// terminal to practice_run, whose result becomes the exit status. The order matters: options are
// checked first, then the directory, and the screen is started last, so that each refusal is
// printed while the terminal is still in its ordinary mode. The help text for the command stands
// at the end.
int cmd_practice(const std::vector<std::string>& args) {
  Options o;
  int parsed = kExitFine;
  if (!parse_command("practice", args, &o, &parsed)) return parsed;
  if (o.rest.size() > 1) return usage_error("practice", "one directory only");
  PracticeConfig cfg;
  cfg.code = o.translation.empty() ? "KJV" : o.translation;
  cfg.topic = flag(o, "topic");
  cfg.strict = has_flag(o, "strict");
  std::string n = flag(o, "new", "5"), r = flag(o, "retention", "0.9");
  // strtol leaves end at the first character it did not take, so "5x" stops at the x and is
  // refused. An empty value leaves end on the terminating zero and needs its own test. A number
  // too large for long comes back as LONG_MAX or LONG_MIN, which the range test refuses.
  char* end = nullptr;
  long limit = std::strtol(n.c_str(), &end, 10);
  if (n.empty() || *end != '\0' || limit < 0 || limit > 999) {
    std::fprintf(stderr, "vu_diz practice: --new %s: a number of new verses a day, 0 to 999\n",
                 escape_bytes(n).c_str());
    return kExitCannotRun;
  }
  cfg.new_limit = static_cast<int>(limit);
  if (!parse_retention(r, &cfg.retention)) {
    std::fprintf(stderr, "vu_diz practice: --retention %s: not a number above 0 and at most 1\n",
                 escape_bytes(r).c_str());
    return kExitCannotRun;
  }
  // The database directory as the editor chooses it, entered for the run.
  ScopedDir back(".");
  DatabaseDir dir;
  // The "." is resolved when the callback runs, not here, so it means the database directory only
  // because enter_database_dir has made that the working directory before practice_run starts.
  cfg.repair = [](const std::vector<std::string>& names, std::string* report) {
    return rebuild_cut_off_quietly(".", names, report);  // the screen owns the terminal
  };
  std::string error;
  // A null pointer, not ".", says that no directory was named, which leaves the choice to
  // enter_database_dir.
  if (!enter_database_dir(o.rest.empty() ? nullptr : o.rest[0].c_str(), &dir, &error)) {
    std::fprintf(stderr, "vu_diz practice: %s\n", error.c_str());
    return kExitCannotRun;
  }
  // Entering can succeed with no database found, so this is tested apart from the failure above.
  if (!dir.found) {
    std::fprintf(stderr, "vu_diz practice: no database in %s\n%s", dir.shown.c_str(),
                 database_missing_help("vu_diz practice", dir).c_str());
    return kExitCannotRun;
  }
  if (!scr_start_terminal(&error)) {  // no terminal, or one that cannot move the cursor: refused
    std::fprintf(stderr, "vu_diz practice: %s\n", error.c_str());
    return kExitProblems;
  }
  // The status is held so that scr_stop runs before the function returns, whatever the run gave.
  int status = practice_run(cfg);
  scr_stop();
  return status;
}

// The defaults told here (KJV, 5, 0.9) are written out again in cmd_practice, so change both
// together. The VERSE_ names must stay string literal macros, since they are joined to the text at
// compile time.
const char* const kPracticeHelp =
    "Practises the verses of a translation (KJV unless told) full screen, so that\n"
    "they are learnt by heart: the verses due today first, oldest first, then up\n"
    "to --new new verses a day (5 unless told), topic by topic (--topic for one).\n"
    "Each verse comes back just before it would be forgotten, as the scheduler\n"
    "reckons it for the desired --retention (0.9 unless told). Ways to practise\n"
    "(Tab changes): read, first letters, hidden words, type it (first letters or\n"
    "whole words) and reference. Rate each with 1 again, 2 hard, 3 good, 4 easy;\n"
    "each key shows when the verse comes back. U or Ctrl-Z takes back a rating,\n"
    "back to the start of the run; F1 helps, F2 shows a verse's history, Esc\n"
    "leaves. Typed words are graded by aligning them with the verse's: a wrong,\n"
    "missing or extra word, or two swapped, is one mistake; a word whose first\n"
    "letter is right and whose letters are within a quarter of its length of\n"
    "the verse's is a typo, noted and not counted (--strict counts every letter).\n"
    "The rating proposed: Good without mistakes, Hard for up to a fifth of the\n"
    "words, else Again. Days begin at 4 a.m. local time. The cards and reviews\n"
    "live in " VERSE_KJV_CARDS " and " VERSE_KJV_LOG " (" VERSE_NIV_CARDS ", " VERSE_NIV_LOG
    "); export --practice and import\n"
    "--practice carry them as text, check and rebuild know them.";
