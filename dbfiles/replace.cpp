// SPDX-License-Identifier: MIT
#include "dbfiles/replace.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/escape.h"
#include "platform/file.h"
#include "platform/names.h"
#include "recmgr/filename.h"

bool copy_whole_file(const std::string& from, const std::string& to) {
  int in = pf_open_readonly(from.c_str());  // a FIFO, device or oversized file is refused here
  if (in < 0) return false;
  int out = pf_create_new(to.c_str());
  int64_t size = pf_size(in);
  bool ok = out >= 0 && size >= 0;
  std::vector<char> buf(1 << 20);
  for (int64_t done = 0; ok && done < size;) {
    auto chunk =
        static_cast<int32_t>(size - done < static_cast<int64_t>(buf.size()) ? size - done : buf.size());
    auto at = static_cast<int32_t>(done);
    ok = pf_read_at(in, at, buf.data(), chunk) == chunk && pf_write_at(out, at, buf.data(), chunk) == chunk;
    done += chunk;
  }
  pf_close(in);
  if (out >= 0) ok = pf_close(out) == 0 && ok;
  return ok;
}

bool read_whole_file(const std::string& path, std::string* bytes, std::string* error, int64_t limit) {
  int fd = pf_open_readonly(path.c_str());
  if (fd < 0) {
    *error = escape_bytes(path) + ": " +
             (errno == EFBIG    ? "larger than a table file can be (2,147,483,647 bytes)"
              : errno == EINVAL ? "not a regular file"
                                : std::strerror(errno));
    return false;
  }
  int64_t size = pf_size(fd);
  bool ok = size >= 0 && size <= limit;
  if (!ok) *error = escape_bytes(path) + ": " + (size < 0 ? "its size cannot be read" : "too large");
  if (ok) {
    bytes->assign(static_cast<size_t>(size), '\0');
    ok = pf_read_at(fd, 0, bytes->data(), static_cast<int32_t>(size)) == size;
    if (!ok) *error = escape_bytes(path) + ": cannot be read";
  }
  pf_close(fd);
  return ok;
}

std::string read_file_text(const std::string& path) {
  std::string bytes, error;
  return read_whole_file(path, &bytes, &error) ? bytes : std::string();
}

namespace {

bool names_something(const std::string& path) {
  return pf_kind(path.c_str()) != PF_KIND_NONE;
}

bool write_all_synced(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    auto chunk = static_cast<int32_t>(bytes.size() - done > (1u << 30) ? (1u << 30) : bytes.size() - done);
    if (pf_write_at(fd, static_cast<int32_t>(done), bytes.data() + done, chunk) != chunk) return false;
    done += static_cast<size_t>(chunk);
  }
  return pf_sync(fd) == 0;
}

