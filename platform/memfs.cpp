// SPDX-License-Identifier: MIT
// In-memory files and their power-cut model; see memfs.h.
//
// Invariant, while recording: a file's bytes equal its durable bytes with
// every logged write and truncation applied in order.
#include "platform/memfs.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "common/ascii.h"
#include "platform/internal.h"

namespace {

// A handle is this base plus its index in g_open, so the first one is 10000; memfs_owns tells
// in-memory handles from the system's by this bound alone.
constexpr int kFirstFd = 10000;
constexpr size_t kMaxFile = 16u << 20;  // a bogus offset must not become a huge file
constexpr int64_t kSector = 512;

// data is what the program reads; durable and log are what a power cut starts from. The log grows
// only while recording.
struct File {
  std::string data;
  std::string durable;
  std::vector<MemfsWrite> log;
};

// Holds the file's key, not a pointer, so memfs_rename has to rewrite it in each open handle.
struct Open {
  std::string key;
  int64_t pos = 0;
  bool used = false;
};

bool g_on = false;
bool g_record = false;
std::function<void()> g_hook;
std::map<std::string, File> g_files;
std::vector<Open> g_open;

// The name as a key: drive dropped, slashes one way, case folded, "./"
// parts dropped, and a relative name (a DOS name's root is the working
// directory) resolved against the process's working directory, so that a
// program that changes directory finds its files as on the disk.
std::string key_of(const std::string& name) {
  std::string s = name;
  bool dos = s.size() >= 2 && s[1] == ':';
  if (dos) s = s.substr(2);
  for (char& c : s) {
    if (c == '\\') c = '/';
    c = ascii_fold(c);
  }
  while (s.rfind("./", 0) == 0 || (dos && s.rfind("/", 0) == 0)) s = s.substr(s[0] == '.' ? 2 : 1);
  if (s.rfind("/", 0) != 0) {
    char cwd[4096];
    // The working directory is folded too, because the whole key must be in one case. With /Work
    // current, "C:\Data\.\X.DBF" becomes "data/./x.dbf", then "/work/data/./x.dbf", and at last
    // "/work/data/x.dbf".
    const std::string base = ascii_fold(std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ""));
    s = (base == "/" ? "" : base) + "/" + s;
  }
  // Erasing two characters leaves the second slash, and each search starts afresh, so a run such
  // as "/././" collapses fully.
  for (size_t at; (at = s.find("/./")) != std::string::npos;) s.erase(at, 2);
  return s;
}

// Null for a handle that is closed or was never given out. The pointer holds only until g_open
// grows, so it must not be kept across a memfs_open.
Open* slot(int fd) {
  size_t i = static_cast<size_t>(fd - kFirstFd);
  if (fd < kFirstFd || i >= g_open.size() || !g_open[i].used) return nullptr;
  return &g_open[i];
}

// Called after the file's data has changed, so that a hook that takes a snapshot finds data and
// log in step. The hook runs whether or not recording is on.
void wrote(File* f, MemfsWrite w) {
  if (g_record) f->log.push_back(std::move(w));
  if (g_hook) g_hook();
}

// One piece of a logged change as it may reach the disk.
struct Piece {
  size_t write;  // index in the file's log: the order the program made them
  int64_t offset;
  std::string bytes;
  bool truncate;
};

void apply_piece(std::string* image, const Piece& p) {
  if (p.truncate) {
    image->resize(static_cast<size_t>(p.offset), '\0');
    return;
  }
  size_t end = static_cast<size_t>(p.offset) + p.bytes.size();
  // A piece may land past the end when an earlier one was lost; the gap reads as zeros. On a
  // 100-byte image, 512 bytes at offset 512 give 1024 bytes, with 100 to 511 zero.
  if (end > image->size()) image->resize(end, '\0');
  std::memcpy(image->data() + p.offset, p.bytes.data(), p.bytes.size());
}

// The sector pieces of a file's log; a truncation is one piece.
std::vector<Piece> pieces_of(const MemfsFile& f) {
  std::vector<Piece> out;
  for (size_t i = 0; i < f.log.size(); ++i) {
    const MemfsWrite& w = f.log[i];
    if (w.truncate) {
      out.push_back({i, w.offset, "", true});
      continue;
    }
    int64_t at = w.offset, end = w.offset + static_cast<int64_t>(w.bytes.size());
    while (at < end) {
      // Ends the piece at the next sector boundary or the write's end. 1000 bytes at offset 300
      // give pieces of 212, 512 and 276 bytes.
      int64_t stop = std::min(end, (at / kSector + 1) * kSector);
      out.push_back(
          {i, at, w.bytes.substr(static_cast<size_t>(at - w.offset), static_cast<size_t>(stop - at)), false});
      at = stop;
    }
  }
  return out;
}

}  // namespace

void pf_memfs_enable(bool on) {
  g_on = on;
}

