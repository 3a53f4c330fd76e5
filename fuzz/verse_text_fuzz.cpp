// Fuzz target: the verse form's split and join with any stored text.
#include <string>

#include "editor/verse_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = verse_split(text);
  for (const std::string& l : lines)
    if (l.size() > 40) __builtin_trap();
  std::string joined = verse_join(lines);
  if (joined.size() > 368 + 64) __builtin_trap();
  return 0;
}
