// bt_dump FILE [PAGE]: prints an index file's header and node pages.
// Exit status 0 when all was read and sound, 1 when the header is wrong or
// a page cannot be read, 2 on bad arguments or a file that cannot be read.
#include <cstdint>
#include <cstdio>

#include "btree/check.h"
#include "common/number.h"

int main(int argc, char** argv) {
  long long page = -1;
  if (argc < 2 || argc > 3 || (argc == 3 && !parse_decimal(argv[2], 0, INT32_MAX, &page))) {
    std::fprintf(stderr, "usage: bt_dump FILE [PAGE]   (PAGE: 0 to %d)\n", INT32_MAX);
    return 2;
  }
  int r = bt_dump_file(argv[1], stdout, static_cast<int32_t>(page));
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "bt_dump: standard output cannot be written\n");
    return 2;
  }
  if (r < 0) {
    std::fprintf(stderr, "bt_dump: cannot read %s\n", argv[1]);
    return 2;
  }
  if (r > 0) {
    std::fprintf(stderr,
                 "bt_dump: %s is not a sound index file (see the header's check word and the pages)\n",
                 argv[1]);
    return 1;
  }
  return 0;
}
