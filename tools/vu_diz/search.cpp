// SPDX-License-Identifier: MIT
// vu_diz search: verses by words, a phrase or a reference, across one or
// both translations. Words match whole words of the verse text, letter case
// (beyond ASCII too) and punctuation ignored; a word ending in `*` matches
// every word it begins. Words in double quotes form a phrase and must stand together in
// that order; every word or phrase of the query must be in the verse. A
// reference (book, book and chapter, or a verse or range) matches every
// verse whose reference falls in it, as fill reads references. Read-only:
// the tables are read from private copies under a shared lock.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <tuple>

#include "common/escape.h"
#include "common/utf8.h"
#include "recmgr/recmgr.h"
#include "repair/files.h"
#include "tools/vu_diz/options.h"
#include "tools/vu_diz/vu_diz.h"
#include "verse/reference.h"

namespace {

// A word of a text: where it lies and its folded form.
struct Word {
  size_t begin, end;
  std::string folded;
};

bool apostrophe(char32_t cp) {
  return cp == '\'' || cp == 0x2019;  // ' and the right single quotation mark
}

// Letters, digits and marks make words, and so do apostrophes and bytes
// that are not UTF-8 (so that they never join two words).
bool word_char(char32_t cp) {
  return cp == kUtf8Invalid || apostrophe(cp) || utf8_char_in_word(cp);
}

// The words of a text, folded: case folded beyond ASCII too ("Größer" and
// "GRÖSSER" fold alike), in composed form, apostrophes dropped ("Lord's"
// is "lords"). Each word keeps its byte range in the text itself.
std::vector<Word> words_of(const std::string& text) {
  std::vector<Word> out;
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    size_t n = utf8_decode(text, i, &cp);
    if (!word_char(cp)) {
      i += n;
      continue;
    }
    Word w{i, i, ""};
    std::string bytes;
    while (i < text.size() && word_char(cp)) {
      if (!apostrophe(cp)) bytes.append(text, i, n);
      i += n;
      if (i < text.size()) n = utf8_decode(text, i, &cp);
    }
    w.end = i;
    w.folded = utf8_casefold(bytes);
    if (!w.folded.empty()) out.push_back(w);
  }
  return out;
}

struct QueryWord {
  std::string folded;
  bool prefix;  // ended in *
};
using Phrase = std::vector<QueryWord>;  // one word, or words that stand together

// Splits the query into words and quoted phrases; false with the reason
// when it holds no word.
bool parse_query(const std::string& q, std::vector<Phrase>* out, std::string* why) {
  bool quoted = false;
  Phrase current;
  std::string token;
  auto end_token = [&]() {
    bool prefix = !token.empty() && token.back() == '*';
    if (prefix) token.pop_back();
    for (const Word& w : words_of(token)) current.push_back({w.folded, false});
    if (prefix && !current.empty()) current.back().prefix = true;
    token.clear();
    if (!quoted && !current.empty()) {
      out->push_back(current);
      current.clear();
    }
  };
  for (char c : q) {
    if (c == '"') {
      end_token();
      if (quoted && !current.empty()) out->push_back(current);
      current.clear();
      quoted = !quoted;
    } else if (c == ' ' || c == '\t') {
      end_token();
    } else {
      token += c;
    }
  }
  end_token();
  if (!current.empty()) out->push_back(current);
  if (out->empty()) {
    *why = "the query has no word to look for";
    return false;
  }
  return true;
}

bool word_matches(const QueryWord& q, const Word& w) {
  return q.prefix ? w.folded.compare(0, q.folded.size(), q.folded) == 0 : w.folded == q.folded;
}

