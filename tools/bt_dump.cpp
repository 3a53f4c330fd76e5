// bt_dump FILE [PAGE]: prints an index file's header and node pages.
#include <cstdio>
#include <cstdlib>

#include "btree/check.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bt_dump FILE [PAGE]\n");
    return 2;
  }
  long page = argc == 3 ? std::strtol(argv[2], nullptr, 10) : -1;
  if (bt_dump_file(argv[1], stdout, static_cast<int32_t>(page)) != 0) {
    std::fprintf(stderr, "bt_dump: cannot read %s\n", argv[1]);
    return 1;
  }
  return 0;
}
