#include "platform/memfs.h"

#include <cstring>
#include <map>
#include <vector>

namespace {

constexpr int kFirstFd = 10000;
constexpr size_t kMaxFile = 16u << 20;  // a bogus offset must not become a huge file

struct Open {
  std::string key;
  int64_t pos = 0;
  bool used = false;
};

bool g_on = false;
std::map<std::string, std::string> g_files;
std::vector<Open> g_open;

// The name as a key: drive and leading "./" dropped, slashes one way, case folded.
std::string key_of(const std::string& name) {
  std::string s = name;
  if (s.size() >= 2 && s[1] == ':') s = s.substr(2);
  for (char& c : s) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  while (s.rfind("./", 0) == 0 || s.rfind("/", 0) == 0) s = s.substr(s[0] == '.' ? 2 : 1);
  return s;
}

Open* slot(int fd) {
  size_t i = static_cast<size_t>(fd - kFirstFd);
  if (fd < kFirstFd || i >= g_open.size() || !g_open[i].used) return nullptr;
  return &g_open[i];
}

}  // namespace

void pf_memfs_enable(bool on) { g_on = on; }
void pf_memfs_put(const std::string& name, const std::string& bytes) { g_files[key_of(name)] = bytes; }

bool pf_memfs_get(const std::string& name, std::string* bytes) {
  auto it = g_files.find(key_of(name));
  if (it == g_files.end()) return false;
  *bytes = it->second;
  return true;
}

void pf_memfs_clear() {
  g_files.clear();
  g_open.clear();
}

bool memfs_active() { return g_on; }
bool memfs_owns(int fd) { return fd >= kFirstFd; }

int memfs_open(const char* name) {
  std::string key = key_of(name);
  if (g_files.count(key) == 0) return -1;
  for (size_t i = 0; i < g_open.size(); ++i) {
    if (!g_open[i].used) {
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
  o->used = false;
  return 0;
}

int32_t memfs_seek(int fd, int32_t offset, bool from_end) {
  Open* o = slot(fd);
  if (o == nullptr) return -1;
  int64_t base = from_end ? static_cast<int64_t>(g_files[o->key].size()) : 0;
  int64_t pos = base + offset;
  if (pos < 0 || pos > INT32_MAX) return -1;
  o->pos = pos;
  return static_cast<int32_t>(pos);
}

int32_t memfs_read(int fd, void* buffer, int32_t size) {
  Open* o = slot(fd);
  if (o == nullptr || size < 0) return -1;
  const std::string& f = g_files[o->key];
  int64_t n = 0;
  if (o->pos < static_cast<int64_t>(f.size())) n = std::min<int64_t>(size, static_cast<int64_t>(f.size()) - o->pos);
  if (n > 0) std::memcpy(buffer, f.data() + o->pos, static_cast<size_t>(n));
  o->pos += n;
  return static_cast<int32_t>(n);
}

int32_t memfs_write(int fd, const void* buffer, int32_t size) {
  Open* o = slot(fd);
  if (o == nullptr || size < 0) return -1;
  std::string& f = g_files[o->key];
  size_t end = static_cast<size_t>(o->pos) + static_cast<size_t>(size);
  if (end > kMaxFile) return -1;
  if (end > f.size()) f.resize(end, '\0');
  std::memcpy(f.data() + o->pos, buffer, static_cast<size_t>(size));
  o->pos += size;
  return size;
}

int memfs_truncate(int fd, int32_t size) {
  Open* o = slot(fd);
  if (o == nullptr || size < 0) return -1;
  std::string& f = g_files[o->key];
  if (static_cast<size_t>(size) > kMaxFile) return -1;
  f.resize(static_cast<size_t>(size), '\0');
  return 0;
}
