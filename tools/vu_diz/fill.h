// References to King James verses and their text from the installed Bible.
#pragma once

#include <string>

struct Reference {
  std::string book;  // the book's full name
  int book_index;
  int chapter;
  int first, last;  // a verse, or a range of verses
};

// The books table as shipped (data/kjv_books.txt).
const char* kjv_books_text();

// Parses "1 John 1:9", "Rom. 8:28", "Phil 4:6-7", "Ps 23:1" and the like
// against the books table; false with the reason when it names no verse.
bool parse_reference(const std::string& text, Reference* out, std::string* why);
// The bible program to run: $VU_DIZ_BIBLE, else the installed one, else "".
std::string bible_program();
// The text of the verses, joined by single blanks; empty when the program
// does not give exactly them.
std::string kjv_text(const std::string& program, const Reference& r);
