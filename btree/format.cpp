// SPDX-License-Identifier: MIT
// The index file's bytes; see format.h.
#include "btree/format.h"

#include <cstddef>

BtHeader header_decode(const unsigned char* page) {
  return BtHeader{get16(page),      get32(page + 2),  get32(page + 6), get32(page + 10),
                  get32(page + 14), get32(page + 18), get16(page + 22)};
}

void header_encode(const BtHeader& h, unsigned char* out) {
  put16(out, h.page_size);
  put32(out + 2, h.root);
  put32(out + 6, h.highest);
  put32(out + 10, h.first_leaf);
  put32(out + 14, h.last_leaf);
  put32(out + 18, h.free_head);
  put16(out + 22, h.height);
  put16(out + 24, header_check_word(out));
}

int salvage_page_size(const unsigned char* header) {
  const auto p = static_cast<uint16_t>(get16(header));
  if (p < 64 || p > 16384 || (p & (p - 1)) != 0) return kDefaultPageSize;
  return p;
}

namespace {

// One pass over the slots of stride S. Owned keys follow each other from
// key start: a slot's key either begins where the owned keys so far end
// (an empty key owns no bytes and stands there too) or is the same copy
// as the last owned key (same offset and length). Since the owned run
// only grows, ending exactly at P also keeps every slot inside the page.
template <int S>
bool slots_ok(const unsigned char* n, int used, int ks, int page_size) {
  // Offsets and lengths are taken unsigned: a negative length is then at
  // least 0x8000, which makes `expected` pass P for good.
  const unsigned char* sl = n + kNodeHeader;
  const unsigned char* end = sl + static_cast<std::ptrdiff_t>(used) * S;
  // First the usual node, where no slot shares a key copy: every key begins
  // where the one before ends. The slots are independent of each other
  // here, so this pass runs without a chain from slot to slot.
  unsigned differs = 0, last_end = static_cast<unsigned>(ks);
#pragma GCC unroll 4
  for (const unsigned char* p = sl; p != end; p += S) {
    const unsigned off = p[0] | (p[1] << 8u), len = p[2] | (p[3] << 8u);
    differs |= off ^ last_end;
    last_end = off + len;
  }
  if (differs == 0) return last_end == static_cast<unsigned>(page_size);
  unsigned expected = static_cast<unsigned>(ks), owned_off = 0x10000u, owned_len = 0;
  for (; sl != end; sl += S) {
    const unsigned off = sl[0] | (sl[1] << 8u), len = sl[2] | (sl[3] << 8u);
    if (off == expected) {
      if (len != 0) {
        owned_off = off;
        owned_len = len;
        expected = off + len;
      }
    } else if (off != owned_off || len != owned_len) {
      return false;
    }
  }
  return expected == static_cast<unsigned>(page_size);
}

}  // namespace

bool node_layout_ok(const unsigned char* n, int16_t page_size) {
  int32_t first = node_first(n);
  if (first == 0) return true;
  const bool leaf = first == NODE_LEAF_MARK;
  const int s = leaf ? kLeafSlot : kBranchSlot;
  const int count = node_count(n);
  const int ks = node_key_start(n);
  if (count < (leaf ? 0 : -1)) return false;
  const int used = count > 0 ? count : 0;
  if (kNodeHeader + used * s > page_size) return false;
  if (ks < kNodeHeader + used * s || ks > page_size) return false;
  if (used == 0) return ks == page_size;
  return leaf ? slots_ok<kLeafSlot>(n, used, ks, page_size) : slots_ok<kBranchSlot>(n, used, ks, page_size);
}
