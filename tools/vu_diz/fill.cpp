// vu_diz fill: the exact King James text for a reference, from the Bible
// that Debian's bible-kjv and bible-kjv-text packages install. References
// are parsed against a real table of books, abbreviations and chapter and
// verse limits (data/kjv_books.txt, built into the program); a reference
// that does not exist, or a text that would not fit the verse form, is
// reported and left alone. The bible program is run directly, never through
// a shell, and its answer is used only when it names exactly the verse asked.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "editor/verse_text.h"
#include "recmgr/recmgr.h"
#include "tools/vu_diz/copy.h"
#include "tools/vu_diz/fill.h"
#include "tools/vu_diz/progress.h"
#include "tools/vu_diz/vu_diz.h"

extern char** environ;

namespace {

struct Book {
  std::string name;
  std::vector<std::string> names;  // normalised: lower case, no dots or blanks
  std::string program;             // the bible program's own name for it
  std::vector<int> verses;         // verses in each chapter
};

std::string normalise(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '.' || c == ' ') continue;
    out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

const std::vector<Book>& books() {
  static const std::vector<Book> table = [] {
    std::vector<Book> out;
    std::istringstream in(kjv_books_text());
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> parts;
      std::stringstream ls(line);
      std::string part;
      while (std::getline(ls, part, '|')) parts.push_back(part);
      if (parts.size() != 4) continue;
      Book b{parts[0], {normalise(parts[0])}, parts[2], {}};
      std::stringstream as(parts[1]);
      while (std::getline(as, part, ',')) b.names.push_back(normalise(part));
      std::stringstream vs(parts[3]);
      int v;
      while (vs >> v) b.verses.push_back(v);
      out.push_back(b);
    }
    return out;
  }();
  return table;
}

bool number(const std::string& s, int* out) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  *out = std::atoi(s.c_str());
  return *out > 0;
}

// Runs the bible program for one verse: its text, or empty on any doubt.
std::string fetch_verse(const std::string& program, const Book& b, int chapter, int verse) {
  std::string ref = b.program + " " + std::to_string(chapter) + ":" + std::to_string(verse);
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
  while (rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0 && text.size() < 100000) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (rc != 0) return "";
  int status;
  waitpid(pid, &status, 0);
  std::string want = b.program + std::to_string(chapter) + ":" + std::to_string(verse) + " ";
  if (text.compare(0, want.size(), want) != 0) return "";  // it answered another verse
  text = text.substr(want.size());
  std::string clean;  // one line, single blanks
  for (char c : text) {
    char d = c == '\n' || c == '\r' || c == '\t' ? ' ' : c;
    if (d == ' ' && (clean.empty() || clean.back() == ' ')) continue;
    clean += d;
  }
  while (!clean.empty() && clean.back() == ' ') clean.pop_back();
  return clean;
}

}  // namespace

bool parse_reference(const std::string& text, Reference* out, std::string* why) {
  std::string s = text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  size_t blank = s.find_last_of(' ');
  if (blank == std::string::npos) {
    *why = "no chapter and verse";
    return false;
  }
  std::string book_part = s.substr(0, blank), cv = s.substr(blank + 1);
  size_t colon = cv.find(':'), dash = cv.find('-');
  if (colon == std::string::npos) {
    *why = "no chapter and verse";
    return false;
  }
  std::string vpart = cv.substr(colon + 1);
  std::string first = dash == std::string::npos ? vpart : cv.substr(colon + 1, dash - colon - 1);
  std::string last = dash == std::string::npos ? first : cv.substr(dash + 1);
  int chapter, v1, v2;
  if (!number(cv.substr(0, colon), &chapter) || !number(first, &v1) || !number(last, &v2) || v2 < v1) {
    *why = "the chapter and verse are not numbers";
    return false;
  }
  const std::string key = normalise(book_part);
  for (const Book& b : books()) {
    for (const std::string& n : b.names) {
      if (n != key) continue;
      if (chapter > static_cast<int>(b.verses.size())) {
        *why = b.name + " has " + std::to_string(b.verses.size()) + " chapters";
        return false;
      }
      int limit = b.verses[static_cast<size_t>(chapter - 1)];
      if (v2 > limit) {
        *why = b.name + " " + std::to_string(chapter) + " has " + std::to_string(limit) + " verses";
        return false;
      }
      *out = Reference{b.name, static_cast<int>(&b - books().data()), chapter, v1, v2};
      return true;
    }
  }
  *why = "no book \"" + book_part + "\"";
  return false;
}

