// SPDX-License-Identifier: MIT
#include "tools/vu_diz/options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common/escape.h"
#include "platform/names.h"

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
  // Opened through the file layer without waiting (a FIFO with no writer
  // gives an end of input at once) and never through a symlink that
  // another user owns, on the way or as the file itself; a directory is no
  // input. The descriptor then blocks, so a pipe is read as it is written.
  const int fd = pf_open_input(name.c_str());
  if (fd < 0) {
    why_ = errno == EPERM    ? "a symlink that another user owns is on the way (not followed)"
           : errno == EISDIR ? "a directory"
           : errno == ENXIO  ? "a FIFO that another user owns (never read: its writer could hold the run)"
                             : std::strerror(errno);
    return;
  }
  buffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in | std::ios::binary);
  file_ = std::make_unique<std::istream>(buffer_.get());
  in_ = file_.get();
}

void line_warning(const std::string& file, int line, const std::string& message) {
  std::fprintf(stderr, "vu_diz: %s:%d: %s\n", file.c_str(), line, escape_bytes(message).c_str());
}

bool foreign_dir_refused(const std::string& command, const std::string& dir) {
  const int held = pf_open_dir(dir.c_str());
  if (held >= 0) {
    pf_close_dir(held);
    return false;
  }
  if (errno != EPERM) return false;
  std::fprintf(stderr,
               "vu_diz %s: %s: a symlink that another user owns is on the way to the database directory "
               "(not followed); nothing was done\n",
               command.c_str(), escape_bytes(dir).c_str());
  return true;
}
