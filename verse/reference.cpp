/*
 * Resolves a typed citation to a book, chapter and verse range, and writes one out again. The
 * built-in table is parsed into a static list on first use, and the functions below share that
 * list. parse_reference cuts the text into book, chapter and verses, looks the book up by
 * normalised name, then checks the numbers against the book's own chapter and verse counts. A book
 * is known to callers by its position in the list.
 */
#include "verse/reference.h"

#include <cctype>
#include <sstream>
#include <vector>

#include "common/number.h"

namespace {

struct Book {
  std::string name;
  std::vector<std::string> names;  // normalised: lower case, no dots or blanks
  std::string program;             // the bible program's own name for it
  std::vector<int> verses;         // verses in each chapter
};

// Used on the table's names and on the typed book alike, so that "1 John" and "1john." both
// compare as "1john". The cast is needed because tolower is undefined for negative char values.
std::string normalise(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '.' || c == ' ') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
      // A book without verse counts is left out, so a Book that is found has at least one chapter.
      if (!b.verses.empty()) out.push_back(b);
    }
    return out;
  }();
  return table;
}

// Digits only, range-checked: a chapter or verse count of any size reads
// as a number, never wraps.
bool count(const std::string& s, long long* out) {
  // Zero passes, so that the caller can report it in its own words. A sign is refused here: in
  // "3:4--5" the last verse reads as "-5".
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  return parse_decimal(s, 0, 999999, out);
}

}  // namespace

bool parse_reference(const std::string& text, Reference* out, std::string* why) {
  std::string s = text;
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t lead = s.find_first_not_of(" \t");
  s.erase(0, lead == std::string::npos ? s.size() : lead);
  if (s.empty()) {
    *why = "the reference is empty";
    return false;
  }
  // The last blank parts the book from the numbers, so "1 John 1:9" gives "1 John" and "1:9". A
  // blank inside a range goes wrong for the citation: "John 3:16 - 18" looks for a book "John 3:16
  // -" and fails.
  size_t blank = s.find_last_of(' ');
  if (blank == std::string::npos) {
    *why = "no chapter and verse";
    return false;
  }
  const std::string book_part = s.substr(0, blank), cv = s.substr(blank + 1);
  const std::string key = normalise(book_part);
  const Book* book = nullptr;
  for (const Book& b : books())
    for (const std::string& n : b.names)
      if (book == nullptr && n == key) book = &b;
  if (book == nullptr) {
    *why = "no book \"" + book_part + "\"";
    return false;
  }
  size_t colon = cv.find(':');
  if (colon == std::string::npos && book->verses.size() != 1) {
    *why = "no chapter and verse";
    return false;
  }
  // A book of one chapter may be cited by verse alone: Jude 25.
  std::string chapter_text = colon == std::string::npos ? "1" : cv.substr(0, colon);
  std::string verses = colon == std::string::npos ? cv : cv.substr(colon + 1);
  size_t dash = verses.find('-');
  // Without a dash the whole string is the first verse and is copied to the last: "16" gives 16 to
  // 16, "6-7" gives 6 to 7.
  std::string first_text = verses.substr(0, dash);
  std::string last_text = dash == std::string::npos ? first_text : verses.substr(dash + 1);
  long long chapter, first, last;
  if (!count(chapter_text, &chapter) || !count(first_text, &first) || !count(last_text, &last)) {
    *why = "the chapter and verse are not numbers";
    return false;
  }
  if (chapter == 0) {
    *why = "there is no chapter 0";
    return false;
  }
  if (first == 0 || last == 0) {
    *why = "there is no verse 0";
    return false;
  }
  // With the range known to run forwards, only its last verse needs comparing with the chapter's
  // limit.
  if (last < first) {
    *why = "the range " + first_text + "-" + last_text + " runs backwards";
    return false;
  }
  const auto chapters = static_cast<long long>(book->verses.size());
  if (chapter > chapters) {
    *why = book->name + (chapters == 1 ? " has 1 chapter" : " has " + std::to_string(chapters) + " chapters");
    return false;
  }
  // Chapters count from 1 and the vector from 0. The checks for chapter 0 and for one past the end
  // must come before this index.
  int limit = book->verses[static_cast<size_t>(chapter - 1)];
  if (last > limit) {
    *why = book->name + " " + std::to_string(chapter) + " has " + std::to_string(limit) + " verses";
    return false;
  }
  *out = Reference{book->name, static_cast<int>(book - books().data()), static_cast<int>(chapter),
                   static_cast<int>(first), static_cast<int>(last)};
  return true;
}

// The chapter is written even for a book of one chapter, so "Jude 25" comes back as "Jude 1:25". A
// range of one verse loses its dash.
std::string format_reference(const Reference& r) {
  std::string out = r.book + " " + std::to_string(r.chapter) + ":" + std::to_string(r.first);
  if (r.last != r.first) {
    out += '-';
    out += std::to_string(r.last);
  }
  return out;
}

int book_count() {
  return static_cast<int>(books().size());
}

const std::string& book_program_name(int book_index) {
  return books()[static_cast<size_t>(book_index)].program;
}
