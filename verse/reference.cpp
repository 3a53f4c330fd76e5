// SPDX-License-Identifier: MIT
#include "verse/reference.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

#include "common/number.h"

namespace {

// Reads references against a table of books built once from the built-in text, and writes them
// back in one form. The strict parser splits the text at its last blank into book and numbers,
// finds the book by its normalised name and checks the numbers against the table. The lenient
// parser tries the strict one first, then rewrites the text into the strict form and passes it on
// again, so the strict parser alone decides what is a reference. A book's index is its place in
// the table.
struct Book {
  std::string name;
  std::vector<std::string> names;  // normalised: lower case, no dots or blanks
  std::string program;             // the bible program's own name for it
  std::vector<int> verses;         // verses in each chapter
};

// Names are compared in this form on both sides, so "1 John", "1john" and "1 JOHN." are one key.
// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes of UTF-8 text can be.
std::string normalise(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '.' || c == ' ') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The table is built on the first call and not changed after, so pointers into it stay valid;
// parse_reference relies on this when it subtracts data() from a book's address to get its index.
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
      // The full name goes first into the list of names, so a book is found by it even when it has
      // no abbreviations.
      Book b{parts[0], {normalise(parts[0])}, parts[2], {}};
      std::stringstream as(parts[1]);
      while (std::getline(as, part, ',')) b.names.push_back(normalise(part));
      std::stringstream vs(parts[3]);
      int v;
      while (vs >> v) b.verses.push_back(v);
      // A book without verse counts is left out, so each book in the table has at least one
      // chapter.
      if (!b.verses.empty()) out.push_back(b);
    }
    return out;
  }();
  return table;
}

// Digits only, range-checked: a chapter or verse count of any size reads
// as a number, never wraps.
bool count(const std::string& s, long long* out) {
  // A sign is refused here, so "John 3:+16" does not pass as verse 16.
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
  // The last blank is the divider because a book's name may hold blanks: "1 John 1:9" gives "1
  // John" and "1:9". The numbers themselves must therefore hold none.
  size_t blank = s.find_last_of(' ');
  if (blank == std::string::npos) {
    *why = "no chapter and verse";
    return false;
  }
  const std::string book_part = s.substr(0, blank), cv = s.substr(blank + 1);
  const std::string key = normalise(book_part);
  const Book* book = nullptr;
  // The first match in table order wins; the null test keeps a later book with the same
  // abbreviation from replacing it.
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
  // Without a dash the last verse is the first, so a single verse passes through the same checks
  // as a range.
  size_t dash = verses.find('-');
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
  if (last < first) {
    *why = "the range " + first_text + "-" + last_text + " runs backwards";
    return false;
  }
  const auto chapters = static_cast<long long>(book->verses.size());
  if (chapter > chapters) {
    *why = book->name + (chapters == 1 ? " has 1 chapter" : " has " + std::to_string(chapters) + " chapters");
    return false;
  }
  // The checks above leave the chapter between 1 and the number of chapters, so the index is in
  // range. Testing the last verse is enough, as the first is not greater.
  int limit = book->verses[static_cast<size_t>(chapter - 1)];
  if (last > limit) {
    *why = book->name + " " + std::to_string(chapter) + " has " + std::to_string(limit) + " verses";
    return false;
  }
  *out = Reference{book->name, static_cast<int>(book - books().data()), static_cast<int>(chapter),
                   static_cast<int>(first), static_cast<int>(last)};
  return true;
}

