/*
 * Holds the layout of the verse tables and creates a table's data and index files. create_table
 * looks up both paths, writes a data file that is a header with no records, has the B-tree library
 * make the index, then inserts one catalog entry per index definition. plan_rebuild relies on the
 * same header and key layouts, so they must change together. Looking up a path briefly changes the
 * working directory of the whole process.
 */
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
#include "practice/tables.h"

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
  // The close comes before `&& ok`, so the descriptor is released even after a failed write.
  ok = pf_close(fd) == 0 && ok;
  if (!ok) *error = path + ": cannot be written";
  return ok;
}

// Two little-endian 16-bit words, the length of the names block and the field count, then each
// name with its NUL. NAME, NUMBER and SPARE take 5 + 7 + 6 = 18 bytes, so the words are 18 and 3
// and the first record would start at offset 22.
std::string data_header(const TableDef& t) {
  std::string names;
  for (const std::string& f : t.fields) names += f + '\0';
  std::string out;
  auto put16 = [&](size_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
  };
  put16(names.size());
  put16(t.fields.size());
  return out + names;
}

}  // namespace

std::string empty_index_page() {
  std::string page(512, '\0');
  bt_empty_page(reinterpret_cast<unsigned char*>(page.data()), 512);
  return page;
}

// The leading zero byte keeps catalog entries apart from record keys, which begin with an index id
// of 1 to 127, and from free-block entries, which begin with 0xFE or 0xFF.
std::string catalog_key(const IndexDef& index) {
  std::string key(1, '\0');
  key += index.name + '\0';
  for (const std::string& f : index.key_fields) key += f + '\0';
  return key;
}

const std::vector<TableDef>& verse_tables() {
  static const std::vector<TableDef> tables = [] {
    std::vector<TableDef> t;
    for (const char* topic : {"qv_topic", "qv_topnv"})
      t.push_back({topic, {"NAME", "NUMBER", "SPARE"}, {{topic, 1, {"NAME"}}}});
    for (const char* verse : {"qv_kjv", "qv_niv"})
      t.push_back({verse, {"NUMBER", "TOPIC", "REFERENCE", "TEXT"}, {{verse, 1, {"TOPIC", "NUMBER"}}}});
    return t;
  }();
  return tables;
}

const TableDef* find_table(const std::string& name) {
  for (const TableDef& t : verse_tables())
    if (strcasecmp(t.name.c_str(), name.c_str()) == 0) return &t;
  for (const TableDef& t : practice_tables())
    if (strcasecmp(t.name.c_str(), name.c_str()) == 0) return &t;
  return nullptr;
}

std::vector<std::string> unique_fields(const std::string& name) {
  for (const char* verse : {"qv_kjv", "qv_niv"})
    if (strcasecmp(verse, name.c_str()) == 0) return {"NUMBER"};
  return {};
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
  // The mapped name carries no directory, so the lookup has to run from inside dir; `here` is the
  // way back.
  if (::chdir(dir.c_str()) == 0) {
    std::string dos = "C:\\" + name + ext;
    for (char& c : dos) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    char path[4096];
    struct stat st;
    if (pf_map_name(dos.c_str(), path, sizeof path) && ::lstat(path, &st) == 0) found = path;
    if (::fchdir(here) != 0) found.clear();
  }
  ::close(here);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is kept whole.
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
  // Both paths are checked before anything is written, so an existing index does not leave a new
  // data file behind.
  for (const std::string& p : {db, idx}) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) {
      *error = p + " exists already";
      return false;
    }
  }
  if (!write_new_file(db, data_header(t), error)) return false;
  if (bt_create(idx.c_str(), 512) != 1) {
    *error = idx + (bt_errno == BTE_OPEN ? ": " + std::string(std::strerror(errno)) : ": cannot be written");
    return false;
  }
  // The catalog entries go in through the library, like every other entry.
  bool own_pool = bt_pagesize() == 0;
  // A pool that the caller already set up is used as it is and left running; only one made here is
  // shut down below.
  if (own_pool && bt_init(5, 512) != 1) {
    *error = "cannot make the B-tree buffer pool";
    return false;
  }
  BtTree* tree = bt_open(idx.c_str(), nullptr);
  bool ok = tree != nullptr;
  for (const IndexDef& ix : t.indexes) {
    const std::string key = catalog_key(ix);
    // The entry's address is the index id, not a file offset. After one failure the remaining
    // inserts are skipped.
    if (ok && bt_insert(tree, key.data(), static_cast<int16_t>(key.size()), ix.id, 0) != 1) ok = false;
  }
  // The tree is closed even after a failed insert, and a failed close counts as a failure too.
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
