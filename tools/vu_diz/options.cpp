// SPDX-License-Identifier: MIT
#include "tools/vu_diz/options.h"

#include <cstdio>
#include <iostream>

#include "common/escape.h"

std::vector<const TableDef*> tables_of(const std::string& code) {
  std::vector<const TableDef*> out;
  for (const TableDef& t : verse_tables()) {
    const Translation& tr = translation(code);
    if (code.empty() || t.name == tr.topic_table || t.name == tr.verse_table) out.push_back(&t);
  }
  return out;
}

std::string output_file(const Options& o) {
  std::string file = flag(o, "output");
  return file == "-" ? "" : file;
}

InputFile::InputFile(const std::string& name) {
  if (name == "-") {
    in_ = &std::cin;
    shown_ = "standard input";
    return;
  }
  shown_ = escape_bytes(name);
  file_.open(name, std::ios::binary);
  if (file_) in_ = &file_;
}

void line_warning(const std::string& file, int line, const std::string& message) {
  std::fprintf(stderr, "vu_diz: %s:%d: %s\n", file.c_str(), line, escape_bytes(message).c_str());
}
