// SPDX-License-Identifier: MIT
#include "tools/vu_diz/output.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/escape.h"
#include "platform/names.h"
#include "recmgr/filename.h"
#include "verse/schema.h"

namespace {

std::string reason(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool write_stdout(const std::string& bytes, std::string* error) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
    *error = reason("standard output cannot be written");
    return false;
  }
  return true;
}

// Whether leaf is, in any letter case, the name of a table's file or
// begins with one (its backups FILE.bak.N and new copies FILE.new.N).
bool database_name(const std::string& leaf) {
  for (const std::vector<TableDef>* tables : {&verse_tables(), &practice_tables()})
    for (const TableDef& t : *tables)
      for (TableFile kind : {TableFile::kData, TableFile::kIndex, TableFile::kLog}) {
        std::string n = t.name + table_extension(kind, true);
        if (leaf.size() >= n.size() && strncasecmp(leaf.c_str(), n.c_str(), n.size()) == 0) return true;
      }
  return false;
}

bool same_file(const PfFileInfo& a, const PfFileInfo& b) {
  return a.dev == b.dev && a.ino == b.ino;
}

// A directory handle of pf_open_parent or pf_open_dir, closed at the end.
struct HeldDir {
  int fd;
  explicit HeldDir(int d) : fd(d) {}
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;
  ~HeldDir() { pf_close_dir(fd); }
};

// Whether leaf in the held directory `dir` (what it names: `out`, when
// `exists`) is a file of the database in db_dir: the directory is the
// database's and leaf a name its tables' files have, in any letter case
// (the tables are found ignoring case), or the file is one of the
// database's by another name.
bool names_database_file(int dir, const std::string& leaf, bool exists, const PfFileInfo& out,
                         const std::string& db_dir) {
  if (db_dir.empty()) return false;
  HeldDir db(pf_open_dir(db_dir.c_str()));
  PfFileInfo db_info, here;
  if (db.fd < 0 || pf_fd_info(db.fd, &db_info) != 0) return false;
  if (pf_fd_info(dir, &here) == 0 && same_file(here, db_info) && database_name(leaf)) return true;
  // Another name for one of its files: only a file with more than one.
  if (!exists || out.kind != PF_KIND_REGULAR || out.links < 2) return false;
  std::vector<std::string> names;
  if (pf_list_dir(db_dir.c_str(), &names) != 0) return false;
  for (const std::string& n : names) {
    PfFileInfo st;
    if (database_name(n) && pf_name_info_at(db.fd, n.c_str(), &st) == 0 && same_file(st, out)) return true;
  }
  return false;
}

}  // namespace

bool write_output(const std::string& named, const std::string& bytes, std::string* error,
                  const std::string& db_dir) {
  if (named.empty() || named == "/dev/stdout" || named == "/dev/fd/1" || named == "/proc/self/fd/1")
    return write_stdout(bytes, error);
  // A host path, always: "C:QV_KJV.DB" is a file of that name here, never
  // the DOS name the file layer would look up ignoring case.
  const bool dos_like =
      named.size() >= 2 && named[1] == ':' && std::isalpha(static_cast<unsigned char>(named[0]));
  const std::string file = dos_like ? "./" + named : named;
  const std::string shown = escape_bytes(file);
  // The folder is opened once; the look, the checks, the new file and the
  // rename are all made at that handle, so that no folder on the way
  // swapped meanwhile can lead the bytes into another directory.
  std::string leaf;
  HeldDir dir(pf_open_parent(file.c_str(), &leaf));
  if (dir.fd < 0) {
    *error = errno == EPERM ? shown +
                                  ": a folder on the way is a symlink that another user owns (not "
                                  "followed); nothing was written"
                            : reason(shown + " cannot be written");
    return false;
  }
  PfFileInfo info;
  const bool exists = pf_name_info_at(dir.fd, leaf.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) {
    *error = reason(shown + " cannot be looked at");
    return false;
  }
  if (exists && info.kind != PF_KIND_REGULAR) {
    PfFileInfo out;
    if (pf_fd_info(STDOUT_FILENO, &out) == 0 && same_file(out, info)) return write_stdout(bytes, error);
    *error = shown + ": not a regular file (" +
             (S_ISLNK(info.mode)    ? "a symlink"
              : S_ISFIFO(info.mode) ? "a FIFO"
              : S_ISDIR(info.mode)  ? "a directory"
                                    : "a device or socket") +
             "); nothing was written";
    return false;
  }
  if (names_database_file(dir.fd, leaf, exists, info, db_dir)) {
    *error = shown + ": a file of the database in " + escape_bytes(db_dir) + "; nothing was written";
    return false;
  }
  // A file with other names is another's too: replacing this name would
  // leave them the old bytes, and its owner and mode are not only this one's.
  if (exists && info.links > 1) {
    *error = shown + ": the file has other names (hard links); nothing was written";
    return false;
  }
  // A regular file, or none yet: replaced whole through the file layer.
  bool dropped = false;
  if (pf_replace_file_at(dir.fd, leaf.c_str(), bytes.data(), static_cast<int64_t>(bytes.size()), &dropped) !=
      0) {
    *error = reason(shown + " cannot be written");
    return false;
  }
  if (dropped)
    std::fprintf(stderr, "vu_diz: warning: %s was writable by everyone; the new file is not\n",
                 shown.c_str());
  return true;
}