// The byte ranges of the text that the query matched, in order and merged;
// empty when some word or phrase of the query is not in the text.
std::vector<std::pair<size_t, size_t>> find_matches(const std::string& text,
                                                    const std::vector<Phrase>& query) {
  std::vector<Word> words = words_of(text);
  std::vector<std::pair<size_t, size_t>> spans;
  for (const Phrase& p : query) {
    bool found = false;
    for (size_t i = 0; i + p.size() <= words.size(); ++i) {
      bool all = true;
      for (size_t k = 0; k < p.size() && all; ++k) all = word_matches(p[k], words[i + k]);
      if (all) {
        spans.emplace_back(words[i].begin, words[i + p.size() - 1].end);
        found = true;
      }
    }
    if (!found) return {};
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& s : spans) {
    if (!merged.empty() && s.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, s.second);
    else
      merged.push_back(s);
  }
  return merged;
}

// A reference as a span of verses: book, chapter (0: the whole book) and
// verses (first 1, last INT_MAX: the whole chapter).
struct Span {
  int book, chapter, first, last;
};

// Reads a verse, a range, a chapter or a book with fill's parser.
bool span_of(const std::string& text, Span* out, std::string* why) {
  Reference r;
  std::string ignored;
  bool has_verse = text.find(':') != std::string::npos;
  if (!has_verse && parse_reference(text + ":1", &r, &ignored)) {
    *out = {r.book_index, r.chapter, 1, INT_MAX};
    return true;
  }
  if (parse_reference(text, &r, why)) {
    *out = {r.book_index, r.chapter, r.first, r.last};
    return true;
  }
  if (!has_verse && parse_reference(text + " 1:1", &r, &ignored)) {
    *out = {r.book_index, 0, 1, INT_MAX};
    return true;
  }
  return false;
}

bool overlap(const Span& a, const Span& b) {
  if (a.book != b.book) return false;
  if (a.chapter != 0 && b.chapter != 0 && a.chapter != b.chapter) return false;
  return a.first <= b.last && b.first <= a.last;
}

struct Hit {
  std::string code, topic, reference, text;
  Span span;
  std::vector<std::pair<size_t, size_t>> marks;
};

}  // namespace