std::string bible_program() {
  const char* env = std::getenv("VU_DIZ_BIBLE");
  if (env != nullptr && *env != '\0') return env;
  for (const char* p : {"/usr/bin/bible", "/usr/local/bin/bible"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

std::string kjv_text(const std::string& program, const Reference& r) {
  const Book& b = books()[static_cast<size_t>(r.book_index)];
  std::string out;
  for (int v = r.first; v <= r.last; ++v) {
    std::string t = fetch_verse(program, b, r.chapter, v);
    if (t.empty()) return "";
    out += (out.empty() ? "" : " ") + t;
  }
  return out;
}

namespace {

bool fits_form(const std::string& text) {
  std::vector<std::string> lines = verse_split(text);
  for (unsigned char c : text)
    if (c < 32 || c > 126) return false;
  return text.size() <= 368 && lines.size() <= 9 && verse_join(lines) == text;
}

}  // namespace

int cmd_fill(const std::vector<std::string>& args) {
  Options o = parse_options(args, {"reference"});
  if (!o.error.empty()) {
    std::fprintf(stderr, "vu_diz fill: %s\n", o.error.c_str());
    return 2;
  }
  std::string program = bible_program();
  if (program.empty() || access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr,
                 "vu_diz fill: the King James text comes from Debian's bible-kjv and bible-kjv-text packages, "
                 "which are not installed:\n  sudo apt-get install bible-kjv bible-kjv-text\n");
    return 2;
  }
  std::string one = flag(o, "reference");
  if (!one.empty()) {
    Reference r;
    std::string why;
    if (!parse_reference(one, &r, &why)) {
      std::fprintf(stderr, "vu_diz fill: %s: %s\n", one.c_str(), why.c_str());
      return 1;
    }
    std::string text = kjv_text(program, r);
    if (text.empty()) {
      std::fprintf(stderr, "vu_diz fill: %s: the Bible did not give that verse\n", one.c_str());
      return 1;
    }
    std::printf("%s\n", text.c_str());
    return 0;
  }
  std::string dir = o.rest.empty() ? "." : o.rest[0];
  ScopedDir at(dir);
  DbTable* v = at.ok() ? db_open("qv_kjv") : nullptr;
  DbIndex* vi = v != nullptr ? db_index(v, "qv_kjv") : nullptr;
  if (vi == nullptr) {
    std::fprintf(stderr, "vu_diz fill: the KJV verse table cannot be opened in %s\n", dir.c_str());
    db_closeall();
    return 2;
  }
  if (db_writable(v) != 1) {
    std::fprintf(stderr, "vu_diz fill: %s\n",
                 db_errno == DBE_STALE_INDEX ? "the index file does not match the data file; run vu_diz rebuild"
                                             : "the data file's header is damaged; nothing was filled");
    db_closeall();
    return 2;
  }
  int filled = 0, left = 0;
  for (const auto& rec : with_progress(read_all_records(v, vi), "fill", "verses")) {
    if (!rec[3].empty()) continue;
    Reference r;
    std::string why;
    std::string text;
    if (!parse_reference(rec[2], &r, &why)) {
      std::printf("verse %s (%s): %s; left alone\n", rec[0].c_str(), rec[2].c_str(), why.c_str());
    } else if ((text = kjv_text(program, r)).empty()) {
      std::printf("verse %s (%s): the Bible did not give that verse; left alone\n", rec[0].c_str(), rec[2].c_str());
    } else if (!fits_form(text)) {
      std::printf("verse %s (%s): the text would not fit the verse form; left alone\n", rec[0].c_str(), rec[2].c_str());
      text.clear();
    }
    const char* key[] = {rec[1].c_str(), rec[0].c_str(), "", nullptr};
    const char* fields[] = {rec[0].c_str(), rec[1].c_str(), rec[2].c_str(), text.c_str()};
    if (!text.empty() && db_find(v, vi, key) == DB_EXACT && db_update(v, vi, fields) == 1) {
      std::printf("verse %s (%s): filled\n", rec[0].c_str(), rec[2].c_str());
      ++filled;
    } else {
      ++left;
    }
  }
  int status = db_closeall() == 1 ? 0 : 2;
  std::printf("%d verses filled, %d left alone.\n", filled, left);
  return status;
}
