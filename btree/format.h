// SPDX-License-Identifier: MIT
// The index file's bytes: the one module that knows them. The header page's
// encode and decode, the node page's fields, the layout check of a node read
// from disk, the longest key a page size takes, and a scan of leaves in raw
// bytes for salvage. The tree, its checker, its dump, the pool and the
// record manager's rebuild read and write index files only through these.
//
// Index file: pages of the file's page size P; page n at byte n x P.
//
// Header page (page 0), little-endian:
//   offset width field          meaning
//        0     2 page size      P (signed; at least 26, and not above the
//                               pool's page size for the file to be opened)
//        2     4 root           root page (0: empty tree)
//        6     4 highest        highest page number in the file
//       10     4 first leaf     leftmost leaf (0 when empty)
//       14     4 last leaf      rightmost leaf (0 when empty)
//       18     4 free head      first page of the free list (0: none)
//       22     2 height         1 when the root is a leaf; 0 when empty
//       24     2 check word     XOR of the twelve 16-bit words at 0..22
//       26    16 mark           the caller's bytes (bt_mark), when P >= 42
//   The rest of page 0 is kept as read.
//
// Node page, P = the file's page size:
//   offset width field          meaning
//        0     4 first word     -1 in a leaf; leftmost child in a branch;
//                               0 on a free page
//        4     4 previous       previous node on the same level (0: none);
//                               on a free page the next free page
//        8     4 next           next node on the same level (0: none)
//       12     2 count          slots in use; -1 in a branch with no child
//       14     2 key start      lowest key byte in use; P when no key bytes
//       16       slots          LeafSlot (8 bytes) or BranchSlot (12 bytes)
//
//   LeafSlot:   key offset (2), key length (2), record address (4)
//   BranchSlot: key offset (2), key length (2), record address (4), child (4)
//
//   +--------+----------------+-----------+-----------------------------+
//   | header | slot 0 .. n-1  | free gap  | key bytes, slot order, to P |
//   +--------+----------------+-----------+-----------------------------+
//   0        16          16+n*S     key start                           P
//
// Invariants of a node:
//   1. Slots are in strictly ascending (key, address) order: keys by the
//      handle's comparison, equal keys by signed address.
//   2. Key bytes run from key start to P in slot order without gaps; slot
//      0's key begins at key start and the last slot's key ends at P.
//   3. Adjacent slots whose keys compare equal may share one copy (equal
//      offset and length); no other slots share.
//   4. 16 + count x S <= key start <= P.
//   5. In a branch, the leftmost child's subtree holds pairs below slot 0's
//      pair; slot i's child holds pairs not below slot i's pair and below
//      slot i+1's pair.
// A node read from disk is checked against 2 and 4 (and bounds of every
// slot, node_layout_ok) before its slots are used; a node that fails is a
// damaged index.
#pragma once

#include <cstdint>

#include "btree/btree.h"
#include "common/bytes.h"

// ---- Header page

constexpr int kHeaderBytes = 26;                               // the fields and their check word
constexpr int kHeaderMarkBytes = kHeaderBytes + BT_MARK_SIZE;  // and the caller's mark
constexpr int16_t kDefaultPageSize = 512;                      // bt_init's page size when given 0

struct BtHeader {
  int16_t page_size;
  int32_t root, highest, first_leaf, last_leaf, free_head;
  int16_t height;
};

// The check word of a header image: XOR of its first twelve 16-bit words.
// Requires: 24 readable bytes at page.
inline int16_t header_check_word(const unsigned char* page) {
  uint16_t x = 0;
  for (int i = 0; i < 24; i += 2) x ^= static_cast<uint16_t>(get16(page + i));
  return static_cast<int16_t>(x);
}
// Whether the check word at 24 matches the fields. Requires: 26 bytes.
inline bool header_check_ok(const unsigned char* page) {
  return header_check_word(page) == get16(page + 24);
}
// The page size field alone (the pool reads it before it knows P).
// Requires: 2 bytes.
inline int16_t header_page_size(const unsigned char* page) {
  return get16(page);
}
// Whether a page of this size can hold the header (an index file's least).
constexpr bool page_size_holds_header(int page_size) {
  return page_size >= kHeaderBytes;
}
// Whether a page of this size holds the caller's mark after the header.
constexpr bool page_size_holds_mark(int page_size) {
  return page_size >= kHeaderMarkBytes;
}
// The fields of a header image, as they are (the check word not judged).
// Requires: 26 bytes.
BtHeader header_decode(const unsigned char* page);
// Writes the fields and their check word to out[0..26). Requires: 26 bytes.
void header_encode(const BtHeader& header, unsigned char* out);

// ---- Node pages

constexpr int32_t NODE_LEAF_MARK = -1;
constexpr int kNodeHeader = 16;
constexpr int kLeafSlot = 8;
constexpr int kBranchSlot = 12;

