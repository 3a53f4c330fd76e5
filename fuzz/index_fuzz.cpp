// SPDX-License-Identifier: MIT
// Fuzz target: an index file image. Opens it, checks it, walks it both
// ways, searches it and, when the checker found it sound, changes it and
// demands that it stays sound through a flush and a re-open.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "btree/btree.h"
#include "btree/check.h"
#include "common/alloc.h"
#include "common/escape.h"
#include "fuzz/fuzz_util.h"
#include "platform/memfs.h"

namespace {

// Treats each input as a script of operations plus an index image, and runs the script on that
// index in the in-memory file system. The first bt_check sets how strict the run is: a sound index
// must still pass after each accepted change and after the re-open, while a damaged one only has
// to be handled without a crash. The walks stop after 600 steps each way, so looping links in a
// damaged image cannot hang them.
void walk(BtTree* t) {
  int32_t a;
  for (int i = 0; i < 600 && bt_next(t, &a) == 1; ++i) {
  }
  for (int i = 0; i < 600 && bt_prev(t, &a) == 1; ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // The script's length comes first, low byte first; a length of 700 is cut to 512, and whatever
  // follows is the image.
  std::string ops = in.piece(512);
  std::string image = in.rest();
  if (image.size() > (1u << 16)) return 0;  // 128 pages: enough, and fast
  pf_memfs_enable(true);
  pf_memfs_clear();
  pf_memfs_put("fz.idx", image);
  bt_init(5, 512);
  BtTree* t = bt_open("fz.idx", nullptr);
  if (t != nullptr) {
    std::vector<std::string> problems;
    bool sound = bt_check(t, &problems) == 0;
    walk(t);
    Input op(reinterpret_cast<const uint8_t*>(ops.data()), ops.size());
    for (int steps = 0; op.left() > 0 && steps < 24; ++steps) {
      uint8_t kind = op.byte();
      std::string key = op.piece(600);
      // The range is -100 to 65435, so negative addresses are tried too.
      int32_t addr = static_cast<int32_t>(op.u16()) - 100;
      int16_t len = static_cast<int16_t>(key.size());
      int16_t r = 0;
      switch (kind % 6) {
        case 0:
          // Kinds 0 and 12 both insert, but kind 12 has bit 8 set and so passes a nonzero last
          // argument.
          r = bt_insert(t, key.data(), len, addr, kind & 8);
          break;
        case 1:
          r = bt_delete(t, key.data(), len, addr);
          break;
        case 2:
          r = bt_replace(t, key.data(), len, addr, key.data(), len > 0 ? len - 1 : 0, addr + 1, 1);
          break;
        case 3:
          bt_find(t, key.data(), len, &addr);
          break;
        case 4:
          bt_findexact(t, key.data(), len, &addr);
          break;
        default:
          walk(t);
      }
      // Finds and walks leave r at 0, so the full check is repeated only after a change that
      // returned 1.
      if (sound && r == 1 && bt_check(t, &problems) != 0) {  // accepted, yet damaged
        if (std::getenv("DERADU_FUZZ_DEBUG") != nullptr) {
          std::fprintf(stderr, "op %d key %s addr %d: %s\n", kind % 6,
                       escape_ascii(std::string_view(key.data(), static_cast<size_t>(len))).c_str(), addr,
                       problems[0].c_str());
          pf_memfs_enable(false);
        }
        std::abort();
      }
    }
    bt_flush(t);
    bt_close(t);
    t = bt_open("fz.idx", nullptr);
    if (t != nullptr) {
      if (sound && bt_check(t, &problems) != 0) std::abort();
      walk(t);
      bt_close(t);
    }
  }
  bt_shutdown();
  pf_memfs_clear();
  pf_memfs_enable(false);
  return 0;
}
