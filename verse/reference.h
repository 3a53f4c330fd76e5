// References to King James verses: "1 John 1:9", "Rom. 8:28", "Phil 4:6-7",
// "Jude 25" (a book of one chapter needs none), parsed against the table
// of books, abbreviations and chapter and verse limits built into the
// program (data/kjv_books.txt). Pure functions, no files.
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

// Parses a reference; on failure false with the reason in *why (an empty
// reference, no chapter and verse, a chapter or verse of 0, a range that
// runs backwards, a chapter or verse past the book's, no such book).
bool parse_reference(const std::string& text, Reference* out, std::string* why);
// The canonical form: "John 3:16", "Phil 4:6-7"; parse_reference reads it back.
std::string format_reference(const Reference& r);
// The number of books, and the name the bible program gives book i.
int book_count();
const std::string& book_program_name(int book_index);