void pf_memfs_put(const std::string& name, const std::string& bytes) {
  // Sets both copies and empties the log, which keeps the recording invariant. The write hook is
  // not called.
  File& f = g_files[key_of(name)];
  f.data = bytes;
  f.durable = bytes;
  f.log.clear();
}

bool pf_memfs_get(const std::string& name, std::string* bytes) {
  auto it = g_files.find(key_of(name));
  if (it == g_files.end()) return false;
  *bytes = it->second.data;
  return true;
}

std::string pf_memfs_key(const std::string& name) {
  return key_of(name);
}

void pf_memfs_clear() {
  g_files.clear();
  g_open.clear();
}

// Turning it on again while it is on keeps the logs, so unsynced writes stay unsynced.
void pf_memfs_record(bool on) {
  if (on && !g_record) {  // what was written before is on the disk
    for (auto& [key, f] : g_files) {
      f.durable = f.data;
      f.log.clear();
    }
  }
  g_record = on;
}
void pf_memfs_on_write(std::function<void()> hook) {
  g_hook = std::move(hook);
}

MemfsSnapshot pf_memfs_snapshot() {
  MemfsSnapshot out;
  for (const auto& [key, f] : g_files) out[key] = MemfsFile{f.durable, f.log, f.data.size()};
  return out;
}

std::map<std::string, std::string> pf_memfs_power_cut(const MemfsSnapshot& at, const PowerCut& cut) {
  // One generator serves all files in key order, so adding, dropping or moving a draw changes the
  // cut that a given seed yields.
  std::mt19937_64 rng(cut.seed);
  std::map<std::string, std::string> out;
  for (const auto& [key, f] : at) {
    std::string image = f.durable;
    std::vector<Piece> pieces = pieces_of(f);
    std::vector<Piece> kept;
    // How likely a piece is kept: drawn per file, so that some cuts keep
    // almost everything and some almost nothing.
    const double p = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    std::bernoulli_distribution keep(p);
    switch (cut.keep) {
      case CutKeep::kAll:
        kept = pieces;
        break;
      case CutKeep::kNone:
        break;
      case CutKeep::kPrefix: {
        // k runs from 0 to the log's length inclusive. With three writes, k = 2 keeps every piece
        // of writes 0 and 1 and none of write 2.
        size_t k = f.log.empty() ? 0 : static_cast<size_t>(rng() % (f.log.size() + 1));
        for (const Piece& x : pieces)
          if (x.write < k) kept.push_back(x);
        break;
      }
      case CutKeep::kSectorsInOrder:
      case CutKeep::kSectorsAnyOrder:
      case CutKeep::kTorn:
      case CutKeep::kTornPrefix:
        for (const Piece& x : pieces)
          if (keep(rng)) kept.push_back(x);
        if (cut.keep == CutKeep::kSectorsAnyOrder || cut.keep == CutKeep::kTorn)
          std::shuffle(kept.begin(), kept.end(), rng);
        break;
    }
    for (Piece& x : kept) {
      if (cut.keep == CutKeep::kTorn && !x.truncate && x.bytes.size() > 1 && rng() % 2 == 0) {
        // n is from 1 to size - 1, so a torn piece always loses something and keeps something; the
        // size test above also keeps the modulus from being zero.
        size_t n = 1 + static_cast<size_t>(rng() % (x.bytes.size() - 1));  // bytes that reach the disk
        if (rng() % 2 == 0) {
          x.bytes.resize(n);  // the leading bytes
        } else {
          // The offset moves before the bytes are cut, as it needs the old size: 512 bytes at 1024
          // with n = 100 become 100 bytes at 1436.
          x.offset += static_cast<int64_t>(x.bytes.size() - n);  // the trailing bytes
          x.bytes = x.bytes.substr(x.bytes.size() - n);
        }
      }
      if (cut.keep == CutKeep::kTornPrefix && !x.truncate && x.bytes.size() > 1 && rng() % 2 == 0)
        x.bytes.resize(1 +
                       static_cast<size_t>(rng() % (x.bytes.size() - 1)));  // the sector's first new bytes
      apply_piece(&image, x);
    }
    // Only ever grows the image; a lost truncation leaves it longer than the program saw.
    if (cut.sizes_kept && image.size() < f.size) image.resize(f.size, '\0');
    out[key] = image;
  }
  return out;
}

bool memfs_active() {
  return g_on;
}
bool memfs_owns(int fd) {
  return fd >= kFirstFd;
}

int memfs_open(const char* name) {
  std::string key = key_of(name);
  if (g_files.count(key) == 0) return -1;
  for (size_t i = 0; i < g_open.size(); ++i) {
    if (!g_open[i].used) {
      // Takes over a closed slot, so handle numbers are reused. Each open has its own position,
      // even on the same file.
      g_open[i] = Open{key, 0, true};
      return kFirstFd + static_cast<int>(i);
    }
  }
  g_open.push_back(Open{key, 0, true});
  return kFirstFd + static_cast<int>(g_open.size() - 1);
}

