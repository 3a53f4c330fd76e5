// SPDX-License-Identifier: MIT
// Fuzz target: the reference parsers, strict and lenient, with any text. A
// reference either takes names a verse the books table holds, and its
// canonical form reads back the same; a refusal always says why; what the
// strict one takes the lenient one takes alike.
#include <cstdint>
#include <string>

#include "verse/reference.h"

namespace {

void check(const std::string& text, bool lenient) {
  Reference r;
  std::string why;
  if (!(lenient ? parse_reference_lenient(text, &r, &why) : parse_reference(text, &r, &why))) {
    if (why.empty()) __builtin_trap();
    return;
  }
  if (r.book_index < 0 || r.book_index >= book_count() || r.chapter < 1 || r.first < 1 || r.last < r.first ||
      r.last > 176)
    __builtin_trap();
  Reference again;
  if (!parse_reference(format_reference(r), &again, &why)) __builtin_trap();
  if (again.book_index != r.book_index || again.chapter != r.chapter || again.first != r.first ||
      again.last != r.last)
    __builtin_trap();
  if (!lenient) {
    Reference loose;
    if (!parse_reference_lenient(text, &loose, &why) || loose.book_index != r.book_index ||
        loose.chapter != r.chapter || loose.first != r.first || loose.last != r.last)
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  check(text, false);
  check(text, true);
  return 0;
}
