#include "tools/vu_diz/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  size_t slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  std::string temp = file + ".new-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    *error = reason(file + " cannot be made");
    return false;
  }
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~mask));
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) ok = false;
  if (!ok) {
    *error = reason(file + " cannot be written");
    ::unlink(temp.c_str());
    return false;
  }
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return true;
}
