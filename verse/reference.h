// SPDX-License-Identifier: MIT
// References to King James verses: "1 John 1:9", "Rom. 8:28", "Phil 4:6-7",
// "Jude 25" (a book of one chapter needs none), parsed against the table
// of books, abbreviations and chapter and verse limits built into the
// program (verse/kjv_books.txt, read once on first use). Pure functions, no
// files.
//
// Invariants: a Reference that parse_reference gives names a book of the
// table (0 <= book_index < book_count()) and verses that book has, with
// 1 <= first <= last; parse_reference(format_reference(r)) gives r back.
#pragma once

#include <string>

struct Reference {
  std::string book;  // the book's full name
  int book_index;
  int chapter;
  int first, last;  // a verse, or a range of verses
};

// The books table as shipped (verse/kjv_books.txt): "name|abbreviations|the
// bible program's name|verses of each chapter" lines and # comments.
const char* kjv_books_text();

// Parses a reference: book name or abbreviation (case, dots and blanks
// ignored), then chapter:verse or chapter:first-last. Any text is accepted
// as input.
// On failure: false, *out untouched, the reason in *why (an empty reference,
// no chapter and verse, a chapter or verse of 0, a range that runs
// backwards, a chapter or verse past the book's, no such book).
bool parse_reference(const std::string& text, Reference* out, std::string* why);
// Parses a reference as a person types it from memory: what parse_reference
// takes, and also the book joined to its number or chapter ("1Jn 5:13",
// "Jn3:16"), roman numbers before a book ("I John 5:13"), a dot or a blank
// between chapter and verse ("john 3.16", "rom 8 39"), a range with an en
// or em dash ("Eph 2:8–9") and consecutive verses with commas ("Prov 3:5,6"
// is Proverbs 3:5-6). A list of verses that are not consecutive is no one
// reference. On failure: false as parse_reference.
bool parse_reference_lenient(const std::string& text, Reference* out, std::string* why);
// The canonical form: "John 3:16", "Phil 4:6-7"; parse_reference reads it back.
// Requires: r as parse_reference gives it.
std::string format_reference(const Reference& r);
// The number of books in the table.
int book_count();
// The name the bible program gives a book.
// Requires: 0 <= book_index < book_count().
const std::string& book_program_name(int book_index);
