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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/internal.h"

namespace {

// The directory "handle" of a replacement on the in-memory back end, whose
// names are whole.
constexpr int kMemfsDir = -2;

bool is_dos_name(const char* name) {
  return ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':';
}

// Finds `comp` in directory `dir`: exact match first, then ignoring case.
bool find_component(const std::string& dir, const std::string& comp, std::string* found) {
  struct stat st;
  std::string exact = dir + "/" + comp;
  // lstat, not stat, so that a dangling symlink counts as found; map_from can then refuse it
  // instead of treating the name as free.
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
  // Both sides are resolved, so a root that is itself reached through a symlink still compares
  // equal to the paths below it.
  if (::realpath(root.c_str(), base) == nullptr || ::realpath(path.c_str(), real) == nullptr) return false;
  size_t n = std::strlen(base);
  // Here base already ends in its slash, and the test below would look one character too far: for
  // "/etc" real[1] is 'e', not '/'.
  if (std::strcmp(base, "/") == 0) return true;
  // The character after the prefix must end a component, or "/home/ab" would pass as inside
  // "/home/a".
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
  // Walks one component at a time and appends the name as it stands on disk: with DATA on disk,
  // "C:\data\new.db" becomes "./DATA/new.db". Only a last component may be missing; "C:\new\" with
  // no such entry fails, since a separator follows it.
  while (*p != '\0') {
    while (*p == '\\' || *p == '/') ++p;
    const char* start = p;
    while (*p != '\0' && *p != '\\' && *p != '/') ++p;
    std::string comp(start, p);
    if (comp.empty() || comp == ".") continue;
    // Refused even where it would stay inside, as in "C:\a\..\b", so host only grows downward from
    // root.
    if (comp == "..") return false;
    std::string found;
    bool last = (*p == '\0');
    if (find_component(host, comp, &found)) {
      host += "/" + found;
      struct stat st;
      // Tested at each component before the next is looked up in it, so the walk does not go on
      // through a link that leaves root.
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

}  // namespace

bool pf_map_name(const char* name, char* out, size_t size) {
  return map_from(".", name, out, size);
}

bool pf_map_name_in(const char* dir, const char* name, char* out, size_t size) {
  return dir != nullptr && map_from(dir, name, out, size);
}

namespace {

// Finds `comp` in the directory handle `dir`, as find_component does by name.
bool find_at(int dir, const std::string& comp, std::string* found) {
  struct stat st;
  if (::fstatat(dir, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    *found = comp;
    return true;
  }
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = false;
  while (dirent* e = ::readdir(d)) {
    if (strcasecmp(e->d_name, comp.c_str()) == 0) {
      *found = e->d_name;
      ok = true;
      break;
    }
  }
  ::closedir(d);
  return ok;
}

bool walk_host(const std::string& path, bool follow_last, AtName* at);

}  // namespace

bool resolve_at(const char* name, AtName* out) {
  if (name == nullptr || name[0] == '\0') {
    errno = ENOENT;
    return false;
  }
  if (!is_dos_name(name)) {
    // A host path's folders are walked as pf_open_parent walks them, so that
    // another user's symlink on the way (planted, or swapped in during a
    // run) never leads a call into another directory.
    // Slashes that end it name the same file ("new/" is "new").
    std::string path = name;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.find('/') != std::string::npos) return walk_host(path, false, out);
    out->leaf = path;
    return true;
  }
  if (name[0] != 'C' && name[0] != 'c') {
    errno = ENOENT;
    return false;
  }
  std::vector<std::string> comps;
  for (const char* p = name + 2; *p != '\0';) {
    while (*p == '\\' || *p == '/') ++p;
    const char* start = p;
    while (*p != '\0' && *p != '\\' && *p != '/') ++p;
    std::string comp(start, p);
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      errno = EACCES;
      return false;
    }
    comps.push_back(comp);
  }
  if (comps.empty()) {
    out->leaf = ".";
    return true;
  }
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    std::string found;
    if (!find_at(out->dir, comps[i], &found)) {
      errno = ENOENT;
      return false;
    }
    int next = ::openat(out->dir, found.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return false;
    if (out->dir >= 0) ::close(out->dir);
    out->dir = next;
  }
  std::string found;
  out->leaf = find_at(out->dir, comps.back(), &found) ? found : comps.back();
  return true;
}

namespace {

PfFileInfo info_of(const struct stat& st) {
  PfFileInfo i;
  i.dev = static_cast<uint64_t>(st.st_dev);
  i.ino = static_cast<uint64_t>(st.st_ino);
  i.mode = static_cast<uint32_t>(st.st_mode);
  i.uid = static_cast<uint32_t>(st.st_uid);
  i.gid = static_cast<uint32_t>(st.st_gid);
  i.links = static_cast<uint32_t>(st.st_nlink);
  i.kind = S_ISREG(st.st_mode) ? PF_KIND_REGULAR : PF_KIND_OTHER;
  return i;
}

}  // namespace

int pf_name_info(const char* name, PfFileInfo* info) {
  *info = PfFileInfo{};
  if (memfs_active()) {
    if (!memfs_exists(name)) return errno = ENOENT, -1;
    info->kind = PF_KIND_REGULAR;
    info->mode = S_IFREG | 0644;
    info->uid = static_cast<uint32_t>(::geteuid());
    info->gid = static_cast<uint32_t>(::getegid());
    info->links = 1;
    return 0;
  }
  AtName at;
  if (!resolve_at(name, &at)) return -1;
  return pf_name_info_at(at.dir, at.leaf.c_str(), info);
}

int pf_fd_info(int fd, PfFileInfo* info) {
  *info = PfFileInfo{};
  if (memfs_owns(fd)) {
    info->kind = PF_KIND_REGULAR;
    info->mode = S_IFREG | 0644;
    info->links = 1;
    return 0;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  *info = info_of(st);
  return 0;
}

int pf_take_over(int fd, const PfFileInfo& like) {
  if (memfs_owns(fd)) return 0;
  if (platform_read_only()) return errno = EROFS, -1;
  auto mode = static_cast<mode_t>(like.mode & 0777);  // never set-user-ID, set-group-ID or sticky
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (st.st_uid != like.uid || st.st_gid != like.gid) {
    if (::geteuid() == 0) {
      if (::fchown(fd, like.uid, like.gid) != 0) return -1;
    } else if (st.st_gid != like.gid && ::fchown(fd, static_cast<uid_t>(-1), like.gid) != 0) {
      mode &= ~static_cast<mode_t>(070);  // the group's bits would reach another group
    }
  }
  const bool world_write = (mode & S_IWOTH) != 0;
  mode &= ~static_cast<mode_t>(S_IWOTH);
  if (::fchmod(fd, mode) != 0) return -1;
  return world_write ? 1 : 0;
}

std::string pf_file_problem(const char* name, bool for_writing) {
  if (memfs_active()) return "";
  AtName at;
  PfFileInfo info;
  if (!resolve_at(name, &at)) return std::string("cannot be opened (") + std::strerror(errno) + ")";
  if (pf_name_info(name, &info) != 0)
    return errno == ENOENT ? "is missing" : std::string("cannot be opened (") + std::strerror(errno) + ")";
  if (S_ISLNK(info.mode)) return "is a symlink (never followed)";
  if (S_ISFIFO(info.mode)) return "is a FIFO";
  if (S_ISDIR(info.mode)) return "is a directory";
  if (info.kind != PF_KIND_REGULAR) return "is a device or socket";
  struct stat st;
  if (::fstatat(at.dir, at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size > PF_MAX_FILE)
    return "is larger than any table can be";
  if (::faccessat(at.dir, at.leaf.c_str(), for_writing ? R_OK | W_OK : R_OK, AT_EACCESS) == 0) return "";
  const std::string why = std::strerror(errno);
  if (info.uid != static_cast<uint32_t>(::geteuid()))
    return "is owned by another user (uid " + std::to_string(info.uid) + ") and cannot be opened (" + why +
           ")";
  return "cannot be opened (" + why + ")";
}

PfKind pf_kind(const char* name) {
  PfFileInfo info;
  return pf_name_info(name, &info) == 0 ? info.kind : PF_KIND_NONE;
}

int pf_current_drive() {
  int drive = 2;
  const char* dir = nullptr;
  // Without a double the seam leaves drive alone, and the 2 stands.
  seam_drive_double(&drive, &dir);
  return drive;
}

bool pf_current_dir(int drive, char* out, size_t size) {
  int current = 2;
  const char* dir = "";
  seam_drive_double(&current, &dir);
  // drive counts from 1 and current from 0: with no double, C: is drive 3 and matches 2 + 1. dir
  // is then still empty, which means the root.
  if (drive != current + 1 || size == 0) return false;
  size_t n = std::strlen(dir);
  if (n + 1 > size) return false;
  std::memcpy(out, dir, n + 1);
  return true;
}

int pf_link(const char* from, const char* to) {
  if (seam_hit(PF_OP_WRITE) || platform_read_only()) return -1;
  if (memfs_active()) return memfs_link(from, to);
  AtName a, b;
  if (!resolve_at(from, &a) || !resolve_at(to, &b)) return -1;
  return ::linkat(a.dir, a.leaf.c_str(), b.dir, b.leaf.c_str(), 0) == 0 ? 0 : -1;
}

int pf_rename(const char* from, const char* to) {
  if (seam_hit(PF_OP_WRITE) || platform_read_only()) return -1;
  if (memfs_active()) return memfs_rename(from, to);
  AtName a, b;
  if (!resolve_at(from, &a) || !resolve_at(to, &b)) return -1;
  return ::renameat(a.dir, a.leaf.c_str(), b.dir, b.leaf.c_str()) == 0 ? 0 : -1;
}

int pf_rename_keeping(const char* from, const char* to, bool* world_write_dropped) {
  if (world_write_dropped != nullptr) *world_write_dropped = false;
  PfFileInfo old;
  if (pf_name_info(to, &old) == 0 && old.kind == PF_KIND_REGULAR) {
    int fd = pf_open_readonly(from);
    if (fd < 0) return -1;
    int r = pf_take_over(fd, old);
    int saved = errno;
    pf_close(fd);
    if (r < 0) return errno = saved, -1;
    if (r == 1 && world_write_dropped != nullptr) *world_write_dropped = true;
  }
  return pf_rename(from, to);
}

int pf_remove(const char* name) {
  if (seam_hit(PF_OP_WRITE) || platform_read_only()) return -1;
  if (memfs_active()) return memfs_remove(name);
  AtName at;
  if (!resolve_at(name, &at)) return -1;
  return ::unlinkat(at.dir, at.leaf.c_str(), 0) == 0 ? 0 : -1;
}

int pf_remove_in(const char* dir, const char* leaf) {
  if (seam_hit(PF_OP_WRITE) || platform_read_only()) return -1;
  if (memfs_active()) return memfs_remove((std::string(dir) + "/" + leaf).c_str());
  int d = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d < 0) return -1;
  int r = ::unlinkat(d, leaf, 0);
  int saved = errno;
  ::close(d);
  errno = saved;
  return r == 0 ? 0 : -1;
}

int pf_sync_dir(const char* name) {
  if (seam_hit(PF_OP_SYNC)) return -1;
  if (memfs_active()) return 0;
  AtName at;
  if (!resolve_at(name, &at)) return -1;
  // The directory the name is in: the walked handle for a DOS name with
  // folders, else the host path's directory part.
  const std::string& dir_path = at.leaf;
  size_t slash = at.dir >= 0 ? std::string::npos : dir_path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir_path.substr(0, slash);
  int fd = ::openat(at.dir, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  bool ok = !platform_durable() || ::fsync(fd) == 0;
  ::close(fd);
  return ok ? 0 : -1;
}

namespace {

// Opens the directory `name`: a DOS name walked by resolve_at, its last
// component never a symlink; a host path walked as pf_open_parent walks
// it, a symlink as its last component followed under the same owner rule.
// On failure: -1, errno EPERM for another user's symlink.
int open_dir_walked(const char* name) {
  AtName at;
  if (is_dos_name(name) ? !resolve_at(name, &at) : !walk_host(name, true, &at)) return -1;
  return ::openat(at.dir, at.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int pf_lock_dir(const char* dir) {
  if (memfs_active()) return -2;
  // The directory the walk ends on, never a name mapped first and opened
  // after: a DOS name's folders and the directory itself are opened with
  // O_NOFOLLOW; a host path is the caller's, as pf_open_dir takes it.
  int fd = open_dir_walked(dir);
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
  if (path == nullptr || path[0] == '\0') return errno = ENOENT, -1;
  return open_dir_walked(path);
}

int pf_enter_dir(int dir) {
  return ::fchdir(dir) == 0 ? 0 : -1;
}

void pf_close_dir(int dir) {
  if (dir >= 0) ::close(dir);
}

int pf_make_dir(const char* name) {
  if (seam_hit(PF_OP_WRITE) || platform_read_only()) return -1;
  AtName at;
  if (!resolve_at(name, &at)) return -1;
  return ::mkdirat(at.dir, at.leaf.c_str(), 0755) == 0 ? 0 : -1;
}

int pf_make_temp_dir(std::string* path) {
  if (seam_hit(PF_OP_WRITE) || platform_read_only()) return -1;
  // Made at the handle of its walked folder under a new random name, so
  // that the folder it lands in is the one named.
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::time(nullptr)));
  if (path->size() < 6 || path->compare(path->size() - 6, 6, "XXXXXX") != 0) return errno = EINVAL, -1;
  AtName at;
  if (!resolve_at(path->c_str(), &at)) return -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string leaf = at.leaf.substr(0, at.leaf.size() - 6);
    for (int i = 0; i < 6; ++i) leaf += kLetters[rng() % (sizeof kLetters - 1)];
    if (::mkdirat(at.dir, leaf.c_str(), 0700) == 0) {
      path->replace(path->size() - 6, 6, leaf.substr(leaf.size() - 6));
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

int pf_remove_dir(const char* name) {
  if (seam_hit(PF_OP_WRITE) || platform_read_only()) return -1;
  AtName at;
  if (!resolve_at(name, &at)) return -1;
  return ::unlinkat(at.dir, at.leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : -1;
}

bool pf_is_dir(const char* name, bool follow) {
  AtName at;
  struct stat st;
  if (!resolve_at(name, &at)) return false;
  return ::fstatat(at.dir, at.leaf.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode);
}

int pf_list_dir(const char* dir, std::vector<std::string>* names) {
  int fd = open_dir_walked(dir);
  if (fd < 0) return -1;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return -1;
  }
  names->clear();
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  ::closedir(d);
  return 0;
}

int pf_remove_tree(const char* dir) {
  if (!pf_is_dir(dir, false)) return errno = ENOTDIR, -1;
  std::vector<std::string> names;
  if (pf_list_dir(dir, &names) != 0) return -1;
  bool ok = true;
  for (const std::string& n : names) {
    const std::string path = std::string(dir) + "/" + n;
    if ((pf_is_dir(path.c_str(), false) ? pf_remove_tree(path.c_str()) : pf_remove_in(dir, n.c_str())) != 0)
      ok = false;
  }
  return pf_remove_dir(dir) == 0 && ok ? 0 : -1;
}

std::string pf_temp_dir() {
  std::string dir = "/tmp";
  for (const char* var : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      dir = v;
      break;
    }
  }
  return pf_is_dir(dir.c_str(), true) ? dir : "";
}

std::string pf_working_dir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  return buf.c_str();
}

bool pf_can_run(const char* path) {
  return ::access(path, X_OK) == 0;
}

namespace {

// The components of a host path, empty ones and "." dropped.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string c = path.substr(at, slash - at);
    if (!c.empty() && c != ".") out.push_back(c);
    at = slash + 1;
  }
  return out;
}

// Whether a symlink owned by uid may be followed: this process's effective
// user made it, or root did.
bool trusted_link(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

constexpr int kMaxLinks = 40;

bool enter_path(AtName* at, const std::string& path, int* links);

// Replaces at->dir by a handle on the directory at->dir/comp.
void move_to(AtName* at, int next) {
  if (at->dir >= 0) ::close(at->dir);
  at->dir = next;
}

// The target of the symlink comp in at->dir, when one that may be followed
// is there. On failure: false, errno EPERM for another user's symlink,
// ENOTDIR when comp is something else that is not a directory.
bool link_target(const AtName& at, const std::string& comp, int* links, std::string* target) {
  int link = ::openat(at.dir, comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (link < 0) return false;
  struct stat st;
  bool ok = ::fstat(link, &st) == 0;
  if (ok && !S_ISLNK(st.st_mode)) errno = ENOTDIR, ok = false;
  if (ok && !trusted_link(st.st_uid)) errno = EPERM, ok = false;
  if (ok && ++*links > kMaxLinks) errno = ELOOP, ok = false;
  if (ok) {
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(link, "", buf, sizeof buf);
    ok = n > 0 && static_cast<size_t>(n) < sizeof buf;
    if (ok) target->assign(buf, static_cast<size_t>(n));
  }
  int saved = errno;
  ::close(link);
  errno = saved;
  return ok;
}

// Enters the folder comp of at->dir, never following a symlink that
// trusted_link refuses.
bool enter_folder(AtName* at, const std::string& comp, int* links) {
  int next = ::openat(at->dir, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next >= 0) {
    move_to(at, next);
    return true;
  }
  if (errno != ELOOP && errno != ENOTDIR) return false;
  std::string target;
  return link_target(*at, comp, links, &target) && enter_path(at, target, links);
}

// Makes at->dir the directory the host path leads to, every component a
// folder entered by enter_folder.
bool enter_path(AtName* at, const std::string& path, int* links) {
  if (!path.empty() && path[0] == '/') {
    int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return false;
    move_to(at, root);
  }
  for (const std::string& c : components(path))
    if (!enter_folder(at, c, links)) return false;
  return true;
}

// The directory holding a host path's last component, as a handle, and
// that component. With follow_last, a symlink there is followed under
// trusted_link (its target walked the same way).
bool walk_host(const std::string& path, bool follow_last, AtName* at) {
  int links = 0;
  std::string rest = path;
  for (;;) {
    const size_t slash = rest.find_last_of('/');
    const std::string folders = slash == std::string::npos ? "" : slash == 0 ? "/" : rest.substr(0, slash);
    std::string leaf = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (leaf.empty()) leaf = ".";
    if (!enter_path(at, folders, &links)) return false;
    if (at->dir == AT_FDCWD) {
      int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (here < 0) return false;
      at->dir = here;
    }
    struct stat st;
    if (!follow_last || ::fstatat(at->dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode)) {
      at->leaf = leaf;
      return true;
    }
    if (!link_target(*at, leaf, &links, &rest)) return false;
  }
}

// A new file beside leaf in dir, under leaf.new-XXXXXX; its name goes to *temp.
int create_temp_beside(int dir, const std::string& leaf, std::string* temp) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::time(nullptr)));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string n = leaf + ".new-";
    for (int i = 0; i < 6; ++i) n += kLetters[rng() % (sizeof kLetters - 1)];
    int fd = dir == kMemfsDir ? pf_create_new(n.c_str()) : create_new_at(dir, n.c_str());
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
      // A short count need not set errno, yet pf_replace_file must report one.
      if (n >= 0) errno = ENOSPC;
      return false;
    }
    done += chunk;
  }
  return true;
}

// The name changes of a replacement at dir (kMemfsDir: by name, on the
// in-memory back end), each through the fault seam.
int rename_in(int dir, const std::string& from, const std::string& to) {
  if (dir == kMemfsDir) return pf_rename(from.c_str(), to.c_str());
  if (seam_hit(PF_OP_WRITE) || platform_read_only()) return -1;
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : -1;
}
void remove_in(int dir, const std::string& leaf) {
  if (dir == kMemfsDir) {
    pf_remove(leaf.c_str());
  } else if (!seam_hit(PF_OP_WRITE) && !platform_read_only()) {
    ::unlinkat(dir, leaf.c_str(), 0);
  }
}
void sync_in(int dir) {
  if (seam_hit(PF_OP_SYNC) || dir == kMemfsDir || !platform_durable()) return;
  ::fsync(dir);
}

}  // namespace

