#include "tools/vu_diz/schema.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "btree/btree.h"
#include "platform/file.h"

namespace {

// A new file (never one that exists, nor through a symlink), synced.
bool write_new_file(const std::string& path, const std::string& bytes, std::string* error) {
  int fd = pf_create_new(path.c_str());
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  auto size = static_cast<int32_t>(bytes.size());
  bool ok = pf_write_at(fd, 0, bytes.data(), size) == size && pf_sync(fd) == 0;
  ok = pf_close(fd) == 0 && ok;
  if (!ok) *error = path + ": cannot be written";
  return ok;
}

std::string data_header(const TableDef& t) {
  return db_header_image(t.fields);  // the record manager's header writer
}

}  // namespace

std::string empty_index_page() {
  std::string page(512, '\0');
  page[1] = 2;  // page size 512; root, highest, leaves, free list, height 0
  unsigned x = 0;
  for (int i = 0; i < 24; i += 2)
    x ^= static_cast<unsigned char>(page[i]) | (static_cast<unsigned char>(page[i + 1]) << 8);
  page[24] = static_cast<char>(x & 0xff);
  page[25] = static_cast<char>(x >> 8);
  return page;
}

std::string catalog_key(const IndexDef& index) {
  return db_catalog_key(index);
}

namespace {

// The file of a table as the editor and the record manager find it: the
// platform's mapping of the DOS name NAME.EXT inside dir (exactly so
// written first, then ignoring case), or dir/name.ext when none exists.
std::string table_file(const std::string& dir, const std::string& name, const char* ext) {
  const std::string fallback = dir + "/" + name + ext;
  int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return fallback;
  std::string found;
  if (::chdir(dir.c_str()) == 0) {
    std::string dos = "C:\\" + name + ext;
    for (char& c : dos) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    char path[4096];
    struct stat st;
    if (pf_map_name(dos.c_str(), path, sizeof path) && ::lstat(path, &st) == 0) found = path;
    if (::fchdir(here) != 0) found.clear();
  }
  ::close(here);
  size_t slash = found.rfind('/');
  return found.empty() ? fallback : dir + "/" + found.substr(slash + 1);
}

}  // namespace

std::string data_path(const std::string& dir, const TableDef& t) {
  return table_file(dir, t.name, ".db");
}
std::string index_path(const std::string& dir, const TableDef& t) {
  return table_file(dir, t.name, ".idx");
}

bool create_table(const std::string& dir, const TableDef& t, std::string* error) {
  const std::string db = data_path(dir, t), idx = index_path(dir, t);
  for (const std::string& p : {db, idx}) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) {
      *error = p + " exists already";
      return false;
    }
  }
  if (!write_new_file(db, data_header(t), error) || !write_new_file(idx, empty_index_page(), error))
    return false;
  // The catalog entries go in through the library, like every other entry.
  bool own_pool = bt_pagesize() == 0;
  if (own_pool && bt_init(5, 512) != 1) {
    *error = "cannot make the B-tree buffer pool";
    return false;
  }
  BtTree* tree = bt_open(idx.c_str(), nullptr);
  bool ok = tree != nullptr;
  for (const IndexDef& ix : t.indexes) {
    const std::string key = catalog_key(ix);
    if (ok && bt_insert(tree, key.data(), static_cast<int16_t>(key.size()), ix.id, 0) != 1) ok = false;
  }
  if (tree != nullptr && bt_close(tree) != 1) ok = false;
  if (own_pool) bt_shutdown();
  if (!ok)
    *error = idx + ": the catalog could not be written (B-tree error " + std::to_string(bt_errno) + ")";
  if (ok && pf_sync_dir(idx.c_str()) != 0) {
    *error = dir + ": the directory cannot be synced";
    ok = false;
  }
  return ok;
}
