// SPDX-License-Identifier: MIT
// Fuzz target: the verse form's split and join with any stored text.
#include <string>

#include "common/utf8.h"
#include "verse/verse_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = verse_split(text);
  for (const std::string& l : lines)
    if (utf8_columns(l) > 40) __builtin_trap();
  std::string joined = verse_join(lines);
  if (joined.size() > 4 * 368 + 64) __builtin_trap();
  // A text the form can hold comes back unchanged, and so do its lines.
  if (verse_text_fits(text) && (joined != text || verse_split(joined) != lines)) __builtin_trap();
  return 0;
}