// The strict attempt may leave its reason in *why even when the rewritten text then succeeds, so
// *why means something only when the result is false. Text that cannot be taken apart goes back to
// the strict parser unchanged, for a reason that fits what was typed.
bool parse_reference_lenient(const std::string& text, Reference* out, std::string* why) {
  if (parse_reference(text, out, why)) return true;
  // Dashes of any kind become '-', other separators one blank or ':'.
  std::string s;
  for (size_t i = 0; i < text.size(); i++) {
    auto c = static_cast<unsigned char>(text[i]);
    // The bytes E2 80 90 to E2 80 95 are U+2010 to U+2015, the hyphens and dashes; the two extra
    // bytes are skipped so that one '-' stands for the three.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) >= 0x90 && static_cast<unsigned char>(text[i + 2]) <= 0x95) {
      s += '-';
      i += 2;
    } else {
      s += c == '\t' ? ' ' : static_cast<char>(c);
    }
  }
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  if (a == std::string::npos) return parse_reference(text, out, why);
  s = s.substr(a, b - a + 1);
  // Roman numbers before a book's name.
  std::string lead;
  // The blank after the numeral must be there, so "I John 5:13" becomes "1 " and "John 5:13" while
  // "Isaiah" keeps its first letter.
  for (const auto& [roman, digit] : {std::pair{"iii ", "3 "}, {"ii ", "2 "}, {"i ", "1 "}}) {
    std::string r = roman;
    if (s.size() > r.size() && normalise(s.substr(0, r.size() - 1)) == r.substr(0, r.size() - 1) &&
        s[r.size() - 1] == ' ') {
      lead = digit;
      s = s.substr(r.size());
      break;
    }
  }
  // The book's own number, then its name up to the first digit.
  size_t at = 0;
  // For "1Jn 5:13" the lead becomes "1 " and the search for the chapter starts after it; otherwise
  // the book's own number would be taken for the chapter.
  if (lead.empty() && at < s.size() && s[at] >= '1' && s[at] <= '3') {
    lead = std::string(1, s[at]) + " ";
    at++;
    while (at < s.size() && s[at] == ' ') at++;
  }
  size_t digit = s.find_first_of("0123456789", at);
  // No digit means no chapter or verse, and a digit right here means no book name, as in "1 3:16".
  if (digit == std::string::npos || digit == at) return parse_reference(text, out, why);
  std::string book = lead + s.substr(at, digit - at);
  // The numbers and what separates them.
  std::vector<std::string> numbers;
  std::vector<char> seps;  // before each number but the first: ':', '-', ',' or ' '
  char sep = 0;
  // A number starts at the first digit or after a separator, and the separator is stored at that
  // moment, so seps stays one shorter than numbers and seps[k] stands between numbers[k] and
  // numbers[k + 1].
  for (size_t i = digit; i < s.size(); i++) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (sep != 0 || numbers.empty()) {
        if (!numbers.empty()) seps.push_back(sep);
        numbers.emplace_back();
        sep = 0;
      }
      numbers.back() += c;
    } else if (c == ':' || c == '.' || c == ' ' || c == '-' || c == ',') {
      char k = c == '.' ? ':' : c;
      if (sep == 0 || sep == ' ') sep = k;  // "3 : 16" and "3, 4" keep the stronger one
    } else {
      return parse_reference(text, out, why);
    }
  }
  if (sep != 0 && sep != ' ') return parse_reference(text, out, why);  // ends in a separator
  // Twelve numbers are room for a chapter and eleven verses; a longer list is left to the strict
  // parser.
  if (numbers.size() > 12) return parse_reference(text, out, why);
  std::string cv;
  // Appends one verse or one range to cv, or returns false. For "3:5,6,7" the numbers are 3, 5, 6,
  // 7 and from is 1: 6 and 7 each follow the one before, so cv ends as "3:5-7". With "3:5,7" the 7
  // is not 5 + 1, and the list is refused.
  auto chapter_and_verse = [&](size_t from) {  // numbers[from..] are verses
    cv += numbers[from];
    if (numbers.size() == from + 1) return true;
    if (numbers.size() == from + 2 && (seps[from] == '-')) {
      cv += "-" + numbers[from + 1];
      return true;
    }
    // Consecutive verses with commas: 5,6,7 is 5-7.
    long long prev = std::atoll(numbers[from].c_str());
    for (size_t k = from + 1; k < numbers.size(); k++) {
      if (seps[k - 1] != ',' || numbers[k].size() > 6 || std::atoll(numbers[k].c_str()) != prev + 1)
        return false;
      prev++;
    }
    cv += "-" + numbers.back();
    return true;
  };
  bool ok;
  // A colon or blank after the first number makes it a chapter, so "rom 8 39" gives "8:39". A dash
  // or comma there makes it a verse, as in "Jude 5-7", which the strict parser takes only for a
  // book of one chapter.
  if (numbers.size() >= 2 && (seps[0] == ':' || seps[0] == ' ')) {
    cv = numbers[0] + ":";
    ok = chapter_and_verse(1);
  } else {
    ok = chapter_and_verse(0);  // a book of one chapter, by verse alone
  }
  if (!ok) {
    *why = "not one verse or range of verses";
    return false;
  }
  while (!book.empty() && (book.back() == ' ' || book.back() == '.')) book.pop_back();
  // The strict parser splits at the last blank, so exactly one goes between the book and cv, which
  // holds none. The book's name and the limits are checked there, not before.
  return parse_reference(book + " " + cv, out, why);
}

// The chapter is written even for a book of one chapter, so "Jude 25" comes back as "Jude 1:25",
// which reads as the same verse.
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

// The index is not checked here; it is the book_index of a parsed Reference. The string returned
// belongs to the table.
const std::string& book_program_name(int book_index) {
  return books()[static_cast<size_t>(book_index)].program;
}
