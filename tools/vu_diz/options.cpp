// SPDX-License-Identifier: MIT
#include "tools/vu_diz/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  // Opened without waiting: a FIFO with no writer gives an end of input at
  // once instead of blocking the open for ever. A directory is no input.
  // The descriptor then blocks again, so a pipe is read as it is written.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st = {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : errno;
    return;
  }
  buffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in | std::ios::binary);
  file_ = std::make_unique<std::istream>(buffer_.get());
  in_ = file_.get();
}

void line_warning(const std::string& file, int line, const std::string& message) {
  std::fprintf(stderr, "vu_diz: %s:%d: %s\n", file.c_str(), line, escape_bytes(message).c_str());
}
