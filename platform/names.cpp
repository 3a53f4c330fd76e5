// SPDX-License-Identifier: MIT
// DOS names, name changes in a directory and safe replacement; see names.h.
#include "platform/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "platform/file.h"
#include "platform/internal.h"

namespace {

bool is_dos_name(const char* name) {
  return ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':';
}

// Finds `comp` in directory `dir`: exact match first, then ignoring case.
bool find_component(const std::string& dir, const std::string& comp, std::string* found) {
  struct stat st;
  std::string exact = dir + "/" + comp;
  if (lstat(exact.c_str(), &st) == 0) {
    *found = comp;
    return true;
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool ok = false;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, comp.c_str()) == 0) {
      *found = e->d_name;
      ok = true;
      break;
    }
  }
  closedir(d);
  return ok;
}

// Whether `path` resolves to the directory `root` or below it. A path that
// resolves nowhere (a dangling symlink) is not inside.
bool resolves_inside(const std::string& root, const std::string& path) {
  char base[PATH_MAX], real[PATH_MAX];
  if (::realpath(root.c_str(), base) == nullptr || ::realpath(path.c_str(), real) == nullptr) return false;
  size_t n = std::strlen(base);
  if (std::strcmp(base, "/") == 0) return true;
  return std::strncmp(real, base, n) == 0 && (real[n] == '\0' || real[n] == '/');
}

// pf_map_name with the DOS name's root at the directory `root`.
bool map_from(const std::string& root, const char* name, char* out, size_t size) {
  if (name == nullptr || size == 0) return false;
  if (!is_dos_name(name)) {
    size_t n = std::strlen(name);
    if (n + 1 > size) return false;
    std::memcpy(out, name, n + 1);
    return true;
  }
  if (name[0] != 'C' && name[0] != 'c') return false;
  std::string host = root;
  const char* p = name + 2;
  while (*p != '\0') {
    while (*p == '\\' || *p == '/') ++p;
    const char* start = p;
    while (*p != '\0' && *p != '\\' && *p != '/') ++p;
    std::string comp(start, p);
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") return false;
    std::string found;
    bool last = (*p == '\0');
    if (find_component(host, comp, &found)) {
      host += "/" + found;
      struct stat st;
      if (lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !resolves_inside(root, host)) return false;
    } else if (last) {
      host += "/" + comp;
    } else {
      return false;
    }
  }
  if (host.size() + 1 > size) return false;
  std::memcpy(out, host.c_str(), host.size() + 1);
  return true;
}

// Maps two names for a call that changes names in a directory.
bool map_two(const char* a, const char* b, char* pa, char* pb, size_t size) {
  return pf_map_name(a, pa, size) && pf_map_name(b, pb, size);
}

}  // namespace

bool pf_map_name(const char* name, char* out, size_t size) {
  return map_from(".", name, out, size);
}

bool pf_map_name_in(const char* dir, const char* name, char* out, size_t size) {
  return dir != nullptr && map_from(dir, name, out, size);
}

PfKind pf_kind(const char* name) {
  if (memfs_active()) return memfs_exists(name) ? PF_KIND_REGULAR : PF_KIND_NONE;
  char path[4096];
  struct stat st;
  if (!pf_map_name(name, path, sizeof path) || ::lstat(path, &st) != 0) return PF_KIND_NONE;
  return S_ISREG(st.st_mode) ? PF_KIND_REGULAR : PF_KIND_OTHER;
}

int pf_current_drive() {
  int drive = 2;
  const char* dir = nullptr;
  seam_drive_double(&drive, &dir);
  return drive;
}

bool pf_current_dir(int drive, char* out, size_t size) {
  int current = 2;
  const char* dir = "";
  seam_drive_double(&current, &dir);
  if (drive != current + 1 || size == 0) return false;
  size_t n = std::strlen(dir);
  if (n + 1 > size) return false;
  std::memcpy(out, dir, n + 1);
  return true;
}

int pf_link(const char* from, const char* to) {
  if (seam_hit(PF_OP_WRITE) || platform_read_only()) return -1;
  if (memfs_active()) return memfs_link(from, to);
  char a[4096], b[4096];
  if (!map_two(from, to, a, b, sizeof a)) return -1;
  return ::link(a, b) == 0 ? 0 : -1;
}

int pf_rename(const char* from, const char* to) {
  if (seam_hit(PF_OP_WRITE) || platform_read_only()) return -1;
  if (memfs_active()) return memfs_rename(from, to);
  char a[4096], b[4096];
  if (!map_two(from, to, a, b, sizeof a)) return -1;
  return ::rename(a, b) == 0 ? 0 : -1;
}

int pf_remove(const char* name) {
  if (seam_hit(PF_OP_WRITE) || platform_read_only()) return -1;
  if (memfs_active()) return memfs_remove(name);
  char path[4096];
  if (!pf_map_name(name, path, sizeof path)) return -1;
  return ::unlink(path) == 0 ? 0 : -1;
}

