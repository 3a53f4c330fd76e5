// SPDX-License-Identifier: MIT
// vu_diz check and vu_diz rebuild: their options read, the practice tables
// in the directory added, and the work done by repair/.
#include <cstdio>
#include <exception>

#include "common/escape.h"
#include "platform/names.h"
#include "repair/repair.h"
#include "tools/vu_diz/options.h"
#include "tools/vu_diz/practice_tools.h"
#include "tools/vu_diz/vu_diz.h"

namespace {

// The options of check, the directory and the practice tables in it.
// On failure: the usage or the reason said, false with *status set.
bool read_check_options(const std::vector<std::string>& args, Options* o, std::string* dir, int* status) {
  if (!parse_command("check", args, o, status)) return false;
  if (o->rest.size() > 1) {
    *status = usage_error("check", "one directory only");
    return false;
  }
  *dir = o->rest.empty() ? "." : o->rest[0];
  if (foreign_dir_refused("check", *dir)) {
    *status = kExitCannotRun;
    return false;
  }
  if (!pf_is_dir(dir->c_str(), true)) {
    std::fprintf(stderr, "vu_diz check: %s is not a directory\n", escape_bytes(*dir).c_str());
    *status = kExitCannotRun;
    return false;
  }
  add_practice_tables(*dir, o);
  return true;
}

int check_command(const std::vector<std::string>& args) {
  Options o;
  std::string dir;
  int status = kExitFine;
  if (!read_check_options(args, &o, &dir, &status)) return status;
  return check_tables(dir, o.tables);
}

int rebuild_command(const std::vector<std::string>& args) {
  Options o;
  int status = kExitFine;
  if (!parse_command("rebuild", args, &o, &status)) return status;
  if (o.rest.size() > 1) return usage_error("rebuild", "one directory only");
  std::string dir = o.rest.empty() ? "." : o.rest[0];
  if (foreign_dir_refused("rebuild", dir)) return kExitCannotRun;
  add_practice_tables(dir, &o);
  return rebuild_tables(dir, o.tables);
}

}  // namespace

int cmd_check(const std::vector<std::string>& args) {
  return check_command(args);
}

int cmd_rebuild(const std::vector<std::string>& args) {
  return rebuild_command(args);
}
