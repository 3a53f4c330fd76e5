// Fuzz target: the reference parser with any text. A reference it takes
// names a verse the books table holds, and its canonical form reads back
// the same; a refusal always says why.
#include <cstdint>
#include <string>

#include "verse/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Reference r;
  std::string why;
  if (!parse_reference(text, &r, &why)) {
    if (why.empty()) __builtin_trap();
    return 0;
  }
  if (r.book_index < 0 || r.book_index >= book_count() || r.chapter < 1 || r.first < 1 || r.last < r.first ||
      r.last > 176)
    __builtin_trap();
  Reference again;
  if (!parse_reference(format_reference(r), &again, &why)) __builtin_trap();
  if (again.book_index != r.book_index || again.chapter != r.chapter || again.first != r.first ||
      again.last != r.last)
    __builtin_trap();
  return 0;
}