int pf_open_parent(const char* name, std::string* leaf) {
  if (memfs_active()) return errno = ENOTSUP, -1;
  if (name == nullptr || name[0] == '\0') return errno = ENOENT, -1;
  AtName at;
  if (is_dos_name(name)) {
    if (!resolve_at(name, &at)) return -1;
    if (at.dir == AT_FDCWD && (at.dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) return -1;
  } else if (!walk_host(name, false, &at)) {
    return -1;
  }
  *leaf = at.leaf;
  int dir = at.dir;
  at.dir = -1;
  return dir;
}

int pf_name_info_at(int dir, const char* leaf, PfFileInfo* info) {
  *info = PfFileInfo{};
  // O_PATH: a descriptor on whatever is there (the symlink itself, a FIFO,
  // a device) without opening it for input or output.
  int fd = ::openat(dir, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int r = ::fstat(fd, &st);
  ::close(fd);
  if (r != 0) return -1;
  *info = info_of(st);
  return 0;
}

int pf_open_input(const char* name) {
  if (seam_hit(PF_OP_OPEN)) return -1;
  const std::string n = name;
  // The process's own descriptors, named as the system names them (a shell
  // gives <(command) as /dev/fd/N): the descriptor itself, never a path.
  int own = -1;
  if (n == "/dev/stdin") own = 0;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t len = std::strlen(prefix);
    if (n.size() > len && n.size() <= len + 9 && n.compare(0, len, prefix) == 0 &&
        n.find_first_not_of("0123456789", len) == std::string::npos)
      own = std::stoi(n.substr(len));
  }
  int fd = -1;
  if (own >= 0) {
    fd = ::fcntl(own, F_DUPFD_CLOEXEC, 3);
  } else {
    AtName at;
    if (!walk_host(n, true, &at)) return -1;
    seam_open_pause(name);
    do {
      fd = ::openat(at.dir, at.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ELOOP) errno = EPERM;  // a symlink put there after the walk
  }
  if (fd < 0) return -1;
  struct stat st;
  int flags = ::fcntl(fd, F_GETFL);
  // A FIFO named by a path that another user owns is never read: its
  // writer could hold the run (and the database's lock) for ever.
  if (own < 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid != ::geteuid()) {
    ::close(fd);
    return errno = ENXIO, -1;
  }
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int saved = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return errno = saved, -1;
  }
  return fd;
}

int pf_replace_file_at(int dir, const char* name, const char* bytes, int64_t size, bool* world_write_dropped,
                       const PfFileInfo* like_new) {
  if (world_write_dropped != nullptr) *world_write_dropped = false;
  if (size < 0 || size > PF_MAX_FILE) {
    errno = EFBIG;
    return -1;
  }
  PfFileInfo old;
  const bool had_file =
      (dir == kMemfsDir ? pf_name_info(name, &old) : pf_name_info_at(dir, name, &old)) == 0 &&
      old.kind == PF_KIND_REGULAR;
  const PfFileInfo* like = had_file ? &old : like_new;
  std::string temp;
  int fd = create_temp_beside(dir, name, &temp);
  if (fd < 0) return -1;
  const bool on_disk = !memfs_owns(fd);
  if (on_disk) ::fchmod(fd, 0600);  // private while it is written
  bool ok = write_whole(fd, bytes, size) && pf_sync(fd) == 0;
  // The old file's owner, group and mode, or those of a new file, applied
  // once the bytes are in: a read-only mode never stops the writing.
  if (ok && like != nullptr) {
    int r = pf_take_over(fd, *like);
    ok = r >= 0;
    if (r == 1 && world_write_dropped != nullptr) *world_write_dropped = true;
  } else if (ok && on_disk) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    ok = ::fchmod(fd, 0666 & ~mask) == 0;
  }
  int saved = errno;
  ok = pf_close(fd) == 0 && ok;
  if (ok && rename_in(dir, temp, name) != 0) ok = false;
  if (!ok) {
    if (errno == 0) errno = saved;
    saved = errno;
    remove_in(dir, temp);
    errno = saved;
    return -1;
  }
  sync_in(dir);
  return 0;
}

int pf_replace_file(const char* name, const char* bytes, int64_t size, bool* world_write_dropped,
                    const PfFileInfo* like_new) {
  if (memfs_active()) return pf_replace_file_at(kMemfsDir, name, bytes, size, world_write_dropped, like_new);
  std::string leaf;
  int dir = pf_open_parent(name, &leaf);
  if (dir < 0) {
    if (world_write_dropped != nullptr) *world_write_dropped = false;
    return -1;
  }
  int r = pf_replace_file_at(dir, leaf.c_str(), bytes, size, world_write_dropped, like_new);
  int saved = errno;
  ::close(dir);
  errno = saved;
  return r;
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
