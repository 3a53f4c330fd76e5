// Text from files made safe to show: well-formed UTF-8 sequences of
// printable characters pass through unchanged; every other byte (C0
// controls, DEL, the two bytes of a C1 control, any byte of an invalid,
// overlong, surrogate or truncated sequence) is written as \xHH. A
// terminal never sees a control byte from the result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the printable UTF-8 character at s[at] (1 to 4), or 0 when
// the byte there starts no such character.
size_t printable_utf8_length(std::string_view s, size_t at);
// True when every byte of s belongs to a printable UTF-8 character.
bool is_printable_utf8(std::string_view s);
// s with every byte that is not part of a printable character as \xHH.
std::string escape_bytes(std::string_view s);
