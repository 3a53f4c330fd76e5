// SPDX-License-Identifier: MIT
// bt_dump [--help | --version] FILE [PAGE]: prints an index file's header
// and node pages. Exit status 0 when all was read and sound, 1 when the
// header is wrong or a page cannot be read, 2 on bad arguments or a file
// that cannot be read.
#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "btree/check.h"
#include "common/escape.h"
#include "common/exit_status.h"
#include "common/number.h"
#include "common/program_options.h"
#include "common/version.h"

namespace {

// The caller picks the stream: --help prints to standard output with a success status, argument
// errors to standard error. The one %d is filled with INT32_MAX, the same limit main gives
// parse_decimal, so the range in the text and the range accepted agree.
void usage(FILE* out) {
  std::fprintf(out,
               "Usage: bt_dump [--help | --version] FILE [PAGE]\n"
               "\n"
               "Prints the header of the index file FILE and its node pages (or only page\n"
               "PAGE, 0 to %d): each page's kind, links, count and slots with their keys\n"
               "(bytes that are not printable as \\xHH) and its byte balance.\n"
               "Exit status 0 when all was read and sound, 1 when the header is wrong or a\n"
               "page cannot be read, 2 on bad arguments or a file that cannot be read.\n",
               INT32_MAX);
}

}  // namespace

int main(int argc, char** argv) {
  std::string unknown;
  switch (read_program_options(argc, argv, false, &unknown)) {
    case ProgramOption::kUnknown:
      std::fprintf(stderr, "bt_dump: unknown option %s\n", escape_bytes(unknown).c_str());
      usage(stderr);
      return kExitCannotRun;
    case ProgramOption::kHelp:
      usage(stdout);
      return kExitFine;
    case ProgramOption::kVersion:
      std::printf("bt_dump %s\n", DERADU_VERSION);
      return kExitFine;
    case ProgramOption::kRun:
      break;
  }
  const int operands = argc - optind;
  // -1 stands for no PAGE given. It cannot come from the command line, because parse_decimal is
  // given 0 as its lower bound.
  long long page = -1;
  // The operand count is tested first, so argv[optind + 1] is read only when there are exactly two
  // operands.
  if (operands < 1 || operands > 2 ||
      (operands == 2 && !parse_decimal(argv[optind + 1], 0, INT32_MAX, &page))) {
    usage(stderr);
    return kExitCannotRun;
  }
  const char* file = argv[optind];
  int r = bt_dump_file(file, stdout, static_cast<int32_t>(page));
  // Standard output is buffered, so a full disk may show only at the flush; ferror catches a write
  // that failed earlier. This comes before r is judged, because a dump cut short must not end with
  // status 0.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "bt_dump: standard output cannot be written\n");
    return kExitCannotRun;
  }
  if (r < 0) {
    std::fprintf(stderr, "bt_dump: cannot read %s\n", escape_bytes(file).c_str());
    return kExitCannotRun;
  }
  if (r > 0) {
    std::fprintf(stderr,
                 "bt_dump: %s is not a sound index file (see the header's check word and the pages)\n",
                 escape_bytes(file).c_str());
    return kExitProblems;
  }
  return kExitFine;
}