// Opens a new file beside path; its name goes to *name. -1 on failure.
int open_beside(const std::string& path, std::string* name, std::string* error) {
  for (int i = 0; i < 100; ++i) {
    std::string n = new_file_name(path, i);
    if (PfKind kind = pf_kind(n.c_str()); kind != PF_KIND_NONE) {
      // Only a regular file can be ours, left by a run killed midway: the
      // file it was to replace is still whole. Anything else is left alone.
      if (kind != PF_KIND_REGULAR || pf_remove(n.c_str()) != 0) continue;
    }
    int fd = pf_create_new(n.c_str());
    if (fd >= 0) {
      *name = n;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  *error = escape_bytes(path) + ".new: a new file cannot be made beside " + escape_bytes(path) + ": " +
           std::strerror(errno);
  return -1;
}

}  // namespace

std::string backup_name(const std::string& path) {
  std::string b = backup_file_name(path);
  for (int i = 1; names_something(b); ++i) b = backup_file_name(path, i);
  return b;
}

namespace {

// Gives the open file fd this user's ownership and the permission bits mode.
int give_mode(int fd, uint32_t mode) {
  PfFileInfo me;
  if (pf_fd_info(fd, &me) != 0) return -1;
  me.mode = mode;
  return pf_take_over(fd, me);
}

}  // namespace

std::string write_beside(const std::string& path, const std::string& bytes, std::string* error) {
  std::string name;
  int fd = open_beside(path, &name, error);
  if (fd < 0) return "";
  give_mode(fd, 0600);  // private while it is written: put_in_place gives the old file's mode
  bool ok = write_all_synced(fd, bytes);
  ok = pf_close(fd) == 0 && ok;
  if (!ok) {
    *error = escape_bytes(name) + ": cannot be written (" + std::strerror(errno) + ")";
    pf_remove(name.c_str());
    return "";
  }
  return name;
}

namespace {

// Writes a synced copy of path as the new file b; on failure false, with
// `error` set and nothing left at b.
bool copy_to_new(const std::string& path, const std::string& b, std::string* error) {
  std::string bytes;
  if (!read_whole_file(path, &bytes, error)) return false;
  int fd = pf_create_new(b.c_str());
  bool ok = fd >= 0 && write_all_synced(fd, bytes);
  if (fd >= 0) ok = pf_close(fd) == 0 && ok;
  if (!ok) {
    *error = escape_bytes(b) + ": the backup cannot be written (" + std::strerror(errno) + ")";
    if (fd >= 0) pf_remove(b.c_str());
  }
  return ok;
}

}  // namespace

std::string keep_copy(const std::string& path, std::string* error) {
  std::string b = backup_name(path);
  if (!copy_to_new(path, b, error)) return "";
  if (pf_sync_dir(b.c_str()) != 0) {
    *error = escape_bytes(b) + ": its directory cannot be synced";
    return "";
  }
  return b;
}

std::string keep_backup(const std::string& path, std::string* error) {
  std::string b = backup_name(path);
  // No second name possible here: a synced copy, made as a new file.
  if (pf_link(path.c_str(), b.c_str()) != 0 && !copy_to_new(path, b, error)) return "";
  if (pf_sync_dir(b.c_str()) != 0) {
    *error = escape_bytes(b) + ": its directory cannot be synced";
    return "";
  }
  return b;
}

bool put_in_place(const std::string& fresh, const std::string& path, std::string* error, FILE* warnings) {
  // The replacement keeps the old file's owner, group and permission bits,
  // given now that it is written (a read-only table still rebuilds); with
  // none there, it gets a new file's mode, 0666 less the umask.
  PfFileInfo old;
  const bool had_file = pf_name_info(path.c_str(), &old) == 0 && old.kind == PF_KIND_REGULAR;
  int fd = pf_open_readonly(fresh.c_str());
  int r = -1;
  if (fd >= 0 && had_file) {
    r = pf_take_over(fd, old);
  } else if (fd >= 0) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    r = give_mode(fd, 0666 & ~mask);
  }
  if (fd >= 0) pf_close(fd);
  if (r < 0) {
    *error = "cannot give " + escape_bytes(fresh) + " the owner and mode of " + escape_bytes(path) + ": " +
             std::strerror(errno);
    return false;
  }
  if (r == 1)
    std::fprintf(warnings, "vu_diz: warning: %s was writable by everyone; its replacement is not\n",
                 escape_bytes(path).c_str());
  if (pf_rename(fresh.c_str(), path.c_str()) != 0) {
    *error = "cannot put " + escape_bytes(path) + " in place: " + std::strerror(errno);
    return false;
  }
  if (pf_sync_dir(path.c_str()) != 0) {
    *error = escape_bytes(path) + ": its directory cannot be synced";
    return false;
  }
  return true;
}

std::string move_aside(const std::string& path, std::string* error) {
  std::string b = backup_name(path);
  // A second name first, then the first one goes: a crash between leaves
  // both, never neither.
  bool linked = pf_link(path.c_str(), b.c_str()) == 0;
  if (linked ? pf_remove(path.c_str()) != 0 : pf_rename(path.c_str(), b.c_str()) != 0) {
    *error = "cannot move " + escape_bytes(path) + " out of the way: " + std::strerror(errno);
    if (linked) pf_remove(b.c_str());  // path still has its file
    return "";
  }
  if (pf_sync_dir(b.c_str()) != 0) {
    *error = escape_bytes(b) + ": its directory cannot be synced";
    pf_rename(b.c_str(), path.c_str());  // back where it was, as promised
    return "";
  }
  return b;
}
