// SPDX-License-Identifier: MIT
#include "tools/vu_diz/output.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

// The directory a host path's last component is in.
std::string parent_of(const std::string& file) {
  size_t slash = file.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

std::string leaf_of(const std::string& file) {
  size_t slash = file.find_last_of('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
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

bool same_file(const struct stat& a, const PfFileInfo& b) {
  return static_cast<uint64_t>(a.st_dev) == b.dev && static_cast<uint64_t>(a.st_ino) == b.ino;
}

}  // namespace

bool names_database_file(const std::string& file, const std::string& db_dir) {
  struct stat db {
  }, parent{};
  if (db_dir.empty() || ::stat(db_dir.c_str(), &db) != 0) return false;
  // By name: the output lands in the database directory under a name its
  // tables' files have, in any case (the tables are found ignoring case).
  if (::stat(parent_of(file).c_str(), &parent) == 0 && parent.st_dev == db.st_dev &&
      parent.st_ino == db.st_ino && database_name(leaf_of(file)))
    return true;
  // By file: the output is one of the database's files by another name.
  PfFileInfo out;
  if (pf_name_info(file.c_str(), &out) != 0 || out.kind != PF_KIND_REGULAR) return false;
  DIR* d = ::opendir(db_dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    if (database_name(e->d_name) && ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(st, out)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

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
  PfFileInfo info;
  const bool exists = pf_name_info(file.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) {
    *error = reason(shown + " cannot be looked at");
    return false;
  }
  if (exists && info.kind != PF_KIND_REGULAR) {
    struct stat out;
    if (::fstat(STDOUT_FILENO, &out) == 0 && same_file(out, info)) return write_stdout(bytes, error);
    *error = shown + ": not a regular file (" +
             (S_ISLNK(info.mode)    ? "a symlink"
              : S_ISFIFO(info.mode) ? "a FIFO"
              : S_ISDIR(info.mode)  ? "a directory"
                                    : "a device or socket") +
             "); nothing was written";
    return false;
  }
  if (names_database_file(file, db_dir)) {
    *error = shown + ": a file of the database in " + escape_bytes(db_dir) + "; nothing was written";
    return false;
  }
  // A regular file, or none yet: replaced whole through the file layer.
  bool dropped = false;
  if (pf_replace_file(file.c_str(), bytes.data(), static_cast<int64_t>(bytes.size()), &dropped) != 0) {
    *error = reason(shown + " cannot be written");
    return false;
  }
  if (dropped)
    std::fprintf(stderr, "vu_diz: warning: %s was writable by everyone; the new file is not\n",
                 shown.c_str());
  return true;
}