// The longest key a page of this size takes: one that fits an empty branch
// with its one slot. (A key must fit both the pool's pages and the file's.)
constexpr int key_limit(int page_size) {
  return page_size - kNodeHeader - kBranchSlot;
}

// Header fields of a node image, read and written in place. Requires: n a
// page image of at least 16 bytes. Cannot fail.
inline int32_t node_first(const unsigned char* n) {
  return get32(n);
}
inline bool node_is_leaf(const unsigned char* n) {
  return get32(n) == NODE_LEAF_MARK;
}
inline int32_t node_prev(const unsigned char* n) {
  return get32(n + 4);
}
inline int32_t node_next(const unsigned char* n) {
  return get32(n + 8);
}
inline int16_t node_count(const unsigned char* n) {
  return get16(n + 12);
}
inline int16_t node_key_start(const unsigned char* n) {
  return get16(n + 14);
}
inline void node_set_first_word(unsigned char* n, int32_t v) {
  put32(n, v);
}
inline void node_put_prev(unsigned char* n, int32_t v) {
  put32(n + 4, v);
}
inline void node_put_next(unsigned char* n, int32_t v) {
  put32(n + 8, v);
}
inline void node_put_count(unsigned char* n, int16_t v) {
  put16(n + 12, v);
}
inline void node_put_key_start(unsigned char* n, int16_t v) {
  put16(n + 14, v);
}
inline int node_slot_size(const unsigned char* n) {
  return node_is_leaf(n) ? kLeafSlot : kBranchSlot;
}

// Slot i of a node and its fields. Requires: 0 <= i < count (slot_at also
// i == count, the place for a new slot), the layout checked. Cannot fail.
inline unsigned char* slot_at(unsigned char* n, int i) {
  return n + kNodeHeader + i * node_slot_size(n);
}
inline const unsigned char* slot_at(const unsigned char* n, int i) {
  return n + kNodeHeader + i * node_slot_size(n);
}
inline int16_t slot_offset(const unsigned char* n, int i) {
  return get16(slot_at(n, i));
}
inline int16_t slot_length(const unsigned char* n, int i) {
  return get16(slot_at(n, i) + 2);
}
inline int32_t slot_address(const unsigned char* n, int i) {
  return get32(slot_at(n, i) + 4);
}
inline int32_t slot_child(const unsigned char* n, int i) {
  return get32(slot_at(n, i) + 8);
}
inline const unsigned char* slot_key(const unsigned char* n, int i) {
  return n + slot_offset(n, i);
}
// Child at position i of a branch: -1 is the leftmost child.
inline int32_t branch_child(const unsigned char* n, int i) {
  return i < 0 ? node_first(n) : slot_child(n, i);
}
// Whether slot i shares its key copy with slot i - 1 (invariant 3).
// Requires: 0 < i < count, the layout checked.
inline bool slot_shares_previous(const unsigned char* n, int i) {
  return slot_length(n, i) > 0 && slot_offset(n, i) == slot_offset(n, i - 1) &&
         slot_length(n, i) == slot_length(n, i - 1);
}

// Answers whether a node image satisfies the layout invariants 2 and 4 and
// every slot lies inside the page. Free pages (first word 0) pass. Reads
// only the page_size bytes of n; cannot fail.
bool node_layout_ok(const unsigned char* n, int16_t page_size);

// ---- Salvage: reading what is left of a damaged file

// The page size a salvage reads a file with, from its header's first two
// bytes: the field when it is a size files are made with (a power of two
// from 64 to 16384), else kDefaultPageSize, since a damaged header's field
// cannot be trusted. Requires: 2 bytes.
int salvage_page_size(const unsigned char* header);

// The entries of a page that looks like a leaf, in bytes that may be
// damaged anywhere: for each slot whose key (of at least one byte) lies
// inside the page past the slots, entry(key, length, address). Returns the
// leaf's count, or -1 (no entry given) when the page is no leaf or its
// count does not fit the page. Reads only page_size bytes of page.
template <class Entry>
int leaf_scan(const unsigned char* page, int page_size, Entry&& entry) {
  if (!node_is_leaf(page)) return -1;
  const int count = node_count(page);
  const int slots_end = kNodeHeader + count * kLeafSlot;
  if (count < 0 || slots_end > page_size) return -1;
  for (int i = 0; i < count; ++i) {
    const unsigned char* slot = page + kNodeHeader + i * kLeafSlot;
    const auto offset = static_cast<uint16_t>(get16(slot));
    const auto length = static_cast<uint16_t>(get16(slot + 2));
    if (length == 0 || offset < slots_end || offset + length > page_size) continue;
    entry(page + offset, static_cast<int>(length), get32(slot + 4));
  }
  return count;
}