int pf_sync_dir(const char* name) {
  if (seam_hit(PF_OP_SYNC)) return -1;
  if (memfs_active()) return 0;
  char path[4096];
  if (!pf_map_name(name, path, sizeof path)) return -1;
  std::string dir = path;
  size_t slash = dir.find_last_of('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  bool ok = !platform_durable() || ::fsync(fd) == 0;
  ::close(fd);
  return ok ? 0 : -1;
}

int pf_lock_dir(const char* dir) {
  if (memfs_active()) return -2;
  char path[4096];
  if (!pf_map_name(dir, path, sizeof path)) return -2;
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -2;
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return fd;
  ::close(fd);
  return -1;
}

void pf_unlock_dir(int lock) {
  if (lock >= 0) ::close(lock);
}

int pf_open_dir(const char* path) {
  return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int pf_enter_dir(int dir) {
  return ::fchdir(dir) == 0 ? 0 : -1;
}

void pf_close_dir(int dir) {
  if (dir >= 0) ::close(dir);
}

int pf_make_dir(const char* name) {
  if (seam_hit(PF_OP_WRITE) || platform_read_only()) return -1;
  char path[4096];
  if (!pf_map_name(name, path, sizeof path)) return -1;
  return ::mkdir(path, 0755) == 0 ? 0 : -1;
}

int pf_make_temp_dir(std::string* path) {
  if (seam_hit(PF_OP_WRITE) || platform_read_only()) return -1;
  std::string made = *path;
  if (::mkdtemp(made.data()) == nullptr) return -1;
  *path = made;
  return 0;
}

int pf_remove_dir(const char* name) {
  if (seam_hit(PF_OP_WRITE) || platform_read_only()) return -1;
  char path[4096];
  if (!pf_map_name(name, path, sizeof path)) return -1;
  return ::rmdir(path) == 0 ? 0 : -1;
}

bool pf_is_dir(const char* name, bool follow) {
  char path[4096];
  struct stat st;
  if (!pf_map_name(name, path, sizeof path)) return false;
  return (follow ? ::stat(path, &st) : ::lstat(path, &st)) == 0 && S_ISDIR(st.st_mode);
}

int pf_list_dir(const char* dir, std::vector<std::string>* names) {
  char path[4096];
  if (!pf_map_name(dir, path, sizeof path)) return -1;
  DIR* d = ::opendir(path);
  if (d == nullptr) return -1;
  names->clear();
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  ::closedir(d);
  return 0;
}

namespace {

// A new file beside name, under name.new-XXXXXX; its name goes to *temp.
int create_temp_beside(const std::string& name, std::string* temp) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::time(nullptr)));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string n = name + ".new-";
    for (int i = 0; i < 6; ++i) n += kLetters[rng() % (sizeof kLetters - 1)];
    int fd = pf_create_new(n.c_str());
    if (fd >= 0) {
      *temp = n;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// All of bytes at offset 0, in pieces the 32-bit calls take.
bool write_whole(int fd, const char* bytes, int64_t size) {
  for (int64_t done = 0; done < size;) {
    auto chunk = static_cast<int32_t>(size - done > (1 << 30) ? (1 << 30) : size - done);
    int32_t n = pf_write_at(fd, static_cast<int32_t>(done), bytes + done, chunk);
    if (n != chunk) {
      if (n >= 0) errno = ENOSPC;
      return false;
    }
    done += chunk;
  }
  return true;
}

}  // namespace

int pf_replace_file(const char* name, const char* bytes, int64_t size) {
  if (size < 0 || size > PF_MAX_FILE) {
    errno = EFBIG;
    return -1;
  }
  std::string temp;
  int fd = create_temp_beside(name, &temp);
  if (fd < 0) return -1;
  if (pf_kind(name) != PF_KIND_NONE) {
    pf_mode_like(fd, name);
  } else if (!memfs_owns(fd)) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
  }
  bool ok = write_whole(fd, bytes, size) && pf_sync(fd) == 0;
  ok = pf_close(fd) == 0 && ok;
  if (ok && pf_rename(temp.c_str(), name) != 0) ok = false;
  if (!ok) {
    int saved = errno;
    pf_remove(temp.c_str());
    errno = saved;
    return -1;
  }
  pf_sync_dir(name);
  return 0;
}

std::string pf_lock_holder(const char* name) {
  char path[4096];
  if (name == nullptr || !pf_map_name(name, path, sizeof path)) return "";
  struct stat st {};
  if (::stat(path, &st) != 0) return "";
  // /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", the
  // device as hexadecimal major:minor, then the inode.
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  // The holder may be between closing a table and opening it again (its
  // own lock released for a moment): the table is read a few times over a
  // fifth of a second before no holder is named.
  long pid = 0;
  for (int attempt = 0; pid == 0 && attempt < 20; ++attempt) {
    if (attempt > 0) {
      const timespec pause{0, 10000000L};  // 10 ms
      ::nanosleep(&pause, nullptr);
    }
    FILE* locks = std::fopen("/proc/locks", "r");
    if (locks == nullptr) return "";
    char line[512];
    while (pid == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
      if (std::strstr(line, "->") != nullptr) continue;  // a waiter, not a holder
      char kind[32], advisory[32], mode[32], dev[64];
      long p = 0;
      if (std::sscanf(line, "%*s %31s %31s %31s %ld %63s", kind, advisory, mode, &p, dev) == 5 &&
          std::strcmp(dev, want) == 0 && p > 0 && p != static_cast<long>(::getpid()))
        pid = p;
    }
    std::fclose(locks);
  }
  if (pid == 0) return "";
  // The program and its first argument (vu_diz practice), shown safely.
  std::string cmd;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "r")) {
    char buf[256];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string arg0(buf, ::strnlen(buf, n)), arg1;
    if (arg0.size() + 1 < n)
      arg1 = std::string(buf + arg0.size() + 1, ::strnlen(buf + arg0.size() + 1, n - arg0.size() - 1));
    size_t slash = arg0.rfind('/');
    cmd = slash == std::string::npos ? arg0 : arg0.substr(slash + 1);
    if (!arg1.empty() && arg1[0] != '-' && cmd == "vu_diz") cmd += " " + arg1;
  }
  std::string safe;
  for (unsigned char c : cmd.substr(0, 40)) safe += c >= 32 && c < 127 ? static_cast<char>(c) : '?';
  return (safe.empty() ? std::string("another program") : safe) + " (process " + std::to_string(pid) + ")";
}
