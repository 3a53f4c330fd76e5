// SPDX-License-Identifier: MIT
// POSIX file handles behind the fault seam, and the sync tracking of
// invariant 2; see file.h.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/internal.h"

namespace {

bool g_durable = true;
bool g_read_only = false;

// Sync tracking. A file (device and inode) is unsynced from a write or a
// cut through any handle until a sync through any handle on it succeeds;
// unsynced_fd caches, per handle, that its file is known unsynced, so that
// a write costs one test. A file closed unsynced stays so: a handle opened
// on it later still syncs it. A handle not opened by pf_open is always
// synced.
struct FileId {
  uint64_t dev = 0, ino = 0;
  bool valid = false;
  bool operator==(const FileId&) const = default;
};
std::vector<FileId> g_fd_file;    // by handle; real files only
std::vector<bool> g_unsynced_fd;  // by handle
std::vector<FileId> g_unsynced;   // files written since their last sync

void map_forget(int fd);
void map_opened(int fd, int64_t size);
void map_cut(const FileId& id, int64_t size);

bool tracked(int fd) {
  return fd >= 0 && static_cast<size_t>(fd) < g_fd_file.size() && g_fd_file[static_cast<size_t>(fd)].valid;
}

bool file_unsynced(const FileId& id) {
  for (const FileId& u : g_unsynced)
    if (u == id) return true;
  return false;
}

void track_open(int fd, const FileId& id) {
  auto i = static_cast<size_t>(fd);
  if (i >= g_fd_file.size()) {
    g_fd_file.resize(i + 1);
    g_unsynced_fd.resize(i + 1, false);
  }
  g_fd_file[i] = id;
  g_unsynced_fd[i] = file_unsynced(id);
}

void track_close(int fd) {
  map_forget(fd);
  if (tracked(fd))
    g_fd_file[static_cast<size_t>(fd)] = FileId{}, g_unsynced_fd[static_cast<size_t>(fd)] = false;
}

// Sets the cached mark of every handle on the file.
void mark_handles(const FileId& id, bool unsynced) {
  for (size_t i = 0; i < g_fd_file.size(); ++i)
    if (g_fd_file[i] == id) g_unsynced_fd[i] = unsynced;
}

void track_write(int fd) {
  if (!tracked(fd) || g_unsynced_fd[static_cast<size_t>(fd)]) return;
  FileId id = g_fd_file[static_cast<size_t>(fd)];
  if (!file_unsynced(id)) g_unsynced.push_back(id);
  mark_handles(id, true);
}

void track_synced(int fd) {
  FileId id = g_fd_file[static_cast<size_t>(fd)];
  std::erase(g_unsynced, id);
  mark_handles(id, false);
}

// Opens leaf in the directory handle dir and keeps the handle only for a
// regular file of at most PF_MAX_FILE bytes. O_NOFOLLOW: a symlink there is
// refused (EINVAL), never followed; O_NONBLOCK keeps a FIFO from holding
// the open. What the name names is looked at first, so that a device or a
// FIFO is not opened at all, but the guard is the fstat of the handle.
int open_at(int dir, const char* leaf, int flags, mode_t mode) {
  struct stat before;
  if ((flags & O_CREAT) == 0 && ::fstatat(dir, leaf, &before, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(before.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = ::openat(dir, leaf, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP && (flags & O_CREAT) == 0) errno = EINVAL;  // a symlink is not a regular file
    return -1;
  }
  struct stat st;
  bool stat_ok = fstat(fd, &st) == 0;
  if (!stat_ok || !S_ISREG(st.st_mode) || st.st_size > PF_MAX_FILE) {
    int saved = stat_ok && S_ISREG(st.st_mode) ? EFBIG : EINVAL;
    ::close(fd);
    errno = saved;
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  track_open(fd, FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true});
  map_opened(fd, static_cast<int64_t>(st.st_size));
  return fd;
}

int open_name(const char* name, int flags, mode_t mode) {
  AtName at;
  if (!resolve_at(name, &at)) return -1;
  seam_open_pause(name);
  return open_at(at.dir, at.leaf.c_str(), flags, mode);
}

int open_mode(const char* name, int flags) {
  if (seam_hit(PF_OP_OPEN)) return -1;
  if (memfs_active()) return memfs_open(name);
  return open_name(name, g_read_only ? O_RDONLY : flags, 0);
}

}  // namespace

int pf_open(const char* name) {
  return open_mode(name, O_RDWR);
}
int pf_open_readonly(const char* name) {
  return open_mode(name, O_RDONLY);
}

int pf_create_new(const char* name) {
  if (seam_hit(PF_OP_OPEN) || g_read_only) return -1;
  if (memfs_active()) return memfs_create(name);
  return open_name(name, O_RDWR | O_CREAT | O_EXCL, 0644);
}

int create_new_at(int dir, const char* leaf) {
  if (seam_hit(PF_OP_OPEN) || g_read_only) return -1;
  return open_at(dir, leaf, O_RDWR | O_CREAT | O_EXCL, 0644);
}

int64_t pf_size(int fd) {
  if (memfs_owns(fd)) {
    int32_t end = memfs_seek(fd, 0, true);
    return end < 0 ? -1 : end;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

namespace {

// Read-only mode's read windows: for a few files, the last 4 KB read from
// the file at once, from the offset asked for. A walk in file order (the
// records of a table made in order, the leaves of an index) then costs one
// system call for many records or pages. Sound while the mode lasts:
// nothing writes (every write and cut is refused), and the tables read so
// are under their shared lock, which keeps every writer out. The windows
// go when the mode ends and with their handle.
constexpr int32_t kWindowSize = 4096;
struct Window {
  int fd = -1;
  int32_t start = 0, size = 0;  // bytes [start, start + size) of the file; size < kWindowSize: the end
  unsigned char bytes[kWindowSize];
};
constexpr int kWindows = 4;
Window g_windows[kWindows];
int g_next_window = 0;

int32_t read_all(int fd, int64_t offset, unsigned char* b, int32_t size);

void drop_windows(int fd) {
  for (Window& w : g_windows)
    if (fd < 0 || w.fd == fd) w.fd = -1;
}

// pf_read_at's read from a window, filled when none holds the bytes:
// what pread would give, or -1 when the file cannot be read.
int32_t window_read(int fd, int32_t offset, unsigned char* b, int32_t size) {
  for (Window& w : g_windows) {
    if (w.fd != fd || offset < w.start || offset > w.start + w.size) continue;
    const int32_t have = w.start + w.size - offset;
    if (have >= size || w.size < kWindowSize) {  // all of it, or all the file has
      const int32_t n = have < size ? have : size;
      std::memcpy(b, w.bytes + (offset - w.start), static_cast<size_t>(n));
      return n;
    }
  }
  Window& w = g_windows[g_next_window];
  g_next_window = (g_next_window + 1) % kWindows;
  w.fd = -1;
  const int32_t got = read_all(fd, offset, w.bytes, kWindowSize);
  if (got < 0) return -1;
  w.fd = fd;
  w.start = offset;
  w.size = got;
  const int32_t n = got < size ? got : size;
  std::memcpy(b, w.bytes, static_cast<size_t>(n));
  return n;
}

}  // namespace

namespace {

// Mapped reads: a read of a real file is copied out of a read-only shared
// mapping of it, without a system call, when it lies wholly within the
// bytes known to be in the file; any other read is a pread. The mapping
// shows the kernel's page cache, which every write through any handle
// changes at once, so it never serves older bytes than pread would. Known
// bytes: the size at the open, grown by this handle's writes and by what
// a pread found beyond them, cut by a truncation through any handle on the
// file. A file cut shorter by someone else under the mapping makes the
// copy fault (SIGBUS): that read fails as an I/O error and the size is
// asked again. DERADU_READS=pread in the environment, or
// pf_set_mapped_reads(false), turns the mapping off.
struct FileMap {
  const unsigned char* base = nullptr;  // the mapping from offset 0, or null
  int64_t length = 0;                   // bytes mapped
  int64_t known = -1;                   // bytes known to be in the file (-1: none)
};
std::vector<FileMap> g_maps;  // by handle
int g_mapping = -1;           // -1: not yet read from the environment; 0 off; 1 on
constexpr int64_t kMinMap = int64_t{1} << 20;

bool mapping_on() {
  if (g_mapping < 0) {
    const char* e = std::getenv("DERADU_READS");
    g_mapping = e != nullptr && std::strcmp(e, "pread") == 0 ? 0 : 1;
  }
  return g_mapping == 1;
}

void unmap(FileMap& m) {
  if (m.base != nullptr) ::munmap(const_cast<unsigned char*>(m.base), static_cast<size_t>(m.length));
  m.base = nullptr;
  m.length = 0;
}

void map_forget(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= g_maps.size()) return;
  unmap(g_maps[static_cast<size_t>(fd)]);
  g_maps[static_cast<size_t>(fd)].known = -1;
}

void map_opened(int fd, int64_t size) {
  if (static_cast<size_t>(fd) >= g_maps.size()) g_maps.resize(static_cast<size_t>(fd) + 1);
  map_forget(fd);
  g_maps[static_cast<size_t>(fd)].known = size;
}

void map_cut(const FileId& id, int64_t size) {
  for (size_t i = 0; i < g_fd_file.size() && i < g_maps.size(); ++i)
    if (g_fd_file[i] == id && g_maps[i].known > size) g_maps[i].known = size;
}

void map_extend(int fd, int64_t end) {
  if (fd < 0 || static_cast<size_t>(fd) >= g_maps.size()) return;
  FileMap& m = g_maps[static_cast<size_t>(fd)];
  if (m.known >= 0 && end > m.known) m.known = end;
}

// The copy's way out of a fault: the handler jumps back into map_copy.
sigjmp_buf g_copy_jump;
volatile sig_atomic_t g_copying = 0;
struct sigaction g_old_bus;
bool g_bus_handler = false;

void on_bus(int sig, siginfo_t* info, void* context) {
  if (g_copying != 0) {
    g_copying = 0;
    siglongjmp(g_copy_jump, 1);
  }
  // Not a fault of the copy: the action there was before, for this signal
  // and (a fault repeats when its instruction runs again) the next.
  ::sigaction(SIGBUS, &g_old_bus, nullptr);
  if (info == nullptr || info->si_code <= 0) {
    ::raise(sig);
  } else if ((g_old_bus.sa_flags & SA_SIGINFO) != 0 && g_old_bus.sa_sigaction != nullptr) {
    g_old_bus.sa_sigaction(sig, info, context);
  }
}

bool bus_handler() {
  if (g_bus_handler) return true;
  struct sigaction sa {};
  sa.sa_sigaction = on_bus;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;  // no mask to restore after the jump
  sigemptyset(&sa.sa_mask);
  g_bus_handler = ::sigaction(SIGBUS, &sa, &g_old_bus) == 0;
  return g_bus_handler;
}

// size bytes at offset of the mapping: true, or false when the file was
// cut under it. Nothing to copy for none (an empty file has no mapping).
bool map_copy(const unsigned char* from, unsigned char* b, int32_t size) {
  if (size <= 0) return true;
  if (sigsetjmp(g_copy_jump, 0) != 0) return false;
  g_copying = 1;
  std::memcpy(b, from, static_cast<size_t>(size));
  g_copying = 0;
  return true;
}

// A mapping that covers [0, end): whole pages, at least kMinMap and twice
// what it covered before, so that a growing file is mapped again seldom.
bool map_cover(int fd, FileMap& m, int64_t end) {
  if (end <= m.length) return true;
  if (!bus_handler()) return false;
  int64_t want = m.length > kMinMap ? m.length : kMinMap;
  while (want < end) want *= 2;
  unmap(m);
  void* p = ::mmap(nullptr, static_cast<size_t>(want), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  m.base = static_cast<const unsigned char*>(p);
  m.length = want;
  return true;
}

// pf_read_at from the mapping: what pread would give, or -1 (EIO) when the
// file was cut under it; kNotMapped when the read is for pread.
constexpr int32_t kNotMapped = -2;
int32_t mapped_read(int fd, int32_t offset, unsigned char* b, int32_t size) {
  // A read of nothing goes to pread: an empty file has no mapping to copy from.
  if (size <= 0 || !mapping_on() || static_cast<size_t>(fd) >= g_maps.size() || !tracked(fd))
    return kNotMapped;
  FileMap& m = g_maps[static_cast<size_t>(fd)];
  const int64_t end = static_cast<int64_t>(offset) + size;
  if (end > m.known || !map_cover(fd, m, end)) return kNotMapped;
  if (map_copy(m.base + offset, b, size)) return size;
  struct stat st;
  m.known = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  errno = EIO;
  return -1;
}

}  // namespace

void pf_set_mapped_reads(bool on) {
  g_mapping = on ? 1 : 0;
  if (!on)
    for (FileMap& m : g_maps) unmap(m);
}

bool pf_mapped_reads() {
  return mapping_on();
}

void pf_set_read_only(bool on) {
  g_read_only = on;
  drop_windows(-1);
}

bool pf_read_only() {
  return g_read_only;
}

int pf_close(int fd) {
  drop_windows(fd);
  track_close(fd);
  if (memfs_owns(fd)) return memfs_close(fd);
  return ::close(fd) == 0 ? 0 : -1;
}

int32_t pf_seek(int fd, int32_t offset, int whence) {
  if (seam_hit(PF_OP_SEEK)) return -1;
  if (memfs_owns(fd)) return memfs_seek(fd, offset, whence == PF_SEEK_END);
  off_t r = ::lseek(fd, offset, whence == PF_SEEK_END ? SEEK_END : SEEK_SET);
  if (r < 0 || r > INT32_MAX) return -1;
  return static_cast<int32_t>(r);
}

namespace {

// The whole transfer, retried over interruptions and partial calls. offset
// < 0: at the file's position (read, write); else at offset (pread, pwrite).
int32_t read_all(int fd, int64_t offset, unsigned char* b, int32_t size) {
  int32_t done = 0;
  while (done < size) {
    auto left = static_cast<size_t>(size - done);
    ssize_t r = offset < 0 ? ::read(fd, b + done, left)
                           : ::pread(fd, b + done, left, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<int32_t>(r);
  }
  return done;
}

int32_t write_all(int fd, int64_t offset, const unsigned char* b, int32_t size) {
  int32_t done = 0;
  while (done < size) {
    auto left = static_cast<size_t>(size - done);
    ssize_t r = offset < 0 ? ::write(fd, b + done, left)
                           : ::pwrite(fd, b + done, left, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return done > 0 ? done : -1;
    done += static_cast<int32_t>(r);
  }
  return done;
}

}  // namespace

int32_t pf_read(int fd, void* buffer, int32_t size) {
  if (seam_hit(PF_OP_READ) || size < 0) return -1;
  if (memfs_owns(fd)) return memfs_read(fd, buffer, size);
  return read_all(fd, -1, static_cast<unsigned char*>(buffer), size);
}

int32_t pf_write(int fd, const void* buffer, int32_t size) {
  if (seam_hit(PF_OP_WRITE) || size < 0 || g_read_only) return -1;
  track_write(fd);
  int32_t want = seam_short_write_limit(size);
  if (memfs_owns(fd)) return memfs_write(fd, buffer, want);
  return write_all(fd, -1, static_cast<const unsigned char*>(buffer), want);
}

int32_t pf_read_at(int fd, int32_t offset, void* buffer, int32_t size) {
  if (seam_hit(PF_OP_READ) || size < 0 || offset < 0) return -1;
  if (memfs_owns(fd)) {  // the in-memory files move their one position; every caller seeks first
    if (memfs_seek(fd, offset, false) != offset) return -1;
    return memfs_read(fd, buffer, size);
  }
  auto* b = static_cast<unsigned char*>(buffer);
  const int32_t mapped = mapped_read(fd, offset, b, size);
  if (mapped != kNotMapped) {
    if (mapped >= 0) ++seam_stats.mapped_reads;
    return mapped;
  }
  const int32_t got = g_read_only && size <= kWindowSize && offset <= INT32_MAX - kWindowSize
                          ? window_read(fd, offset, b, size)
                          : read_all(fd, offset, b, size);
  if (got > 0) map_extend(fd, static_cast<int64_t>(offset) + got);
  return got;
}

int32_t pf_write_at(int fd, int32_t offset, const void* buffer, int32_t size) {
  if (seam_hit(PF_OP_WRITE) || size < 0 || offset < 0 || g_read_only) return -1;
  track_write(fd);
  int32_t want = seam_short_write_limit(size);
  if (memfs_owns(fd)) {
    if (memfs_seek(fd, offset, false) != offset) return -1;
    return memfs_write(fd, buffer, want);
  }
  const int32_t wrote = write_all(fd, offset, static_cast<const unsigned char*>(buffer), want);
  if (wrote > 0) map_extend(fd, static_cast<int64_t>(offset) + wrote);
  return wrote;
}

int pf_truncate(int fd, int32_t size) {
  if (seam_hit(PF_OP_WRITE) || size < 0 || g_read_only) return -1;
  track_write(fd);
  if (memfs_owns(fd)) return memfs_truncate(fd, size);
  int r;
  // Reads past the new end go to pread from now on, through every handle
  // on the file, even should the cut fail part way.
  if (tracked(fd)) map_cut(g_fd_file[static_cast<size_t>(fd)], size);
  do {
    r = ::ftruncate(fd, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

void pf_set_durable(bool on) {
  g_durable = on;
}

int pf_sync(int fd) {
  if (seam_hit(PF_OP_SYNC)) return -1;
  if (memfs_owns(fd)) return memfs_sync(fd);
  if (!pf_unsynced(fd)) return 0;  // nothing written since the last sync
  if (!g_durable) return 0;        // stays unsynced: durability may be switched back on
  if (::fdatasync(fd) != 0) return -1;
  ++seam_stats.syncs;
  if (tracked(fd)) track_synced(fd);
  return 0;
}

bool pf_unsynced(int fd) {
  return !tracked(fd) || g_unsynced_fd[static_cast<size_t>(fd)];
}

int pf_lock(int fd, bool exclusive) {
  if (memfs_owns(fd) || g_read_only) return 0;  // a reader in place: its caller holds the lock
  int r;
  do {
    r = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

bool platform_read_only() {
  return g_read_only;
}
bool platform_durable() {
  return g_durable;
}