int memfs_close(int fd) {
  Open* o = slot(fd);
  if (o == nullptr) return -1;
  // The slot stays in the vector, since removing it would shift the numbers of later handles.
  o->used = false;
  return 0;
}

int32_t memfs_seek(int fd, int32_t offset, bool from_end) {
  Open* o = slot(fd);
  if (o == nullptr) return -1;
  int64_t base = from_end ? static_cast<int64_t>(g_files[o->key].data.size()) : 0;
  // Summed in 64 bits so that it cannot overflow before the range check. A position past the end
  // is allowed: a read there gives 0 bytes, and a write fills the gap with zeros.
  int64_t pos = base + offset;
  if (pos < 0 || pos > INT32_MAX) return -1;
  o->pos = pos;
  return static_cast<int32_t>(pos);
}

int32_t memfs_read(int fd, void* buffer, int32_t size) {
  Open* o = slot(fd);
  if (o == nullptr || size < 0) return -1;
  const std::string& f = g_files[o->key].data;
  int64_t n = 0;
  if (o->pos < static_cast<int64_t>(f.size()))
    n = std::min<int64_t>(size, static_cast<int64_t>(f.size()) - o->pos);
  if (n > 0) std::memcpy(buffer, f.data() + o->pos, static_cast<size_t>(n));
  o->pos += n;
  return static_cast<int32_t>(n);
}

int32_t memfs_write(int fd, const void* buffer, int32_t size) {
  Open* o = slot(fd);
  if (o == nullptr || size < 0) return -1;
  File& file = g_files[o->key];
  std::string& f = file.data;
  size_t end = static_cast<size_t>(o->pos) + static_cast<size_t>(size);
  // Checked before anything changes, so a refused write leaves the bytes and the position as they
  // were.
  if (end > kMaxFile) return -1;
  if (end > f.size()) f.resize(end, '\0');
  std::memcpy(f.data() + o->pos, buffer, static_cast<size_t>(size));
  // Kept before the position advances, because the log needs where the write began.
  const int64_t at = o->pos;
  o->pos += size;
  if (size > 0)
    wrote(&file,
          MemfsWrite{at, std::string(static_cast<const char*>(buffer), static_cast<size_t>(size)), false});
  return size;
}

int memfs_truncate(int fd, int32_t size) {
  Open* o = slot(fd);
  if (o == nullptr || size < 0) return -1;
  File& file = g_files[o->key];
  if (static_cast<size_t>(size) > kMaxFile) return -1;
  file.data.resize(static_cast<size_t>(size), '\0');
  // The new size travels in the offset field. The handle's position does not move.
  wrote(&file, MemfsWrite{size, "", true});
  return 0;
}

int memfs_sync(int fd) {
  Open* o = slot(fd);
  if (o == nullptr) return -1;
  if (!g_record) return 0;
  File& file = g_files[o->key];
  // Data becomes durable and the log empties together; doing one alone would break the recording
  // invariant.
  file.durable = file.data;
  file.log.clear();
  return 0;
}

bool memfs_exists(const char* name) {
  return g_files.count(key_of(name)) != 0;
}

namespace {

// Name changes are not logged: the keys of g_files are themselves the durable names, so only the
// hook has to hear of them.
void renamed() {
  if (g_hook) g_hook();
}

}  // namespace

int memfs_create(const char* name) {
  const std::string key = key_of(name);
  if (g_files.count(key) != 0) return -1;
  g_files[key] = File{};
  // The hook runs before the handle exists, but a snapshot taken in it already lists the empty
  // file.
  renamed();
  return memfs_open(name);
}

int memfs_link(const char* from, const char* to) {
  auto it = g_files.find(key_of(from));
  const std::string b = key_of(to);
  if (it == g_files.end() || g_files.count(b) != 0) return -1;
  const std::string bytes = it->second.data;
  // The two names share nothing afterwards: a later write to one does not show in the other.
  g_files[b] = File{bytes, bytes, {}};
  renamed();
  return 0;
}

int memfs_rename(const char* from, const char* to) {
  const std::string a = key_of(from), b = key_of(to);
  auto it = g_files.find(a);
  if (it == g_files.end()) return -1;
  // Names that differ only in case or slashes have one key, so this succeeds with no change and no
  // hook call.
  if (a == b) return 0;
  // The durable bytes and the log move along, so writes not yet synced can still be lost under the
  // new name.
  File moved = std::move(it->second);
  g_files.erase(it);
  g_files[b] = std::move(moved);
  for (Open& o : g_open)  // a handle follows its file
    if (o.used && o.key == a) o.key = b;
  renamed();
  return 0;
}

int memfs_remove(const char* name) {
  if (g_files.erase(key_of(name)) != 1) return -1;
  renamed();
  return 0;
}
