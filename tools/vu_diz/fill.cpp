// SPDX-License-Identifier: MIT
// vu_diz fill: the exact King James text for a reference, from the Bible
// that Debian's bible-kjv and bible-kjv-text packages install. References
// are parsed by reference.h against the table of books; a reference
// that does not exist, or a text that would not fit the verse form, is
// reported and left alone. The bible program is run directly, never through
// a shell, and its answer is used only when it names exactly the verse asked.
#include "tools/vu_diz/fill.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/escape.h"
#include "common/utf8.h"
#include "dbfiles/progress.h"
#include "platform/names.h"
#include "recmgr/recmgr.h"
#include "repair/files.h"
#include "tools/vu_diz/options.h"
#include "tools/vu_diz/tsv.h"
#include "tools/vu_diz/vu_diz.h"
#include "verse/verse_text.h"

extern char** environ;

namespace {

// Runs the bible program for one verse: its text, or empty on any doubt.
std::string fetch_verse(const std::string& program, const std::string& book, int chapter, int verse) {
  std::string ref = book + " " + std::to_string(chapter) + ":" + std::to_string(verse);
  int out[2];
  if (pipe(out) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string arg0 = program, flag = "-f";
  char* argv[] = {arg0.data(), flag.data(), ref.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  // Read no further than a record can hold: more is no verse.
  constexpr size_t kMaxRecord = 32767;
  while (rc == 0 && text.size() <= kMaxRecord && (n = read(out[0], buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (rc != 0) return "";
  int status;
  waitpid(pid, &status, 0);
  if (text.size() > kMaxRecord) return "";
  std::string want = book + std::to_string(chapter) + ":" + std::to_string(verse) + " ";
  if (text.compare(0, want.size(), want) != 0) return "";  // it answered another verse
  text = text.substr(want.size());
  std::string clean;  // one line, single blanks
  for (char c : text) {
    char d = c == '\n' || c == '\r' || c == '\t' ? ' ' : c;
    if (d == ' ' && (clean.empty() || clean.back() == ' ')) continue;
    clean += d;
  }
  while (!clean.empty() && clean.back() == ' ') clean.pop_back();
  return utf8_nfc(clean);  // stored as typed text is
}

}  // namespace

std::string bible_program() {
  const char* env = std::getenv("VU_DIZ_BIBLE");
  if (env != nullptr && *env != '\0') return env;
  for (const char* p : {"/usr/bin/bible", "/usr/local/bin/bible"})
    if (pf_can_run(p)) return p;
  return "";
}

// Runs the program once for each verse from r.first to r.last, so a range 6 to 7 takes two runs.
// One verse without an answer empties the whole result, so that a range is not stored with a gap
// in it.
std::string kjv_text(const std::string& program, const Reference& r) {
  const std::string& book = book_program_name(r.book_index);
  std::string out;
  for (int v = r.first; v <= r.last; ++v) {
    std::string t = fetch_verse(program, book, r.chapter, v);
    if (t.empty()) return "";
    out += (out.empty() ? "" : " ") + t;
  }
  return out;
}

int cmd_fill(const std::vector<std::string>& args) {
  Options o;
  int parsed = kExitFine;
  if (!parse_command("fill", args, &o, &parsed)) return parsed;
  const bool one = has_flag(o, "reference");
  if (o.rest.size() > (one ? 0u : 1u))
    return usage_error("fill", one ? "--reference takes no directory" : "one directory only");
  Reference r;
  std::string why, ref = flag(o, "reference");
  if (one && !parse_reference(ref, &r, &why)) {
    std::fprintf(stderr, "vu_diz fill: %s: %s\n", escape_bytes(ref).c_str(), escape_bytes(why).c_str());
    return kExitProblems;
  }
  std::string program = bible_program();
  if (program.empty() || !pf_can_run(program.c_str())) {
    std::fprintf(
        stderr,
        "vu_diz fill: the King James text comes from Debian's bible-kjv and bible-kjv-text packages, "
        "which are not installed:\n  sudo apt-get install bible-kjv bible-kjv-text\n");
    return kExitCannotRun;
  }
  if (one) {
    std::string text = kjv_text(program, r);
    if (text.empty()) {
      std::fprintf(stderr, "vu_diz fill: %s: the Bible did not give that verse\n", escape_bytes(ref).c_str());
      return kExitProblems;
    }
    std::printf("%s\n", escape_bytes(text).c_str());
    return kExitFine;
  }
  std::string dir = o.rest.empty() ? "." : o.rest[0];
  ScopedDir at(dir);
  // db_open takes the table's exclusive lock, as the editor does.
  DbTable* v = at.ok() ? open_table(kKjv.verse_table) : nullptr;
  bool locked = v == nullptr && db_errno == DBE_LOCKED;
  DbIndex* vi = v != nullptr ? db_index(v, kKjv.verse_table) : nullptr;
  if (vi == nullptr) {
    if (locked) {
      std::fprintf(stderr, "vu_diz fill: %s\n", kInUseMessage);
    } else {
      std::fprintf(stderr, "vu_diz fill: the KJV verse table cannot be opened in %s\n",
                   escape_bytes(dir).c_str());
    }
    db_closeall();
    return kExitCannotRun;
  }
  if (db_writable(v) != 1 && db_errno == DBE_STALE_INDEX && !o.dry_run) {
    // A session cut off while saving: rebuilt as vu_diz rebuild does, then on.
    db_closeall();
    std::printf("A session was cut off while saving: the table is rebuilt first.\n");
    std::fflush(stdout);
    v = rebuild_cut_off(".", {find_table(kKjv.verse_table)}) == 0 ? open_table(kKjv.verse_table) : nullptr;
    vi = v != nullptr ? db_index(v, kKjv.verse_table) : nullptr;
    if (vi == nullptr) {
      std::fprintf(stderr, "vu_diz fill: the rebuild could not put the table right; nothing was filled\n");
      db_closeall();
      return kExitCannotRun;
    }
  }
  if (db_writable(v) != 1) {
    std::fprintf(stderr, "vu_diz fill: %s\n",
                 db_errno == DBE_STALE_INDEX
                     ? "the index file does not match the data file; run vu_diz rebuild"
                     : "the data file's header is damaged; nothing was filled");
    db_closeall();
    return kExitCannotRun;
  }
  int filled = 0, left = 0, lost = 0, unsaved = 0;
  bool saved = true;
  // A verse is said filled only once the save of its batch succeeded: a
  // write that fails later may take the whole batch with it.
  std::vector<std::string> waiting;
  auto settle = [&](bool kept) {
    for (const std::string& w : waiting)
      std::printf("%s: %s\n", w.c_str(), kept ? "filled" : "filled, not saved");
    (kept ? filled : lost) += static_cast<int>(waiting.size());
    waiting.clear();
  };
  for (const auto& rec : with_progress(read_all_records(v, vi), "fill", "verses")) {
    const std::string &number = rec[verse_field::kNumber], &topic = rec[verse_field::kTopic],
                      &reference = rec[verse_field::kReference];
    if (!rec[verse_field::kText].empty()) continue;
    const std::string what = "verse " + escape_bytes(number) + " (" + escape_bytes(reference) + ")";
    std::string text;
    if (!parse_reference(reference, &r, &why)) {
      std::printf("%s: %s; left alone\n", what.c_str(), escape_bytes(why).c_str());
    } else if ((text = kjv_text(program, r)).empty()) {
      std::printf("%s: the Bible did not give that verse; left alone\n", what.c_str());
    } else if (!verse_text_fits(text)) {
      std::printf("%s: the text would not fit the verse form; left alone\n", what.c_str());
      text.clear();
    }
    const char* key[] = {topic.c_str(), number.c_str(), nullptr};
    const VerseValues fields = verse_record(number.c_str(), topic.c_str(), reference.c_str(), text.c_str());
    if (!text.empty() && db_find(v, vi, key) == DB_EXACT && db_update(v, vi, fields.data()) == 1) {
      waiting.push_back(what);
      // Saved in batches: a fill cut off keeps the batches before, and a run
      // again fills the rest.
      if (++unsaved >= g_write_batch) {
        unsaved = 0;
        saved = db_flush(v) == 1;
        settle(saved);
        if (!saved) break;
      }
    } else {
      if (!text.empty())
        std::printf("%s: could not be written (record manager error %d)\n", what.c_str(), db_errno);
      ++left;
      // A write that failed part way may take the verses filled since the
      // last save with it (under the log they are dropped whole): a save says.
      if (!text.empty()) {
        saved = db_flush(v) == 1;
        settle(saved);
        if (!saved) break;
        unsaved = 0;
      }
    }
  }
  // The last batch is saved before the close, so that a close that fails
  // afterwards (its checkpoint) is not taken for a batch lost: a commit
  // lasts, and the next open recovers it.
  if (saved) {
    saved = db_flush(v) == 1;
    settle(saved);
  }
  int status = db_closeall() == 1 && saved ? kExitFine : kExitCannotRun;
  // The count is of the verses on file now.
  std::printf("%d verses filled, %d left alone.\n", filled, left);
  if (lost > 0) std::printf("%d verses filled but not saved.\n", lost);
  if (status == kExitCannotRun && saved) {
    std::fprintf(stderr, "vu_diz fill: the table could not be closed cleanly (run vu_diz check)\n");
    return status;
  }
  if (status == kExitCannotRun) {
    std::fprintf(
        stderr,
        "vu_diz fill: the table could not be saved: the verses filled since its last save are not kept "
        "(run vu_diz fill again)\n");
    return status;
  }
  return status == kExitFine && left > 0 ? kExitProblems : status;
}
