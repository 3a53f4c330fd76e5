// SPDX-License-Identifier: MIT
// vu_diz search: verses by words, a phrase or a reference, across one or
// both translations. Words match whole words of the verse text, letter case
// (beyond ASCII too) and punctuation ignored; a word ending in `*` matches
// every word it begins. Words in double quotes form a phrase and must stand together in
// that order; every word or phrase of the query must be in the verse. A
// reference (book, book and chapter, or a verse or range) matches every
// verse whose reference falls in it, as fill reads references. Read-only:
// the tables are read in place under a shared lock.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <tuple>

#include "common/escape.h"
#include "common/utf8.h"
#include "dbfiles/progress.h"
#include "platform/names.h"
#include "recmgr/recmgr.h"
#include "repair/files.h"
#include "tools/vu_diz/options.h"
#include "tools/vu_diz/vu_diz.h"
#include "verse/reference.h"

namespace {

// A word of a text: its byte range in the text, and where its folded
// form lies in the text's folded words (FoldedText::folded).
struct Word {
  size_t begin, end;
  size_t folded_at, folded_size;
};

// The words of one text and their folded forms, one after another in one
// string; kept from text to text, so that a search allocates nothing for
// each word.
struct FoldedText {
  std::string folded;
  std::vector<Word> words;
  std::string bytes;  // a word's bytes, apostrophes dropped, before folding
  std::string_view of(const Word& w) const {
    return std::string_view(folded).substr(w.folded_at, w.folded_size);
  }
};

bool apostrophe(char32_t cp) {
  return cp == '\'' || cp == 0x2019;  // ' and the right single quotation mark
}

// Letters, digits and marks make words, and so do apostrophes and bytes
// that are not UTF-8 (so that they never join two words).
bool word_char(char32_t cp) {
  return cp == kUtf8Invalid || apostrophe(cp) || utf8_char_in_word(cp);
}

// How an ASCII byte takes part in words, and its folded form: the ASCII
// letters, digits and the apostrophe are its only word characters, and its
// case folding is A-Z to a-z.
enum : unsigned char { kApart = 0, kWordByte = 1, kApostropheByte = 2, kWide = 3 };
// `sieve` is a byte as the sieve writes it (its folded form, NUL for a
// byte apart from words) and `keep` whether it writes it at all (not an
// apostrophe).
struct AsciiTable {
  unsigned char kind[256];
  char lower[128];
  char sieve[256];
  unsigned char keep[256];
  constexpr AsciiTable() : kind{}, lower{}, sieve{}, keep{} {
    for (int c = 0; c < 256; c++) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      kind[c] = c >= 0x80 ? kWide : c == '\'' ? kApostropheByte : alnum ? kWordByte : kApart;
      if (c < 128) lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      sieve[c] = alnum ? static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) : '\0';
      keep[c] = c == '\'' ? 0 : 1;
    }
  }
};
constexpr AsciiTable kAscii;

// The words of a text, folded: case folded beyond ASCII too ("Größer" and
// "GRÖSSER" fold alike), in composed form, apostrophes dropped ("Lord's"
// is "lords"). Each word keeps its byte range in the text itself. A word of
// ASCII bytes only is folded byte by byte as it is read (what the full
// case folding makes of ASCII); only a word with other bytes goes through
// utf8_casefold.
void fold_words(std::string_view text, FoldedText* out) {
  out->folded.clear();
  out->words.clear();
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  char32_t cp = 0;
  auto in_word = [&](size_t at, size_t* n) {
    unsigned char k = kAscii.kind[t[at]];
    if (k != kWide) {
      *n = 1;
      cp = t[at];
      return k != kApart;
    }
    *n = utf8_decode(text, at, &cp);
    return word_char(cp);
  };
  while (i < size) {
    size_t n = 1;
    if (!in_word(i, &n)) {
      i += n;
      continue;
    }
    const size_t begin = i, folded_at = out->folded.size();
    bool wide = false;
    do {
      if (n == 1 && cp < 0x80) {
        if (cp != '\'') out->folded += kAscii.lower[cp];
      } else {
        wide = true;
        if (!apostrophe(cp)) out->folded.append(text.substr(i, n));
      }
      i += n;
    } while (i < size && in_word(i, &n));
    if (wide) {
      // Folded whole from its own bytes, as they are: case folding and
      // composition work on the word's characters together.
      out->bytes.clear();
      for (size_t k = begin; k < i;) {
        char32_t c;
        size_t m = utf8_decode(text, k, &c);
        if (!apostrophe(c)) out->bytes.append(text.substr(k, m));
        k += m;
      }
      out->folded.resize(folded_at);
      out->folded += utf8_casefold(out->bytes);
    }
    if (out->folded.size() > folded_at)
      out->words.push_back({begin, i, folded_at, out->folded.size() - folded_at});
  }
}

// How common a byte is in English text, most common first; the bytes
// missing here (digits, others) count as rarer than every letter.
constexpr std::string_view kCommonFirst = "etaoinshrdlcumwfgypbvkjxqz";

// Where in the word its rarest byte stands: the one the run search looks
// for first.
size_t rarest_at(std::string_view w) {
  size_t best = 0, best_rank = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const size_t at = kCommonFirst.find(w[i]);
    const size_t rank = at == std::string_view::npos ? kCommonFirst.size() : at;
    if (i == 0 || rank > best_rank) best = i, best_rank = rank;
  }
  return best;
}