int cmd_search(const std::vector<std::string>& args) {
  Options o;
  int parsed = kExitFine;
  if (!parse_command("search", args, &o, &parsed)) return parsed;
  std::string reference = flag(o, "reference");
  if (o.rest.empty() && reference.empty())
    return usage_error("search", "name the words or the --reference to look for");
  if (o.rest.size() > 2) return usage_error("search", "too many arguments");
  std::string dir = ".";
  std::vector<Phrase> query;
  if (reference.empty() || o.rest.size() == 2) {
    std::string why;
    if (!parse_query(o.rest[0], &query, &why)) {
      std::fprintf(stderr, "vu_diz search: %s\n", why.c_str());
      return kExitCannotRun;
    }
    if (o.rest.size() == 2) dir = o.rest[1];
  } else if (!o.rest.empty()) {
    dir = o.rest[0];
  }
  Span wanted{};
  if (!reference.empty()) {
    std::string why;
    if (!span_of(reference, &wanted, &why)) {
      std::fprintf(stderr, "vu_diz search: %s: %s\n", escape_bytes(reference).c_str(), why.c_str());
      return kExitCannotRun;
    }
  }
  if (!std::filesystem::is_directory(dir)) {
    std::fprintf(stderr, "vu_diz search: %s is not a directory\n", dir.c_str());
    return kExitCannotRun;
  }
  std::vector<std::string> codes;
  if (o.translation.empty() || o.translation == "KJV") codes.push_back("KJV");
  if (o.translation.empty() || o.translation == "NIV") codes.push_back("NIV");
  std::vector<Hit> hits;
  for (const std::string& code : codes) {
    const char* name = translation(code).verse_table;
    std::vector<const TableDef*> table{find_table(name)};
    TableLock lock(dir, table, false);
    if (!lock.ok()) {
      std::fprintf(stderr, "vu_diz search: %s\n", lock.error().c_str());
      return kExitCannotRun;
    }
    ReadOnlyFiles read_only;
    ScopedDir in(dir);
    if (!in.ok()) {
      std::fprintf(stderr, "vu_diz search: the %s verse table cannot be read in %s\n", code.c_str(),
                   dir.c_str());
      return kExitCannotRun;
    }
    DbTable* v = open_table(name);
    DbIndex* vi = v != nullptr ? db_index(v, name) : nullptr;
    if (vi == nullptr || v->field_count < verse_field::kCount) {
      std::fprintf(stderr, "vu_diz search: the %s verse table cannot be opened; vu_diz check tells more\n",
                   code.c_str());
      db_closeall();
      return kExitCannotRun;
    }
    for (const auto& r : read_all_records(v, vi)) {
      Hit h{code, r[verse_field::kTopic], r[verse_field::kReference], r[verse_field::kText], {-1, 0, 0, 0},
            {}};
      std::string ignored;
      bool placed = span_of(h.reference, &h.span, &ignored);
      if (!reference.empty() && !(placed && overlap(wanted, h.span))) continue;
      if (!query.empty() && (h.marks = find_matches(h.text, query)).empty()) continue;
      hits.push_back(std::move(h));
    }
    db_closeall();
  }
  if (!reference.empty()) {
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
      return std::tie(a.span.chapter, a.span.first, a.span.last) <
             std::tie(b.span.chapter, b.span.first, b.span.last);
    });
  }
  // Bold only on a terminal that shows it, and not when NO_COLOR is set
  // (to anything but the empty string): brackets there, as in a pipe.
  const char* term = std::getenv("TERM");
  const char* no_colour = std::getenv("NO_COLOR");
  bool bold = isatty(STDOUT_FILENO) == 1 && term != nullptr && *term != '\0' &&
              std::strcmp(term, "dumb") != 0 && (no_colour == nullptr || *no_colour == '\0');
  const char* on = bold ? "\033[1m" : "[";
  const char* off = bold ? "\033[0m" : "]";
  for (const Hit& h : hits) {
    std::string text;
    size_t at = 0;
    for (const auto& [b, e] : h.marks) {
      text += escape_bytes(h.text.substr(at, b - at)) + on + escape_bytes(h.text.substr(b, e - b)) + off;
      at = e;
    }
    text += escape_bytes(h.text.substr(at));
    std::printf("%s  %s  (%s)\n    %s\n", escape_bytes(h.topic).c_str(), escape_bytes(h.reference).c_str(),
                h.code.c_str(), text.c_str());
  }
  if (hits.empty()) {
    std::printf("No verse found.\n");
    return kExitProblems;
  }
  std::printf("%zu verse%s found.\n", hits.size(), hits.size() == 1 ? "" : "s");
  return kExitFine;
}

int cmd_topics(const std::vector<std::string>& args) {
  Options o;
  int parsed = kExitFine;
  if (!parse_command("topics", args, &o, &parsed)) return parsed;
  if (o.rest.size() > 1) return usage_error("topics", "too many arguments");
  std::string dir = o.rest.empty() ? "." : o.rest[0];
  std::set<std::string> names;
  for (const Translation* tr : kTranslations) {
    const char* name = tr->topic_table;
    if (!o.translation.empty() && o.translation != tr->code) continue;
    std::vector<const TableDef*> table{find_table(name)};
    TableLock lock(dir, table, false);
    if (!lock.ok()) continue;
    ReadOnlyFiles read_only;
    ScopedDir in(dir);
    if (!in.ok()) continue;
    DbTable* t = open_table(name);
    DbIndex* ti = t != nullptr ? db_index(t, name) : nullptr;
    if (ti != nullptr)
      for (const auto& r : read_all_records(t, ti)) names.insert(escape_bytes(r[topic_field::kName]));
    db_closeall();
  }
  for (const std::string& n : names) std::printf("%s\n", n.c_str());
  return names.empty() ? kExitProblems : kExitFine;
}
