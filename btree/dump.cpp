// SPDX-License-Identifier: MIT
// The page dump: the header and every node page of an index file, read
// directly from disk and shown safely whatever the bytes hold.
#include <cinttypes>
#include <cstring>
#include <vector>

#include "btree/check.h"
#include "btree/format.h"
#include "btree/node.h"
#include "common/escape.h"
#include "platform/file.h"

namespace {

// Prints one page image of p bytes. The header fields are printed before the layout is checked, so
// a damaged node still shows its links and count; its slots are read only once the check passes.
void dump_node(FILE* out, int32_t page, const unsigned char* n, int16_t p) {
  int32_t first = node_first(n);
  if (first == 0) {
    // On a free page the previous-link field holds the next free page, hence node_prev here.
    std::fprintf(out, "page %" PRId32 ": free, next free %" PRId32 "\n", page, node_prev(n));
    return;
  }
  const bool leaf = first == NODE_LEAF_MARK;
  const int count = node_count(n), ks = node_key_start(n);
  if (leaf) {
    std::fprintf(out, "page %" PRId32 ": leaf", page);
  } else {
    std::fprintf(out, "page %" PRId32 ": branch, leftmost child %" PRId32, page, first);
  }
  std::fprintf(out, ", prev %" PRId32 ", next %" PRId32 ", count %d, key start %d\n", node_prev(n),
               node_next(n), count, ks);
  // Slot offsets and lengths are used below as a pointer and a size, so they must first be known
  // to lie inside the page.
  if (!node_layout_ok(n, p)) {
    std::fprintf(out, "  damaged: slots or key area out of bounds; slots not shown\n");
    return;
  }
  const int s = leaf ? kLeafSlot : kBranchSlot;
  for (int i = 0; i < count; ++i) {
    std::fprintf(out, "  [%d] off %d len %d addr %" PRId32, i, slot_offset(n, i), slot_length(n, i),
                 slot_address(n, i));
    if (!leaf) std::fprintf(out, " child %" PRId32, slot_child(n, i));
    // Slot 0 has no predecessor to compare with, so i > 0 must be tested first.
    const bool shared = i > 0 && slot_shares_previous(n, i);
    std::fprintf(out, " %s\"%s\"\n", shared ? "(shared) " : "",
                 escape_ascii(std::string_view(reinterpret_cast<const char*>(slot_key(n, i)),
                                               static_cast<size_t>(slot_length(n, i))))
                     .c_str());
  }
  // A branch without children has count -1, which must not enter the balance as a negative slot
  // area.
  const int used = count > 0 ? count : 0;
  // Shared key copies count once, since key bytes are measured from key start. A 512-byte leaf
  // with 3 slots and key start 480 gives 16 + 24 + 32 + 440 = 512.
  std::fprintf(out, "  header %d + slots %d + keys %d + free %d = %d\n", kNodeHeader, used * s, p - ks,
               ks - kNodeHeader - used * s, p);
}

}  // namespace

int bt_dump_file(const char* path, FILE* out, int32_t page) {
  int fd = pf_open_readonly(path);
  if (fd < 0) return -1;
  unsigned char head[kHeaderBytes];
  if (pf_seek(fd, 0, PF_SEEK_SET) != 0 || pf_read(fd, head, kHeaderBytes) != kHeaderBytes) {
    pf_close(fd);
    return -1;
  }
  const BtHeader h = header_decode(head);
  const int16_t p = h.page_size;
  const int32_t highest = h.highest;
  // A wrong check word does not stop the dump; it only makes the result 1.
  const bool check_ok = header_check_ok(head);
  std::fprintf(out,
               "header: page size %d, root %" PRId32 ", highest page %" PRId32 ", first leaf %" PRId32
               ", last leaf %" PRId32 ", free list %" PRId32 ", height %d, check word %s\n",
               p, h.root, highest, h.first_leaf, h.last_leaf, h.free_head, h.height,
               check_ok ? "ok" : "WRONG");
  // Also turns away zero and negative sizes, which the division and the buffer below could not
  // take.
  if (!page_size_holds_header(p)) {
    pf_close(fd);
    return 1;
  }
  int32_t end = pf_seek(fd, 0, PF_SEEK_END);
  // Page 0 is the header, and a partial last page is dropped: 2600 bytes at page size 512 give 5 -
  // 1 = 4.
  int32_t in_file = end > 0 ? end / p - 1 : 0;
  if (in_file != highest) std::fprintf(out, "file holds pages 0..%" PRId32 "\n", in_file);
  std::vector<unsigned char> buf(static_cast<size_t>(p));
  // A requested page is not limited to in_file; one past the end is reported as unreadable.
  int32_t from = page >= 0 ? page : 1, to = page >= 0 ? page : in_file;
  int result = check_ok ? 0 : 1;
  for (int64_t pg = from; pg <= to; ++pg) {  // 64 bits: to may be INT32_MAX
    int64_t pos = static_cast<int64_t>(pg) * p;
    // The offset is tested before it is narrowed for pf_seek: at page size 512, page 4194304 would
    // already start at 2^31.
    if (pos > INT32_MAX || pf_seek(fd, static_cast<int32_t>(pos), PF_SEEK_SET) != pos ||
        pf_read(fd, buf.data(), p) != p) {
      std::fprintf(out, "page %" PRId64 ": cannot be read\n", pg);
      result = 1;
      continue;
    }
    dump_node(out, static_cast<int32_t>(pg), buf.data(), p);
  }
  pf_close(fd);
  return result;
}
