// SPDX-License-Identifier: MIT
// Bytes from files made safe to show. As text (escape_bytes): well-formed UTF-8 sequences of
// printable characters pass through unchanged, and so do the marks and
// joiners that a terminal draws as part of the character before them
// (utf8_char_attaches). Every other byte (C0 controls, DEL, the two bytes
// of a C1 control, any byte of an invalid, overlong, surrogate or truncated
// sequence) is written as \xHH; every other valid character (format and
// direction characters, private-use, unassigned, line and paragraph
// separators) as \u{HHHH}. A terminal never sees from the result a control
// byte, nor a character that hides text, reorders it or shifts its columns
// out of sight.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the UTF-8 character at s[at] (1 to 4) when it passes
// unchanged, or 0 when the byte there starts no such character.
size_t printable_utf8_length(std::string_view s, size_t at);
// True when every byte of s passes unchanged.
bool is_printable_utf8(std::string_view s);
// s with every byte that is not part of a passing character as \xHH, and
// every valid character that does not pass as \u{HHHH}.
std::string escape_bytes(std::string_view s);
// s byte for byte, for bytes that are not text (an index file's keys):
// printable ASCII but the backslash passes, every other byte as \xHH.
std::string escape_ascii(std::string_view s);