struct QueryWord {
  std::string folded;
  bool prefix;         // ended in *
  std::string needle;  // what the sieve looks for: NUL, folded, and NUL unless a prefix
  size_t rare = 0;     // where in `folded` its rarest byte stands (rarest_at)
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
    FoldedText f;
    fold_words(token, &f);
    for (const Word& w : f.words) current.push_back({std::string(f.of(w)), false, ""});
    if (prefix && !current.empty()) current.back().prefix = true;
    for (QueryWord& w : current) {
      w.needle = '\0' + w.folded + (w.prefix ? "" : std::string(1, '\0'));
      w.rare = rarest_at(w.folded);
    }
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

bool word_matches(const QueryWord& q, std::string_view w) {
  return q.prefix ? w.starts_with(q.folded) : w == q.folded;
}

// Whether the word's folded bytes stand in o[0, n) as a run: its rarest
// byte looked for first (memchr), then the whole run around it.
bool holds_run(const char* o, size_t n, const QueryWord& w) {
  const size_t m = w.folded.size(), k = w.rare;
  if (m == 0) return true;
  if (m > n) return false;
  const char rare = w.folded[k];
  const char* p = o + k;
  const char* const last = o + (n - m) + k;  // the rare byte of the last place the run fits
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, rare, static_cast<size_t>(last - p) + 1));
    if (p == nullptr) return false;
    if (std::memcmp(p - k, w.folded.data(), m) == 0) return true;
    ++p;
  }
  return false;
}

// A first look, cheaper than the sieve: true when the text is all ASCII,
// holds no apostrophe, and some word of the query is not even a run of its
// bytes once every byte is ORed with 0x20. That makes A-Z lower case and
// leaves a-z and the digits as they are (only control bytes become digits
// too, which lets more texts on to the sieve, never fewer), so a text that
// holds the word as a word holds it so. `buf` is the caller's scratch.
bool lacks_a_word(std::string_view text, const std::vector<Phrase>& query, std::string* buf) {
  const size_t n = text.size();
  buf->resize(n);
  char* o = buf->data();
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {  // eight bytes at a time
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    any |= w;
    w |= 0x2020202020202020ULL;
    std::memcpy(o + i, &w, 8);
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    any |= c;
    o[i] = static_cast<char>(c | 0x20);
  }
  if ((any & 0x8080808080808080ULL) != 0 || std::memchr(text.data(), '\'', n) != nullptr) return false;
  for (const Phrase& p : query)
    for (const QueryWord& w : p)
      if (!holds_run(o, n, w)) return true;
  return false;
}

// False when the text cannot match the query: it is all ASCII and some
// word of the query is none of its words (nor begins one, for a prefix).
// Its words folded are then its runs of letters, digits and apostrophes in
// lower case, apostrophes dropped: the sieve writes them so, each between
// NULs, into `buf` in one pass over the bytes and looks for each word there.
// A text with other bytes is left to fold_words (true).
bool may_match(std::string_view text, const std::vector<Phrase>& query, std::string* buf) {
  if (lacks_a_word(text, query, buf)) return false;
  buf->resize(text.size() + 2);
  char* o = buf->data();
  *o++ = '\0';
  unsigned char any = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    any |= c;
    *o = kAscii.sieve[c];
    o += kAscii.keep[c];
  }
  *o++ = '\0';
  if ((any & 0x80) != 0) return true;
  const size_t size = static_cast<size_t>(o - buf->data());
  for (const Phrase& p : query)
    for (const QueryWord& w : p)
      if (memmem(buf->data(), size, w.needle.data(), w.needle.size()) == nullptr) return false;
  return true;
}

// The byte ranges of the text that the query matched, in order and merged;
// empty when some word or phrase of the query is not in the text. `f` is
// the caller's, reused from text to text.
std::vector<std::pair<size_t, size_t>> find_matches(std::string_view text, const std::vector<Phrase>& query,
                                                    FoldedText* f) {
  if (!may_match(text, query, &f->bytes)) return {};
  fold_words(text, f);
  const std::vector<Word>& words = f->words;
  std::vector<std::pair<size_t, size_t>> spans;
  for (const Phrase& p : query) {
    bool found = false;
    for (size_t i = 0; i + p.size() <= words.size(); ++i) {
      bool all = true;
      for (size_t k = 0; k < p.size() && all; ++k) all = word_matches(p[k], f->of(words[i + k]));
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
  if (!pf_is_dir(dir.c_str(), true)) {
    std::fprintf(stderr, "vu_diz search: %s is not a directory\n", escape_bytes(dir).c_str());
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
    // Each verse is matched in the record's own buffer; only a hit is copied.
    FoldedText folded;
    std::vector<char> buf(32767);
    std::vector<char*> f(static_cast<size_t>(v->field_count) + 1);
    auto at = [&](int k) {
      return std::string_view(f[static_cast<size_t>(k)] != nullptr ? f[static_cast<size_t>(k)] : "");
    };
    Progress progress("reading", "records");
    size_t seen = 0;
    for (int16_t r = db_first(v, vi); r == 1 && seen < 1000000; r = db_next(v, vi), progress.tick()) {
      ++seen;
      if (db_read(v, vi, f.data(), buf.data(), static_cast<int16_t>(buf.size())) != 1) continue;
      Span span{-1, 0, 0, 0};
      if (!reference.empty()) {
        std::string ignored;
        if (!span_of(std::string(at(verse_field::kReference)), &span, &ignored) || !overlap(wanted, span))
          continue;
      }
      std::vector<std::pair<size_t, size_t>> marks;
      if (!query.empty() && (marks = find_matches(at(verse_field::kText), query, &folded)).empty()) continue;
      hits.push_back(Hit{code, std::string(at(verse_field::kTopic)), std::string(at(verse_field::kReference)),
                         std::string(at(verse_field::kText)), span, std::move(marks)});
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
