/*
 * Turns command-line words into a list of tables, then gives that list's files private copies or
 * locks. Parsing stops at the first error and leaves the default tables unset, so error has to be
 * looked at before tables is used. The directory, copy and lock objects do their work in the
 * constructor and report failure through ok(), and their destructors undo it.
 */
#include "tools/vu_diz/copy.h"

#include "platform/file.h"
#include "tools/vu_diz/vu_diz.h"

#include <strings.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

std::vector<const TableDef*> tables_of(const std::string& code) {
  std::vector<const TableDef*> out;
  for (const TableDef& t : verse_tables()) {
    // Any code other than KJV, not just NIV, selects the tables that are not these two.
    bool kjv = t.name == "qv_topic" || t.name == "qv_kjv";
    if (code.empty() || (code == "KJV") == kjv) out.push_back(&t);
  }
  return out;
}

Options parse_options(const std::vector<std::string>& args, const std::vector<std::string>& valued) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i on to the value, so the loop does not read it again as an argument; a value that
    // itself begins with -- is taken as it stands.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        o.error = a + " needs a value";
        return "";
      }
      return args[++i];
    };
    if (a == "--table") {
      const TableDef* t = find_table(value());
      // value() has already advanced i, so args[i] is the table name here. The test of o.error
      // keeps the "needs a value" message and avoids reading past the end.
      if (t == nullptr && o.error.empty()) o.error = "no table " + args[i];
      if (t != nullptr) o.tables.push_back(t);
    } else if (a == "--translation") {
      std::string v = value();
      for (char& c : v) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      if (v != "KJV" && v != "NIV" && o.error.empty()) o.error = "the translation is KJV or NIV";
      o.translation = v;
    } else if (a == "--dry-run") {
      o.dry_run = true;
    } else if (a.rfind("--", 0) == 0) {
      bool known = false;
      for (const std::string& v : valued) known = known || a == "--" + v;
      if (!known) {
        o.error = "unknown option " + a;
      } else {
        o.flags.emplace_back(a.substr(2), value());
      }
    } else {
      o.rest.push_back(a);
    }
    if (!o.error.empty()) return o;
  }
  // A table named outright wins: with --table, the translation does not narrow or widen the list.
  if (o.tables.empty()) o.tables = tables_of(o.translation);
  return o;
}

std::string flag(const Options& o, const std::string& name, const std::string& fallback) {
  // The first of repeated flags wins.
  for (const auto& [k, v] : o.flags)
    if (k == name) return v;
  return fallback;
}

ScopedDir::ScopedDir(const std::string& dir) : old_(std::filesystem::current_path()) {
  std::error_code ec;
  std::filesystem::current_path(dir, ec);
  ok_ = !ec;
}

ScopedDir::~ScopedDir() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

TableCopy::TableCopy(const std::string& dir, const std::vector<const TableDef*>& tables, bool with_index) {
  path_ = (std::filesystem::temp_directory_path() / "vu_diz-XXXXXX").string();
  if (mkdtemp(path_.data()) == nullptr) {
    // An empty path tells the destructor that no directory was made and there is nothing to
    // remove.
    path_.clear();
    return;
  }
  ok_ = true;
  for (const TableDef* t : tables) {
    std::error_code ec;
    std::filesystem::copy_file(data_path(dir, *t), data_path(path_, *t), ec);
    if (ec) ok_ = false;
    // An index that does not exist is no failure, so ok() can be true with only the data file
    // copied.
    if (ok_ && with_index && std::filesystem::exists(index_path(dir, *t))) {
      std::filesystem::copy_file(index_path(dir, *t), index_path(path_, *t), ec);
      if (ec) ok_ = false;
    }
  }
}

TableCopy::~TableCopy() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string read_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TableLock::TableLock(const std::string& dir, const std::vector<const TableDef*>& tables, bool exclusive) {
  for (const TableDef* t : tables) {
    std::string path = data_path(dir, *t);
    // A lock needs no write permission: a reader's handle takes either kind.
    int fd = pf_open_readonly(path.c_str());
    if (fd < 0) {
      ok_ = false;
      error_ = ::access(path.c_str(), F_OK) != 0 ? path + " is missing" : path + " cannot be opened, so it cannot be locked";
      return;
    }
    // Stored before the lock is tried, so the destructor closes this handle even when the lock is
    // refused.
    fds_.push_back(fd);
    if (pf_lock(fd, exclusive) != 0) {
      ok_ = false;
      error_ = kInUseMessage;
      return;
    }
  }
}

TableLock::~TableLock() {
  for (int fd : fds_) pf_close(fd);
}
