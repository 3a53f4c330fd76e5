// SPDX-License-Identifier: MIT
#include "tools/vu_diz/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/names.h"

namespace {

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string reason(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

bool write_output(const std::string& file, const std::string& bytes, std::string* error) {
  if (file.empty()) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
      *error = reason("standard output cannot be written");
      return false;
    }
    return true;
  }
  struct stat st;
  bool exists = ::stat(file.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {  // a device or a pipe: written in place
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      *error = reason(file + " cannot be opened");
      return false;
    }
    bool ok = write_all(fd, bytes);
    if (!ok) *error = reason(file + " cannot be written");
    if (::close(fd) != 0 && ok) {
      *error = reason(file + " cannot be written");
      ok = false;
    }
    return ok;
  }
  // A regular file, or none yet: replaced whole through the file layer.
  if (pf_replace_file(file.c_str(), bytes.data(), static_cast<int64_t>(bytes.size())) != 0) {
    *error = reason(file + " cannot be written");
    return false;
  }
  return true;
}
