// SPDX-License-Identifier: MIT
// Fuzz target: the export-file reader with any bytes, line by line. A line
// it takes satisfies every rule the editor keeps, reads back the same from
// its canonical form, and a refusal's reason carries no control byte.
#include <cstdint>
#include <string>

#include "common/escape.h"
#include "common/utf8.h"
#include "tools/vu_diz/tsv.h"
#include "verse/verse_text.h"

namespace {

void check_line(const std::string& line, bool first) {
  TsvLine t = read_tsv_line(line, first);
  if (t.kind == TsvLine::kRefused) {
    if (t.why.empty() || !is_printable_utf8(t.why)) __builtin_trap();
    return;
  }
  if (t.kind == TsvLine::kNothing) return;
  if (t.topic.empty() || utf8_length(t.topic) > 16 || !utf8_printable(t.topic) || t.topic.front() == ' ' ||
      t.topic.back() == ' ')
    __builtin_trap();
  if (t.kind == TsvLine::kVerse) {
    if (t.reference.empty() || utf8_length(t.reference) > 25 || !utf8_printable(t.reference) ||
        t.reference.back() == ' ')
      __builtin_trap();
    if (t.number < 0 || t.number > 999 || !verse_text_fits(t.text)) __builtin_trap();
  }
  TsvLine again = read_tsv_line(format_tsv_line(t), false);
  if (again.kind != t.kind || again.topic != t.topic || again.number != t.number ||
      again.reference != t.reference || again.text != t.text)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;  // a few dozen lines say all a longer file would
  std::string bytes(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (bool first = true; start <= bytes.size(); first = false) {
    size_t nl = bytes.find('\n', start);
    check_line(bytes.substr(start, nl == std::string::npos ? std::string::npos : nl - start), first);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (verse_number_value(bytes) < 0 || verse_number_value(bytes) > 999) __builtin_trap();
  return 0;
}
